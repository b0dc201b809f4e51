import { requestModel, formatOf } from './inference.mjs';
import { liveAttempts, budgetReached } from './admission.mjs';
import { isTerminal } from './run_state.mjs';

// The loop of a helper model (the project explorer, the web researcher) that the service runs for one
// claimed tool call of a run: the run's own model, its budget and its attempt slots, within limits of
// its own. Every request is journaled as an attempt of that tool call, so it counts like any other.
// The helper only reads; what it answers is the call's result.

const ADMISSION_POLL_MS = 100;

function estimateTokens(messages, tools) {
  return Math.ceil(JSON.stringify([messages, tools]).length / 3);
}

function attemptReport(answer, durationMs) {
  const failed = Boolean(answer.error);
  return {
    version: 2,
    status: failed ? 'failed' : 'succeeded',
    durationMs,
    errorClass: failed ? 'provider' : null,
    errorCode: failed ? answer.error : null,
    providerRequestId: answer.requestId ?? null,
    providerGenerationId: null,
    usage: {
      inputTokens: answer.usage?.inputTokens ?? null,
      outputTokens: answer.usage?.outputTokens ?? null,
      cachedInputTokens: null,
      cacheWriteTokens: null,
      reasoningTokens: null,
    },
  };
}

// Why the helper may not send another request now, or null.
function stopReason(ctx, runId, workId, spent, limits, deadline) {
  const run = ctx.store.get(runId);
  // A newer service owns the journals once the lease changed: this one writes nothing more.
  if (!run || run.work[workId]?.state !== 'claimed' || isTerminal(run) || !ctx.owned()) return 'withdrawn';
  if (run.state === 'stopping') return 'stopped';
  if (spent.requests >= limits.requests) return 'requests';
  if (spent.outputTokens >= limits.outputTokens) return 'tokens';
  if (Date.now() >= deadline) return 'time';
  if (budgetReached(run)) return 'budget';
  return null;
}

async function admitted(ctx, runId, workId, spent, limits, deadline) {
  for (;;) {
    const reason = stopReason(ctx, runId, workId, spent, limits, deadline);
    if (reason) return { reason };
    if (liveAttempts(ctx) < ctx.settings.attemptSlots) return { run: ctx.store.get(runId) };
    await new Promise((resolve) => setTimeout(resolve, ADMISSION_POLL_MS));
  }
}

function toolMessage(format, call, text) {
  return format === 'ollama' ? { role: 'tool', content: text } : { role: 'tool', tool_call_id: call.id, content: text };
}

// Runs the helper to its end. `helper` gives: system, user, tools [{name, description, parameters}],
// finish (the name of its closing tool), limits, call(name, args) -> text, and result(finish args or
// null, stop reason or null, last text) -> the answer. Resolves with {result} or, when the call was taken
// away from the helper meanwhile, {withdrawn: true}.
export async function runHelper(ctx, { runId, workId }, helper) {
  const limits = helper.limits;
  const deadline = Date.now() + limits.ms;
  const spent = { requests: 0, outputTokens: 0, inputTokens: 0, traceChars: 0 };
  const format = formatOf(ctx.store.get(runId)?.request?.binding);
  const messages = [{ role: 'system', content: helper.system }, { role: 'user', content: helper.user }];
  const tools = helper.tools;
  let lastText = '';
  let reason = null;
  for (;;) {
    const admission = await admitted(ctx, runId, workId, spent, limits, deadline);
    if (admission.reason === 'withdrawn') return { withdrawn: true };
    if (admission.reason) {
      reason = admission.reason;
      break;
    }
    const run = admission.run;
    // The last request may only close the work, so that what was found is not lost to the limit.
    const last = spent.requests + 1 >= limits.requests;
    const offered = last ? tools.filter((t) => t.name === helper.finish) : tools;
    if (last) messages.push({ role: 'user', content: `Это последний шаг: заверши работу вызовом ${helper.finish} с тем, что уже найдено.` });
    const attemptId = `attempt:${ctx.uuid()}`;
    const maxTokens = limits.outputTokens - spent.outputTokens;
    const begun = ctx.store.commit(run, { t: 'attempt_begun', at: ctx.now(), workId, attemptId,
      estimatedInputTokens: estimateTokens(messages, offered), contextEstimateScale: 1, maxOutputTokens: maxTokens });
    if (begun.error) {
      reason = 'storage';
      break;
    }
    spent.requests += 1;
    const started = Date.now();
    const stopped = () => ['stopped', 'withdrawn'].includes(stopReason(ctx, runId, workId, { requests: 0, outputTokens: 0 }, limits, Infinity));
    const answer = await requestModel(ctx.native, run, attemptId, { messages, tools: offered, maxTokens, temperature: 0.2 }, deadline, stopped);
    if (ctx.stopping || !ctx.owned()) return { withdrawn: true };
    ctx.store.commit(run, { t: 'attempt_reported', at: ctx.now(), attemptId, report: attemptReport(answer, Date.now() - started) });
    spent.inputTokens += answer.usage?.inputTokens ?? 0;
    spent.outputTokens += answer.usage?.outputTokens ?? 0;
    if (answer.error) {
      reason = { inference_timeout: 'time', aborted: 'stopped' }[answer.error] ?? 'model';
      break;
    }
    if (answer.content) lastText = answer.content;
    if (answer.calls.length === 0) break;
    const closing = answer.calls.find((c) => c.name === helper.finish && !c.error);
    if (closing) return { result: helper.result(closing.value, null, lastText, spent) };
    messages.push({
      role: 'assistant',
      content: answer.content,
      tool_calls: answer.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.value ?? {}) } })),
    });
    for (const call of answer.calls) {
      let text;
      if (call.error) text = 'ERROR: аргументы вызова не являются JSON-объектом.';
      else if (spent.traceChars >= limits.traceChars) text = `ERROR: предел объёма записей исчерпан; заверши работу вызовом ${helper.finish}.`;
      else {
        text = (await helper.call(call.name, call.value)).slice(0, limits.traceChars - spent.traceChars);
        spent.traceChars += text.length;
      }
      if (ctx.stopping) return { withdrawn: true };
      messages.push(toolMessage(format, call, text));
    }
  }
  return { result: helper.result(null, reason, lastText, spent) };
}
