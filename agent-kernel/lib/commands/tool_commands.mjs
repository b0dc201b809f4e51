import path from 'node:path';
import { ok, fail, workInScope, event } from './common.mjs';
import { relativeParts, sha256 } from '../project_files.mjs';
import { toolNameOf } from '../run_state.mjs';

// The tool work this executor holds, with its call and tool name.
export function claimedCall(ctx, p) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  if (w.kind !== 'tool') return fail('work_not_found');
  if (w.state !== 'claimed' || w.executorId !== p.executorId) return fail('work_not_claimed');
  const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
  if (!call) return fail('work_not_found');
  return ok({ run, call, name: toolNameOf(run, call.toolId) });
}

function lineNumber(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : undefined;
}

// Reads a window of a project file through the core's file reader, which keeps the read inside the
// run's project folder; the model's path is only passed on, never opened here.
export async function readFile(ctx, p) {
  const r = claimedCall(ctx, p);
  if (r.error) return r;
  return projectRead(ctx, r.value);
}

async function projectRead(ctx, { run, call }) {
  const root = run.request?.binding?.cwd;
  if (typeof root !== 'string' || root === '') return fail('snapshot_workspace_required');
  const args = call.arguments && typeof call.arguments === 'object' ? call.arguments : {};
  const file = args.path ?? args.file_path;
  if (typeof file !== 'string' || file === '' || file.includes('\u0000')) return fail('snapshot_path_invalid');
  const payload = { runId: run.id, root, path: file };
  const startLine = lineNumber(args.start_line ?? args.startLine);
  const lineCount = lineNumber(args.line_count ?? args.lineCount);
  if (startLine !== undefined) payload.start_line = startLine;
  if (lineCount !== undefined) payload.line_count = lineCount;
  const answer = await ctx.native.request('ProjectRead', payload);
  if (answer.error) return fail(answer.error);
  rememberVersion(ctx, run, file, payload, answer.value);
  return ok(answer.value);
}

// The sha256 of a whole, untruncated text read: the version a later full write may replace. The text
// counts only when it has exactly the file's size, so a lossy decoding never passes for the file.
function readDigest(value) {
  if (!value || typeof value !== 'object' || value.truncated !== false || value.binary === true) return null;
  if (typeof value.content !== 'string' || !Number.isSafeInteger(value.size)) return null;
  const bytes = Buffer.from(value.content, 'utf8');
  return bytes.length === value.size ? sha256(bytes) : null;
}

function rememberVersion(ctx, run, file, payload, value) {
  if (payload.start_line !== undefined || payload.line_count !== undefined) return;
  const digest = readDigest(value);
  if (!digest) return;
  let rel;
  try {
    rel = relativeParts(file).join('/');
  } catch {
    return;
  }
  if (run.verifiedFiles?.[rel] === digest) return;
  ctx.store.commit(run, event(ctx, 'file_read', { path: rel, sha256: digest }));
}

// Research runs read project files as research material: the same read, marked so that the front end
// keeps its structured form.
export async function readResearchFile(ctx, p) {
  const r = claimedCall(ctx, p);
  if (r.error) return r;
  const research = r.value.run.config?.research;
  if (!research || research.version !== 1 || Object.keys(research).length !== 1) return fail('research_unavailable');
  const out = await projectRead(ctx, r.value);
  if (out.error) return out;
  const value = out.value && typeof out.value === 'object' && !Array.isArray(out.value) ? out.value : { result: out.value };
  return ok({ ...value, researchRead: true });
}

const SOURCE_TOOLS = new Set(['source_read', 'source_list', 'source_search']);
const DOCUMENT_TOOLS = new Set(['document_read', 'document_search']);

function isWindowsPath(value) {
  return /^[A-Za-z]:[\\/]/.test(value) || value.startsWith('\\\\');
}

// The sources the person named for this run: the attached set of the start, explicit paths of the
// start, and paths given with later answers.
function sourcesOf(run) {
  const out = new Map();
  const req = run.request ?? {};
  const attached = req.sources;
  if (attached && typeof attached === 'object') {
    for (const entry of [attached.workspace, ...(Array.isArray(attached.entries) ? attached.entries : [])]) {
      if (entry && entry.status === 'available' && typeof entry.id === 'string' && typeof entry.path === 'string') {
        out.set(entry.id, { id: entry.id, path: entry.path, kind: entry.kind });
      }
    }
  }
  const lists = [req.sourcePaths, ...(run.inputs ?? []).map((input) => input.sourcePaths)];
  for (const list of lists) {
    if (!Array.isArray(list)) continue;
    for (const entry of list) {
      if (entry && typeof entry.id === 'string' && typeof entry.path === 'string') out.set(entry.id, { id: entry.id, path: entry.path, kind: 'unknown' });
    }
  }
  return out;
}

