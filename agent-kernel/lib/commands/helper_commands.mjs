import { ok, fail, workInScope, event, digestOf } from './common.mjs';
import { claimedCall } from './tool_commands.mjs';
import { explorer } from '../explorer.mjs';
import { researcher } from '../researcher.mjs';
import { runHelper } from '../subagent.mjs';
import { encodeCanonical } from '../frames.mjs';
import { liveWorkOf } from '../run_state.mjs';
import { JOB_LOST } from './job_commands.mjs';

// Tool calls the service carries out itself with a helper model: `project_explore` and `web_research`.
// The helper may take minutes, a command must be answered in seconds: the first command starts it and
// waits a little; whatever the executor hears, the service records the call's receipt itself when the
// helper ends, and an executor's own completion of such a call is not used.

const HELPERS = {
  explore: {
    tool: 'project_explore',
    server: 'velquin-project',
    make: explorer,
    lost: { code: 'explore_interrupted', message: 'Исследование проекта прервано перезапуском службы; его можно повторить.' },
  },
  research: {
    tool: 'web_research',
    server: 'velquin-web',
    make: researcher,
    lost: { code: 'research_transport_lost', message: 'Ответ веб-инструмента не получен. Исследование прервано; предыдущие запросы сохранены.' },
  },
};

export const exploreProject = (ctx, p) => carriedOut(ctx, p, 'explore');
export const researchWeb = (ctx, p) => carriedOut(ctx, p, 'research');

async function carriedOut(ctx, p, kind) {
  const r = workInScope(ctx, p);
  if (r.error) return r;
  const { run, work: w } = r.value;
  if (w.helper) {
    if (w.executorId !== p.executorId) return fail('work_not_claimed');
    return w.helper === kind ? answer(ctx, run.id, w.id) : fail('tool_mismatch');
  }
  const c = claimedCall(ctx, p);
  if (c.error) return c;
  const spec = HELPERS[kind];
  if (c.value.name !== spec.tool || !routedTo(run, c.value.call.toolId, spec.server)) return fail('tool_mismatch');
  const made = spec.make(ctx, run, c.value.call);
  if (made.error) return fail(made.error);
  const started = ctx.store.commit(run, event(ctx, 'helper_started', { workId: w.id, kind }));
  if (started.error) return started;
  ctx.helpers.start(w.id, () => finish(ctx, run.id, w.id, made.helper));
  return answer(ctx, run.id, w.id);
}

// A run without routes names its tools only; with routes, the call must be the application's own tool.
function routedTo(run, toolId, server) {
  const routes = run.request?.toolRoutes;
  if (!Array.isArray(routes) || routes.length === 0) return true;
  return routes.some((r) => r && r.id === toolId && r.serverId === server);
}

async function finish(ctx, runId, workId, helper) {
  let outcome;
  try {
    outcome = await runHelper(ctx, { runId, workId }, helper);
  } catch {
    // A fault of the helper must not leave the call claimed for good.
    outcome = { failed: { code: 'helper_failed', message: 'Вспомогательная модель завершилась с ошибкой.' } };
  }
  if (outcome.withdrawn || ctx.stopping) return;
  record(ctx, runId, workId, outcome.failed ? { status: 'failed', error: outcome.failed } : { status: 'succeeded', data: encodeCanonical(outcome.result) });
}

function record(ctx, runId, workId, receipt) {
  const run = ctx.store.get(runId);
  if (!run || run.work[workId]?.state !== 'claimed' || !ctx.owned()) return;
  ctx.store.commit(run, event(ctx, 'tool_completed', { workId, receipt, digest: digestOf({ complete: receipt }), nextWorkId: `work:${ctx.uuid()}` }));
}

// The helper's answer once it is recorded; `helper_running` while it still works.
async function answer(ctx, runId, workId) {
  if (!(await ctx.helpers.wait(workId, ctx.settings.helperReplyMs))) return fail('helper_running');
  const run = ctx.store.get(runId);
  const w = run?.work[workId];
  if (!w || w.state !== 'done') return fail('helper_running');
  const receipt = run.evidence.find((x) => x.operationId === w.operationId)?.receipt;
  if (receipt?.status !== 'succeeded') return fail(receipt?.error?.code ?? 'executor_error');
  return ok(JSON.parse(receipt.data));
}

// Helpers that were running when the service last stopped are gone with it; their calls only read, so
// they end as failed, and the model may ask again.
export function settleLostHelpers(ctx) {
  for (const run of ctx.store.all()) {
    for (const w of liveWorkOf(run)) {
      if (w.helper && w.state === 'claimed' && !ctx.helpers.has(w.id)) {
        // a job start may have left its process running: never taken as a clean failure
        record(ctx, run.id, w.id, w.helper === 'job' ? JOB_LOST : { status: 'failed', error: HELPERS[w.helper].lost });
      }
    }
  }
}

// An executor's completion of a call the service carries out: the same receipt answers as usual,
// anything else is set aside.
export function helperCompletion(w, p, digest) {
  if (w.executorId !== p.executorId) return fail('work_not_claimed');
  return ok({ withdrawn: !(w.state === 'done' && w.resultDigest === digest) });
}
