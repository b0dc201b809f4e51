import type { Host, HostEvent, InvokeOptions } from "../platform/host";
import { PLAIN_MEMBERS, type PlainMember, type PlainMemberName, type PlainMembers } from "./table";
import { makeMcpCallTool } from "./mcpCallTool";
import { recordLocalSite } from "./localSites";
import { currentSecretAccount } from "./secretAccount";
import { localiseError } from "../i18n/translate";

type Args = Record<string, unknown>;
type Invoke = (cmd: string, args?: Args, options?: InvokeOptions) => Promise<unknown>;
// Members are called with whatever the screens have; their shapes are the core's business.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Member = (...params: any[]) => any;

const orNull = (value: unknown) => (value === undefined ? null : value);
const flag = (value: unknown) => Boolean(value);
const obj = (value: unknown): Args => (value && typeof value === "object" ? (value as Args) : {});

// A command as the core keeps the person's yes to it.
function launchArgs(launch: unknown): Args {
  const c = obj(launch);
  return { command: c.command, args: c.args ?? [], env: orNull(c.env), cwd: orNull(c.cwd), secretEnv: orNull(c.secretEnv) };
}

function shapedMembers(invoke: Invoke) {
  const call = (cmd: string, args?: Args) => invoke(cmd, args ?? {});
  return {
    // secure store: every secret is addressed in the current account's scope
    getSecret: (key) => call("secure_store_get", { key, account: currentSecretAccount() }),
    setSecret: (key, value) =>
      call("secure_store_set", { payload: { key, value, account: currentSecretAccount() } }),
    deleteSecret: (key) => call("secure_store_delete", { key, account: currentSecretAccount() }),
    setSecretAccount: (account) => call("secure_store_account", { account: orNull(account) }),

    // a kernel command sent as the page goes away: it still reaches the core
    agentKernelRequestLeaving: (payload) => invoke("agent_kernel_request", { payload }, { keepalive: true }),

    designFileSpec: (token, fileId, frame, assetsDir) =>
      call("design_file_spec", { token, fileId, frame: orNull(frame), assetsDir: orNull(assetsDir) }),

    projectGitLog: (path, limit) => call("project_git_log", { path, limit: orNull(limit) }),
    projectReadFile: (path, relative, range) =>
      call("project_read_file", {
        path,
        relative,
        startLine: orNull(range?.start),
        lineCount: orNull(range?.count),
      }),
    projectWriteFile: (path, relative, contents, mode, expectedSha256) =>
      call("project_write_file", {
        path,
        relative,
        contents,
        mode: orNull(mode),
        expectedSha256: orNull(expectedSha256),
      }),
    projectEditFile: (path, relative, oldText, newText, replaceAll) =>
      call("project_edit_file", { path, relative, oldText, newText, replaceAll: flag(replaceAll) }),
    projectSearch: (path, query, subfolder) =>
      call("project_search", { path, query, subfolder: orNull(subfolder) }),
    projectAuthorizeCommand: (path, command, timeoutSecs) =>
      call("project_authorize_command", { path, command, timeoutSecs: orNull(timeoutSecs) }),
    projectRunCommand: (path, command, timeoutSecs, permit, commandId) =>
      call("project_run_command", {
        path,
        command,
        timeoutSecs: orNull(timeoutSecs),
        permit: orNull(permit),
        commandId: orNull(commandId),
      }),

    skillsList: (projectPath) => call("skills_list", { projectPath: orNull(projectPath) }),
    skillsRead: (id, projectPath) => call("skills_read", { id, projectPath: orNull(projectPath) }),
    skillsFolder: (id, projectPath) => call("skills_folder", { id, projectPath: orNull(projectPath) }),
    skillsReadFile: (id, path, projectPath) =>
      call("skills_read_file", { id, path, projectPath: orNull(projectPath) }),
    skillInstallGithub: (source, scope, projectPath, replace) =>
      call("skill_install_github", {
        source,
        scope,
        projectPath: orNull(projectPath),
        replace: flag(replace),
      }),
    skillRemove: (id, projectPath) => call("skill_remove", { id, projectPath: orNull(projectPath) }),
    skillInstalledSources: (projectPath) =>
      call("skill_installed_sources", { projectPath: orNull(projectPath) }),
    pluginsFolderList: (projectPath) =>
      call("plugins_folder_list", { projectPath: orNull(projectPath) }),
    pluginInstallGithub: (spec, scope, projectPath, replace) =>
      call("plugin_install_github", {
        spec,
        scope,
        projectPath: orNull(projectPath),
        replace: flag(replace),
      }),
    pluginFolderRemove: (id, projectPath) =>
      call("plugin_folder_remove", { id, projectPath: orNull(projectPath) }),
    pluginsFolderOpen: (scope, projectPath) =>
      call("plugins_folder_open", { scope, projectPath: orNull(projectPath) }),
    skillInstallLocal: (path, scope, projectPath, replace) =>
      call("skill_install_local", {
        path,
        scope,
        projectPath: orNull(projectPath),
        replace: flag(replace),
      }),
    skillCreate: (request) => {
      const r = obj(request);
      return call("skill_create", {
        name: r.name,
        description: r.description,
        body: r.body,
        scope: r.scope ?? "personal",
        projectPath: orNull(r.projectPath),
        replace: flag(r.replace),
      });
    },

    diagnoseRuntime: (payload, options) => {
      const o = obj(options);
      return call("runtime_manager_diagnose", {
        payload,
        modelId: o.modelId ?? null,
        cpuOnly: o.cpuOnly ?? false,
        performance: o.performance ?? false,
        contextSize: o.contextSize ?? null,
      });
    },
    discoverExternalModels: (known) => call("models_discover_external", { known: known ?? [] }),
    prepareModelImport: (candidate, modelsDir) => {
      const c = obj(candidate);
      return call("models_prepare_import", {
        path: c.path,
        name: c.name,
        needsLink: flag(c.needsLink),
        modelsDir: modelsDir ? modelsDir : null,
      });
    },

    diagnosticsReportLogs: (runId, sinceMs, untilMs) =>
      call("diagnostics_report_logs", { runId, sinceMs: orNull(sinceMs), untilMs: orNull(untilMs) }),
    designEditorSession: (token) => call("design_editor_session", { token: orNull(token) }),

    flowHttpRequest: (request) => {
      const r = obj(request);
      return call("flow_http_request", {
        methodName: r.method,
        url: r.url,
        headers: orNull(r.headers),
        body: orNull(r.body),
        timeoutSecs: orNull(r.timeoutSecs),
        followRedirects: orNull(r.followRedirects),
      });
    },
    gigaProxyUrl: (upstream, scope) =>
      call("giga_proxy_url", { upstream: orNull(upstream), scope: orNull(scope) }),

    memorySearch: (account, query, options) => {
      const o = obj(options);
      return call("memory_search", {
        account,
        query,
        kinds: o.kinds ?? null,
        exclude: o.exclude ?? null,
        limit: o.limit ?? 8,
      });
    },

    mcpStartServer: (config) => {
      const c = obj(config);
      return call("mcp_start_server", {
        id: c.id,
        command: c.command,
        args: c.args ?? [],
        env: orNull(c.env),
        cwd: orNull(c.cwd),
        framing: orNull(c.framing),
        timeoutMs: orNull(c.timeoutMs),
        secretEnv: orNull(c.secretEnv),
      });
    },
    mcpLaunchConsent: (launch) => call("mcp_launch_consent", launchArgs(launch)),
    mcpLaunchConsented: (launch) => call("mcp_launch_consented", launchArgs(launch)),
    mcpStartHttpServer: (config) => {
      const c = obj(config);
      return call("mcp_start_http_server", {
        id: c.id,
        url: c.url,
        bearer: orNull(c.bearer),
        timeoutMs: orNull(c.timeoutMs),
      });
    },
    mcpListTools: (id, binding) => call("mcp_list_tools", { id, binding: orNull(binding) }),
    mcpStopServer: (id, binding) => call("mcp_stop_server", { id, binding: orNull(binding) }),
    mcpCallTool: makeMcpCallTool(invoke),

    webSearch: (query, limit, language, browser) =>
      call("web_search", {
        query,
        limit: orNull(limit),
        language: orNull(language),
        browser: orNull(browser),
      }),
    webFetch: (url, maxChars, offset, fingerprint, browser) =>
      call("web_fetch", {
        url,
        maxChars: orNull(maxChars),
        offset: orNull(offset),
        fingerprint: orNull(fingerprint),
        browser: orNull(browser),
      }),

    browserOpen: (id, url, bounds, initScript, userAgent) =>
      call("browser_open", {
        id,
        url,
        ...obj(bounds),
        initScript: orNull(initScript),
        userAgent: orNull(userAgent),
      }),
    browserSetBounds: (id, bounds, visible) =>
      call("browser_set_bounds", { id, ...obj(bounds), visible }),
    browserLocalUrl: async (path) => {
      const url = await call("browser_local_url", { path });
      if (typeof url === "string") recordLocalSite(String(path ?? ""), url);
      return url;
    },

    codexNewThread: (model, sandbox, approvalPolicy, cwd, networkAccess, questionTool) =>
      call("codex_new_thread", {
        model: orNull(model),
        sandbox: orNull(sandbox),
        approvalPolicy: orNull(approvalPolicy),
        cwd: orNull(cwd),
        networkAccess: flag(networkAccess),
        questionTool: orNull(questionTool),
      }),
    codexNewDesignThread: (model, cwd) =>
      call("codex_new_design_thread", { model: orNull(model), cwd: orNull(cwd) }),
    codexSendTurn: (threadId, text, model, options) => {
      const o = obj(options);
      return call("codex_send_turn", {
        threadId,
        text,
        model: orNull(model),
        sandbox: orNull(o.sandbox),
        approvalPolicy: orNull(o.approvalPolicy),
        cwd: orNull(o.cwd),
        networkAccess: flag(o.networkAccess),
        effort: orNull(o.effort),
      });
    },
    codexQuestionRespond: (requestId, threadId, turnId, result, error) =>
      call("codex_question_respond", {
        requestId,
        threadId,
        turnId,
        result: orNull(result),
        error: orNull(error),
      }),
    codexMcpReply: (requestId, result, error) =>
      call("codex_mcp_reply", { requestId, result: orNull(result), error: orNull(error) }),
  } satisfies Record<string, Member>;
}

