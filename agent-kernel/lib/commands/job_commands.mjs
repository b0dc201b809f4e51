import crypto from 'node:crypto';
import { ok, fail, runInScope, isIdentifier, event, digestOf } from './common.mjs';
import { snapshotOf, toolNameOf, JOB_START_TOOL } from '../run_state.mjs';
import { encodeCanonical } from '../frames.mjs';

// The core keeps the job records; these commands check the run here and ask the core for the rest.
async function ask(ctx, p, method, payload, key) {
  const r = runInScope(ctx, p);
  if (r.error) return r.error === 'invalid_command' ? fail('invalid_command') : r;
  const run = r.value;
  const answer = await ctx.native.request(method, { ...payload, runId: run.id, scope: run.scope });
  if (answer.error) return fail(answer.error);
  return ok({ run: snapshotOf(run), [key]: answer.value });
}

export function jobs(ctx, p) {
  return ask(ctx, p, 'Jobs', {}, 'jobs');
}

export function cancelJob(ctx, p) {
  if (!isIdentifier(p.jobId)) return fail('invalid_command');
  return ask(ctx, p, 'CancelJob', { jobId: p.jobId }, 'job');
}

// The core reads the job and the window from the tool's own arguments.
export function jobOutput(ctx, p) {
  if (!isIdentifier(p.jobId)) return fail('invalid_command');
  const args = { job_id: p.jobId };
  if (p.offset !== undefined) args.offset = p.offset;
  if (p.limit !== undefined) args.limit = p.limit;
  return ask(ctx, p, 'JobOutput', { jobId: p.jobId, args }, 'output');
}

export function increaseJobQuota(ctx, p) {
  return ask(ctx, p, 'IncreaseJobQuota', {}, 'quota');
}

// Texts the model reads when a start is refused; the codes stay in the receipt.
const START_TEXTS = {
  job_port_busy: 'Порт уже занят. Укажите свободный порт; команда не запущена.',
  job_limit: 'Достигнут предел фоновых заданий. Остановите ненужные процессы.',
  job_disk_space: 'Недостаточно свободного места для команды. Освободите место; процесс не запущен.',
  job_history_limit: 'История процессов заполнена. Откройте фоновые процессы и увеличьте конечную квоту истории.',
  job_sandbox_unavailable: 'Изоляция для этой команды недоступна. Команда не запущена.',
  job_invalid_address: 'Для сервера нужен точный адрес http://127.0.0.1:порт/ с портом от 1024.',
  job_permission_required: 'Системная команда не получила разрешение.',
  job_permission_changed: 'Системная команда не получила разрешение.',
  job_permission_unavailable: 'Системная команда не получила разрешение.',
};
export const JOB_LOST = {
  status: 'outcome_unknown',
  error: { code: 'job_outcome_unknown', message: 'Состояние процесса неизвестно. Проверьте сохранённый результат; повтор команды запрещён.' },
};

// One job per call: a repeated start of the same call finds the same job instead of a second process.
export function jobIdOf(run, operationId) {
  return 'job-' + crypto.createHash('sha256').update(`${run.id}\n${operationId}`).digest('hex').slice(0, 40);
}

function routeOf(run, toolId) {
  const routes = Array.isArray(run.request?.toolRoutes) ? run.request.toolRoutes : [];
  return routes.find((r) => r && r.id === toolId) ?? null;
}

export function isJobStart(run, toolId) {
  if (toolNameOf(run, toolId) !== JOB_START_TOOL) return false;
  const routes = run.request?.toolRoutes;
  if (!Array.isArray(routes) || routes.length === 0) return true;
  return routeOf(run, toolId)?.serverId === 'velquin-project';
}

/**
 * Starts the job of a permitted call and records its receipt. The call is held as a helper of the
 * permitting executor meanwhile, so that nobody else runs it and a restart settles it as unknown.
 */
export async function startPermittedJob(ctx, run, w, p) {
  const call = run.pendingCalls.find((c) => c.operationId === w.operationId);
  if (!call) return;
  const held = ctx.store.commit(run, event(ctx, 'claimed', { workId: w.id, executorId: p.executorId, leaseUntil: ctx.now() + ctx.settings.claimLeaseMs }));
  if (held.error) return;
  const marked = ctx.store.commit(run, event(ctx, 'helper_started', { workId: w.id, kind: 'job' }));
  if (marked.error) return;
  const receipt = typeof p.permit === 'string' && p.permit
    ? await started(ctx, run, call, p.permit)
    : { status: 'failed', error: { code: 'job_permission_required', message: START_TEXTS.job_permission_required } };
  const now = ctx.store.get(run.id);
  if (!now || now.work[w.id]?.state !== 'claimed') return;
  ctx.store.commit(now, event(ctx, 'tool_completed', { workId: w.id, receipt, digest: digestOf({ complete: receipt }), nextWorkId: `work:${ctx.uuid()}` }));
}

async function started(ctx, run, call, permit) {
  const route = routeOf(run, call.toolId);
  const payload = {
    scope: run.scope,
    runId: run.id,
    jobId: jobIdOf(run, call.operationId),
    operationId: call.operationId,
    root: run.request?.binding?.cwd ?? null,
    route: { name: JOB_START_TOOL, ...(typeof route?.permission === 'string' ? { permission: route.permission } : {}) },
    args: call.arguments ?? {},
    permit,
  };
  const answer = await ctx.native.request('JobStart', payload);
  if (!answer.error) return { status: 'succeeded', data: encodeCanonical({ job: answer.value }) };
  const error = { code: answer.error, message: START_TEXTS[answer.error] ?? `Процесс не запущен: ${answer.error}.` };
  // a start the core cannot vouch for may have left a process behind
  return answer.noEffect ? { status: 'failed', error } : { ...JOB_LOST, error };
}