// A path inside a source, as the model gives it: relative, without "..", NUL or a drive.
function relativeInside(value) {
  if (value === undefined || value === null || value === '') return '';
  if (typeof value !== 'string' || value.length > 4096 || value.includes('\u0000')) return null;
  if (value.startsWith('/') || value.startsWith('\\') || /^[A-Za-z]:/.test(value)) return null;
  if (value.split(/[\\/]/).some((part) => part === '..')) return null;
  return value;
}

// Reads a source the person named, through the core's readers rooted at that source; the model can
// name only sources of this run and paths inside them.
export async function readSource(ctx, p) {
  const r = claimedCall(ctx, p);
  if (r.error) return r;
  const { run, call, name } = r.value;
  if (!SOURCE_TOOLS.has(name) && !DOCUMENT_TOOLS.has(name)) return fail('tool_mismatch');
  const args = call.arguments && typeof call.arguments === 'object' ? call.arguments : {};
  const source = typeof args.sourceId === 'string' ? sourcesOf(run).get(args.sourceId) : undefined;
  if (!source) return fail('source_not_authorized');
  const inner = relativeInside(args.path);
  if (inner === null) return fail('source_path_invalid');
  const paths = isWindowsPath(source.path) ? path.win32 : path.posix;
  let root = source.path;
  let file = inner;
  if (source.kind === 'file') {
    if (inner !== '') return fail('source_path_invalid');
    root = paths.dirname(source.path);
    file = paths.basename(source.path);
  }
  if (DOCUMENT_TOOLS.has(name)) {
    if (file === '') return fail('source_path_invalid');
    return readDocument(ctx, { runId: run.id, root, file, name: paths.basename(file), sourceId: source.id, inner });
  }
  let answer;
  if (name === 'source_read') {
    if (file === '') return fail('source_path_invalid');
    answer = await ctx.native.request('ProjectRead', { runId: run.id, root, path: file });
  } else if (name === 'source_list') {
    answer = await ctx.native.request('Tool', { route: { serverId: 'velquin-project', name: 'project_list_files' }, args: { path: file }, root, ...contextOf(run, call) });
  } else {
    if (typeof args.query !== 'string' || args.query === '') return fail('source_query_required');
    answer = await ctx.native.request('Tool', { route: { serverId: 'velquin-project', name: 'project_search' }, args: { query: args.query, path: file }, root, ...contextOf(run, call) });
  }
  if (answer.error) return fail(answer.error);
  return ok({ version: 1, sourceId: source.id, path: inner, tool: name, result: answer.value });
}

// A document travels whole, as Base64, in one reply of at most 8 MiB; this leaves room for the rest.
export const DOCUMENT_BYTES = 6 * 1024 * 1024 - 64 * 1024;

// The bytes of a named document for the front end's reader, or an answer the reader passes to the
// model as a limitation: a file that is missing, unreadable or too large is not a failed command.
async function readDocument(ctx, { runId, root, file, name, sourceId, inner }) {
  const answer = await ctx.native.request('ProjectRead', { runId, root, path: file, bytes: true });
  const limitation = (code, text, limitReasons = []) => ok({ isError: true, text, error: { code }, limitReasons, sourceId, path: inner });
  const tooLarge = () => limitation('resource_limit',
    `Документ больше ${Math.floor(DOCUMENT_BYTES / 1024)} КБ: его нельзя передать читателю документов целиком.`, ['bytes']);
  if (answer.error === 'native_output_limit') return tooLarge();
  if (answer.error === 'native_executor_error') {
    return limitation('unavailable', 'Документ недоступен: файла нет, это не файл или его нельзя прочитать.');
  }
  if (answer.error) return fail(answer.error);
  const base64 = answer.value?.base64;
  if (typeof base64 !== 'string') return fail('native_executor_error');
  const bytes = Buffer.from(base64, 'base64');
  if (bytes.length > DOCUMENT_BYTES) return tooLarge();
  return ok({ kind: 'document', name, path: inner, sourceId, base64: bytes.toString('base64'), sha256: sha256(bytes) });
}

function contextOf(run, call) {
  return { scope: run.scope, chatId: run.chatId, runId: run.id, operationId: call.operationId };
}