type Listen = Host["listen"];

// Members that return the subscription's promise of an unsubscribe function.
const PROMISE_EVENTS = [
  ["onComponentProgress", "component-install-progress"],
  ["onTerminalOutput", "terminal-output"],
  ["onTerminalExit", "terminal-exit"],
  ["onTestsOutput", "tests-output"],
  ["onTestsExit", "tests-exit"],
  ["onBrowserEvent", "browser-event"],
  ["onCodexMcpRequest", "codex-mcp-request"],
] as const;

// Members that return a function at once; a failure to subscribe is swallowed.
const FUNCTION_EVENTS = [
  ["onOpenSettings", "desktop:open-settings", () => []],
  ["onTabCommand", "desktop:tab-command", (e) => [e.payload == null ? "" : String(e.payload)]],
  ["onMenuCommand", "desktop:menu-command", (e) => [e.payload == null ? "" : String(e.payload)]],
  ["onVoiceShortcut", "desktop:voice-shortcut", () => []],
  ["onCodexApproval", "codex-approval", (e) => [e.payload]],
  ["onFrameLink", "desktop:frame-link", (e) => [typeof e.payload === "string" ? e.payload : ""]],
] as const satisfies ReadonlyArray<readonly [string, string, (e: HostEvent) => unknown[]]>;

