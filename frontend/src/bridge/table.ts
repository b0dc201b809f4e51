// Member name, command name and the argument keys the member sends, positional parameters
// filling the keys in order. Members whose arguments need shaping are built in bridge.ts.
export type PlainMember = readonly [member: string, command: string, keys?: readonly string[]];

export const PLAIN_MEMBERS = [
  // window
  ["deploymentBootstrap", "deployment_bootstrap"],
  ["minimize", "window_minimize"],
  ["toggleMaximize", "window_toggle_maximize"],
  ["close", "window_close"],
  ["startDragging", "window_start_dragging"],
  ["isFullscreen", "window_is_fullscreen"],
  ["isMaximized", "window_is_maximized"],
  ["setMode", "window_set_mode", ["mode"]],
  // account and sign-in
  ["startOAuth", "auth_oauth_start", ["payload"]],
  ["cancelOAuth", "auth_oauth_cancel"],
  ["getAuthProfile", "auth_profile_get", ["payload"]],
  ["refreshAuthSession", "auth_session_refresh"],
  ["forgetAuthSession", "auth_session_forget"],
  ["startEmailAuth", "auth_email_start", ["payload"]],
  ["confirmEmailAuth", "auth_email_confirm", ["payload"]],
  ["registerEmailStart", "auth_register_email_start", ["payload"]],
  ["registerEmailConfirm", "auth_register_email_confirm", ["payload"]],
  ["registerComplete", "auth_register_complete", ["payload"]],
  ["accountRequest", "account_api_request", ["payload"]],
  // secure store (getSecret, setSecret, deleteSecret, setSecretAccount are shaped)
  ["legacySecrets", "secure_store_legacy_list", ["keys"]],
  ["deleteLegacySecrets", "secure_store_legacy_delete", ["keys"]],
  // mail
  ["requestMail", "mail_request", ["payload"]],
  ["cancelMailConnect", "mail_cancel_connect", ["account"]],
  // notes, draw and design cloud
  ["getNotes", "notes_api_get", ["payload"]],
  ["searchUnsplash", "notes_unsplash_search", ["query", "page"]],
  ["requestDesign", "design_api_request", ["payload"]],
  ["designFileThumbnail", "design_file_thumbnail", ["token", "fileId"]],
  ["designFileDuplicate", "design_file_duplicate", ["token", "fileId", "title"]],
  ["designFileImport", "design_file_import", ["token", "fileName", "title", "data"]],
  ["drawStoreList", "draw_store_list", ["account"]],
  ["drawStoreRead", "draw_store_read", ["account", "id"]],
  ["drawStoreWrite", "draw_store_write", ["account", "board"]],
  ["drawStoreRemove", "draw_store_remove", ["account", "id"]],
  ["notesStoreList", "notes_store_list", ["account"]],
  ["notesStoreRead", "notes_store_read", ["account", "id"]],
  ["notesStoreWrite", "notes_store_write", ["account", "note"]],
  ["notesStoreRemove", "notes_store_remove", ["account", "id"]],
  ["requestDraw", "draw_api_request", ["payload"]],
  ["saveDrawExport", "draw_export_save", ["fileName", "dataBase64"]],
  // desktop integration
  ["getDesktopSettings", "desktop_settings_get"],
  ["setLaunchAtLogin", "desktop_launch_at_login_set", ["enabled"]],
  ["setMenuBar", "desktop_menu_bar_set", ["enabled"]],
  ["setKeepAwake", "desktop_keep_awake_set", ["enabled"]],
  ["setGlobalShortcuts", "desktop_shortcuts_set", ["payload"]],
  ["openLogs", "desktop_logs_open"],
  ["logWebviewError", "webview_error_log", ["message"]],
  ["openDataFolder", "desktop_data_folder_open"],
  ["openExternal", "desktop_external_open", ["url"]],
  ["openLink", "desktop_link_open", ["url"]],
  ["saveExportFile", "desktop_export_save", ["fileName", "contents"]],
  ["trayUpdate", "tray_update", ["state"]],
  ["documentsFolder", "documents_folder"],
  ["setDockIcon", "set_dock_icon", ["icon"]],
  ["showEditMenu", "show_edit_menu", ["editable", "labels"]],
  // project, git and files
  ["readProjectInstructions", "project_instructions_read", ["path"]],
  ["chooseProjectFolder", "project_choose_folder"],
  ["projectGitStatus", "project_git_status", ["path"]],
  ["projectReveal", "project_reveal", ["path"]],
  ["projectChanges", "project_changes", ["path"]],
  ["projectGitRefs", "project_git_refs", ["path"]],
  ["projectCompareChanges", "project_compare_changes", ["path", "base"]],
  ["projectCompareFileDiff", "project_compare_file_diff", ["path", "base", "file"]],
  ["projectCompareFileBytes", "project_compare_file_bytes", ["path", "base", "file"]],
  ["projectCreateWorktree", "project_create_worktree", ["path"]],
  ["projectGitInit", "project_git_init", ["path"]],
  ["projectFileDiff", "project_file_diff", ["path", "file"]],
  ["projectRevertFile", "project_revert_file", ["path", "file"]],
  ["projectStageFile", "project_stage_file", ["path", "file", "staged"]],
  ["projectApplyHunk", "project_apply_hunk", ["path", "file", "hunk", "action"]],
  ["projectListDir", "project_list_dir", ["path", "relative"]],
  ["projectOpenFile", "project_open_file", ["path", "relative"]],
  ["projectReadBytes", "project_read_bytes", ["path", "relative"]],
  ["projectWriteBytes", "project_write_bytes", ["path", "relative", "base64"]],
  ["projectMakeDir", "project_make_dir", ["path", "relative"]],
  ["filesystemMakeDir", "filesystem_make_dir", ["path"]],
  ["projectAuthorizeJob", "project_authorize_job", ["request"]],
  // terminal and tests
  ["terminalOpen", "terminal_open", ["id", "cwd", "cols", "rows"]],
  ["terminalWrite", "terminal_write", ["id", "data"]],
  ["terminalResize", "terminal_resize", ["id", "cols", "rows"]],
  ["terminalClose", "terminal_close", ["id"]],
  ["testsRun", "tests_run", ["id", "run", "cwd", "command"]],
  ["testsStop", "tests_stop", ["id"]],
  // skills and plugins (projectPath always sent, null when missing: shaped below)
  ["marketplaceFetch", "marketplace_fetch", ["repo"]],
  ["skillChooseLocal", "skill_choose_local"],
  // local model runtime
  ["getRuntimeManagerStatus", "runtime_manager_status", ["payload"]],
  ["startRuntime", "runtime_manager_start", ["payload"]],
  ["stopRuntime", "runtime_manager_stop", ["payload"]],
  ["restartRuntime", "runtime_manager_restart", ["payload"]],
  ["checkRuntimeUpdate", "runtime_manager_check_update", ["payload"]],
  ["listRuntimeDiagnosticModels", "runtime_manager_diagnostic_models", ["payload"]],
  ["saveRuntimeDiagnostics", "runtime_manager_save_diagnostics", ["id"]],
  ["installRuntimeUpdate", "runtime_manager_install_update", ["payload"]],
  ["syncRuntimeLocalBuild", "runtime_manager_sync_local_build", ["payload"]],
  ["openRuntimeFolder", "runtime_manager_open_folder"],
  ["chooseRuntimeModelsDir", "runtime_manager_choose_models_dir"],
  ["chooseRuntimeImportDir", "runtime_manager_choose_import_dir", ["payload"]],
  ["ollamaRegistryInfo", "ollama_registry_info", ["name", "tag"]],
  ["modelCatalogRemote", "model_catalog_remote"],
  ["machineMemory", "machine_memory"],
  // agent kernel, diagnostics and telemetry
  ["agentKernelStatus", "agent_kernel_status"],
  ["agentKernelRequest", "agent_kernel_request", ["payload"]],
  ["agentKernelDiagnostics", "agent_kernel_diagnostics", ["record"]],
  ["diagnosticsSaveReport", "diagnostics_save_report", ["runId", "subject", "body"]],
  ["agentKernelLabStatus", "agent_kernel_lab_status"],
  ["agentKernelLabRequest", "agent_kernel_lab_request", ["payload"]],
  ["telemetrySend", "telemetry_send", ["payload"]],
  // local MCP servers and design editor
  ["getDesignMcpStatus", "design_mcp_status"],
  ["startDesignMcp", "design_mcp_start"],
  ["stopDesignMcp", "design_mcp_stop"],
  ["getLocalMcpStatus", "local_mcp_status", ["service"]],
  ["startLocalMcp", "local_mcp_start", ["payload"]],
  ["stopLocalMcp", "local_mcp_stop", ["service"]],
  ["openDesignEditor", "design_editor_open", ["payload"]],
  ["designEditorAvailable", "design_editor_available"],
  // model proxies
  ["relayProxyUrl", "relay_proxy_url", ["upstream"]],
  // components and Node.js
  ["componentsStatus", "components_status"],
  ["componentInstall", "component_install", ["kind"]],
  ["nodeRuntimeStatus", "node_runtime_status"],
  ["nodeRuntimeInstall", "node_runtime_install"],
  // local stores
  ["lexStoreRead", "lex_store_read", ["account", "id"]],
  ["lexStoreWrite", "lex_store_write", ["account", "record"]],
  ["chatStoreRead", "chat_store_read", ["account", "chatId"]],
  ["chatWorkspaceEnsure", "chat_workspace_ensure", ["account", "chatId"]],
  ["chatStoreWrite", "chat_store_write", ["account", "chatId", "messages"]],
  ["chatStoreList", "chat_store_list", ["account"]],
  ["chatStoreClear", "chat_store_clear", ["account"]],
  ["chatStoreImport", "chat_store_import", ["account", "chats"]],
  ["memoryRead", "memory_read", ["account", "reference"]],
  // MCP client
  ["chooseMcpServerFile", "mcp_choose_server_file"],
  ["mcpOAuthSignIn", "mcp_oauth_sign_in", ["url"]],
  ["mcpOAuthCancel", "mcp_oauth_cancel", ["url"]],
  ["mcpOAuthStatus", "mcp_oauth_status", ["url"]],
  ["mcpOAuthSignOut", "mcp_oauth_sign_out", ["url"]],
  ["mcpRunningServers", "mcp_running_servers"],
  // web search and pages
  ["webBrowsers", "web_browsers"],
  // built-in browser
  ["browserNavigate", "browser_navigate", ["id", "url"]],
  ["browserAction", "browser_action", ["id", "action"]],
  ["browserClose", "browser_close", ["id"]],
  ["browserReadText", "browser_read_text", ["id"]],
  ["browserEval", "browser_eval", ["id", "script"]],
  ["browserInspect", "browser_inspect", ["id", "action"]],
  ["browserSnapshot", "browser_snapshot", ["id"]],
  ["browserOverlay", "browser_overlay", ["id", "overlay"]],
  // codex
  ["codexCheckStatus", "codex_check_status"],
  ["codexListModels", "codex_list_models"],
  ["codexApprovalRespond", "codex_approval_respond", ["requestId", "decision"]],
  ["codexInterruptTurn", "codex_interrupt_turn", ["threadId", "turnId"]],
  ["codexStop", "codex_stop"],
] as const satisfies readonly PlainMember[];

type PlainEntry = (typeof PLAIN_MEMBERS)[number];
export type PlainMemberName = PlainEntry[0];

// Members and answers are the core's JSON: a plain member takes at most one parameter per key.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Param = any;
type Signature<E> = E extends readonly [string, string, infer K extends readonly string[]]
  ? (...params: Partial<{ -readonly [I in keyof K]: Param }>) => Promise<Param>
  : () => Promise<Param>;
export type PlainMembers = { [E in PlainEntry as E[0]]: Signature<E> };
