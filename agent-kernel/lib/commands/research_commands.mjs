import { ok, fail, runInScope, isIdentifier } from './common.mjs';
import { holdsChat, toolNameOf } from '../run_state.mjs';

const COUNT_LIMIT = 1000;
const FILE_TOOLS = new Set(['project_read_file', 'project_write_file', 'project_edit_file', 'document_read', 'source_read']);
const COMMAND_TOOLS = new Set(['project_run_command', 'project_job_start']);

function isResearchRun(run) {
  const research = run.config?.research;
  return Boolean(research && typeof research === 'object' && research.version === 1 && Object.keys(research).length === 1);
}

function researchRun(ctx, p) {
  const r = runInScope(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (!isIdentifier(p.chatId)) return fail('invalid_command');
  if (run.chatId !== p.chatId) return fail('not_found');
  if (!isResearchRun(run) || holdsChat(run)) return fail('research_unavailable');
  return r;
}

function textOf(parts) {
  return (Array.isArray(parts) ? parts : []).filter((part) => part?.type === 'text' && typeof part.text === 'string').map((part) => part.text);
}

// What the run did, as a package a person can keep: the request, the answers and every operation
// with its receipt, in journal order.
function packageOf(run) {
  const operations = run.evidence.map((item) => ({
    operationId: item.operationId,
    toolId: item.toolId,
    tool: toolNameOf(run, item.toolId),
    arguments: run.turns[item.turnIndex]?.parts?.find((part) => part?.type === 'toolCall' && part.call?.id === item.callId)?.call?.arguments ?? null,
    receipt: item.receipt ?? null,
    completedAt: new Date(item.completedAt).toISOString(),
  }));
  const files = new Set();
  const sources = new Set();
  let commands = 0;
  let unavailable = 0;
  for (const op of operations) {
    const args = op.arguments && typeof op.arguments === 'object' ? op.arguments : {};
    if (FILE_TOOLS.has(op.tool) && typeof args.path === 'string') files.add(`${args.sourceId ?? ''}:${args.path}`);
    if (op.tool === 'web_fetch' && typeof args.url === 'string') sources.add(args.url);
    if (op.tool === 'source_read' && typeof args.sourceId === 'string') sources.add(`source:${args.sourceId}:${args.path ?? ''}`);
    if (COMMAND_TOOLS.has(op.tool)) commands += 1;
    if (op.receipt?.status !== 'succeeded') unavailable += 1;
  }
  const counts = {
    fileCount: Math.min(files.size, COUNT_LIMIT),
    sourceCount: Math.min(sources.size, COUNT_LIMIT),
    commandCount: Math.min(commands, COUNT_LIMIT),
    unavailableObservations: Math.min(unavailable, COUNT_LIMIT),
  };
  return {
    version: 1,
    runId: run.id,
    chatId: run.chatId,
    scope: run.scope,
    state: run.state,
    createdAt: new Date(run.createdAt).toISOString(),
    finishedAt: new Date(run.updatedAt).toISOString(),
    request: { text: typeof run.request?.text === 'string' ? run.request.text : '' },
    turns: run.turns.map((turn) => ({ index: turn.index, disposition: turn.disposition, text: textOf(turn.parts) })),
    operations,
    result: textOf(run.result),
    counts,
  };
}

function answerOf(run, stored, counts) {
  return {
    version: 1,
    runId: run.id,
    chatId: run.chatId,
    packageId: stored.packageId,
    path: stored.path,
    integrity: 'verified',
    scientificValidity: 'not_assessed',
    experimentReplay: 'not_performed',
    ...counts,
  };
}

export function exportResearch(ctx, p) {
  const r = researchRun(ctx, p);
  if (r.error) return r;
  const run = r.value;
  const content = packageOf(run);
  const stored = ctx.research.write(content);
  if (stored.error) return stored;
  // Read back before it is called verified.
  const checked = ctx.research.verify(stored.value.packageId);
  return checked.error ? checked : ok(answerOf(run, checked.value, content.counts));
}

export function verifyResearch(ctx, p) {
  const r = researchRun(ctx, p);
  if (r.error) return r;
  const run = r.value;
  if (typeof p.packageId !== 'string' || !/^[0-9a-f]{64}$/.test(p.packageId)) return fail('invalid_command');
  const checked = ctx.research.verify(p.packageId);
  if (checked.error) return checked;
  const content = checked.value.content;
  if (content?.runId !== run.id || content?.chatId !== run.chatId) return fail('research_package_not_found');
  return ok(answerOf(run, checked.value, content.counts));
}