export type ShapedMemberName = keyof ReturnType<typeof shapedMembers>;
export type EventMemberName =
  | (typeof PROMISE_EVENTS)[number][0]
  | (typeof FUNCTION_EVENTS)[number][0]
  | "onCodexEvent";
/** Every member the bridge offers; a name outside this list is a compile error. */
export type MemberName = PlainMemberName | ShapedMemberName | EventMemberName;
export type VelquinDesktop = PlainMembers & ReturnType<typeof shapedMembers> & Record<EventMemberName, Member>;

function functionSubscription(listen: Listen, event: string, handler: (e: HostEvent) => void) {
  const pending = listen(event, handler);
  const ready = pending.then(
    () => undefined,
    () => undefined,
  );
  const unsubscribe = () => {
    // a handler left behind by a failed unsubscribe is one nobody reads any more
    pending.then((un) => un()).catch(() => undefined);
  };
  return { unsubscribe, ready };
}

function eventMembers(listen: Listen): Record<EventMemberName, Member> {
  const members = {} as Record<EventMemberName, Member>;
  for (const [name, event] of PROMISE_EVENTS) {
    members[name] = (handler: (payload: unknown) => void) =>
      listen(event, (e) => handler(e.payload));
  }
  for (const [name, event, shape] of FUNCTION_EVENTS) {
    members[name] = (handler: (...args: unknown[]) => void) =>
      functionSubscription(listen, event, (e) => handler(...shape(e))).unsubscribe;
  }
  members.onCodexEvent = (handler: (payload: unknown) => void) => {
    const sub = functionSubscription(listen, "codex-event", (e) => handler(e.payload));
    return Object.assign(sub.unsubscribe, { ready: sub.ready });
  };
  return members;
}

export function createBridge(host: Pick<Host, "invoke" | "listen">): VelquinDesktop {
  const invoke: Invoke = (cmd, args, options) => host.invoke(cmd, args ?? {}, options);
  const bridge = {} as VelquinDesktop;
  for (const entry of PLAIN_MEMBERS as readonly PlainMember[]) {
    const [member, command, keys = []] = entry;
    (bridge as Record<MemberName, Member>)[member as PlainMemberName] = (...params: unknown[]) => {
      const args: Args = {};
      keys.forEach((key, i) => {
        args[key] = params[i] === undefined ? null : params[i];
      });
      return invoke(command, args);
    };
  }
  Object.assign(bridge, shapedMembers(invoke), eventMembers(host.listen.bind(host)));
  return bridge;
}

declare global {
  interface Window {
    velquinDesktop?: Partial<VelquinDesktop>;
  }
}

/** Installs the bridge once; an object already on the window is kept. */
export function installBridge(host: Pick<Host, "invoke" | "listen"> | null): void {
  if (!host || window.velquinDesktop) return;
  window.velquinDesktop = createBridge(host);
}

export function bridge(): Partial<VelquinDesktop> | undefined {
  return window.velquinDesktop;
}

/** The member, when the application offers it. */
export function member<K extends MemberName>(name: K): VelquinDesktop[K] | undefined {
  const fn = window.velquinDesktop?.[name];
  return typeof fn === "function" ? (fn as VelquinDesktop[K]) : undefined;
}

/** The member for callers that pick it by a name they were given, without its own signature. */
export function memberByName(name: MemberName): Member | undefined {
  return member(name) as Member | undefined;
}

/** An error value of the core as the core wrote it, to compare with the core's own texts. */
export function rawErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** An error value of the core as the text screens show, in the interface's language where it is known. */
export function errorText(error: unknown): string {
  return localiseError(rawErrorText(error));
}
