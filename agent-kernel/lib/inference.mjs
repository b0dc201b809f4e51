import crypto from 'node:crypto';

// One model request of the service's own helpers, sent through the core's inference streams with the
// run's binding. The core holds the provider's key and checks the address; the service never sees
// either. The answer is asked for whole (no streaming): only its end is of use here.

const PROVIDER_PREFIX = /^(quorvanta|ollama|lmstudio|api|duvod|timeweb|gigachat):/;
const RUN_HEADER_ID = /^[A-Za-z0-9_-]{1,64}$/;
// An answer larger than this is no answer a helper can use.
const BODY_LIMIT = 4 * 1024 * 1024;

export function formatOf(binding) {
  return binding?.provider === 'ollama' ? 'ollama' : 'compatible';
}

function requestBody(format, model, { messages, tools, maxTokens, temperature }) {
  const offered = tools.map((t) => ({ type: 'function', function: { name: t.name, description: t.description, parameters: t.parameters } }));
  if (format === 'ollama') {
    return { model, messages: messages.map(ollamaMessage), tools: offered, stream: false, options: { num_predict: maxTokens, temperature } };
  }
  return { model, messages, tools: offered, tool_choice: 'auto', stream: false, max_tokens: maxTokens, temperature };
}

// Ollama wants tool arguments as objects and knows no call ids.
function ollamaMessage(m) {
  if (m.role !== 'assistant' || !Array.isArray(m.tool_calls)) return m;
  return {
    role: 'assistant',
    content: m.content ?? '',
    tool_calls: m.tool_calls.map((c) => ({ function: { name: c.function.name, arguments: parseArguments(c.function.arguments).value ?? {} } })),
  };
}

function parseArguments(value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) return { value };
  if (typeof value !== 'string') return { value: {} };
  try {
    const parsed = JSON.parse(value === '' ? '{}' : value);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? { value: parsed } : { error: true };
  } catch {
    return { error: true };
  }
}

const count = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : null);

function answerOf(format, json) {
  if (format === 'ollama') {
    const m = json?.message ?? {};
    const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
    return {
      content: typeof m.content === 'string' ? m.content : '',
      calls: calls.map((c, i) => ({ id: `call_${i}`, name: String(c?.function?.name ?? ''), ...parseArguments(c?.function?.arguments) })),
      usage: { inputTokens: count(json?.prompt_eval_count), outputTokens: count(json?.eval_count) },
    };
  }
  const m = json?.choices?.[0]?.message ?? {};
  const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
  return {
    content: typeof m.content === 'string' ? m.content : '',
    calls: calls.map((c, i) => ({ id: typeof c?.id === 'string' && c.id ? c.id : `call_${i}`, name: String(c?.function?.name ?? ''), ...parseArguments(c?.function?.arguments) })),
    usage: { inputTokens: count(json?.usage?.prompt_tokens), outputTokens: count(json?.usage?.completion_tokens) },
  };
}

const STOP_POLL_MS = 200;

// {content, calls [{id, name, value | error}], usage, requestId} or {error: code}. When `shouldStop`
// turns true the core is asked to cancel the stream, which ends the wait with "aborted".
export async function requestModel(native, run, attemptId, request, deadline, shouldStop = () => false) {
  const id = `helper:${crypto.randomUUID()}`;
  const watch = setInterval(() => {
    if (!shouldStop()) return;
    clearInterval(watch);
    native.notify('ModelCancel', { id });
  }, STOP_POLL_MS);
  try {
    return await exchange(native, run, attemptId, request, deadline, id);
  } finally {
    clearInterval(watch);
  }
}

async function exchange(native, run, attemptId, request, deadline, id) {
  const binding = run.request?.binding ?? {};
  const provider = typeof binding.provider === 'string' && binding.provider ? binding.provider : 'quorvanta';
  const format = formatOf({ provider });
  const base = String(binding.baseUrl ?? '').replace(/\/+$/, '');
  const model = String(binding.model ?? '').replace(PROVIDER_PREFIX, '');
  const headers = {};
  if (provider === 'gigachat') {
    if (RUN_HEADER_ID.test(run.id)) headers['x-velquin-run-id'] = run.id;
    headers['x-velquin-attempt-id'] = attemptId;
    headers['x-velquin-budgeted'] = '1';
  }
  const left = () => Math.max(1, deadline - Date.now());
  const open = await native.request('ModelOpen', {
    id,
    binding: { provider, baseUrl: binding.baseUrl, ...(typeof binding.modelSourceUrl === 'string' ? { modelSourceUrl: binding.modelSourceUrl } : {}) },
    url: `${base}${format === 'ollama' ? '/api/chat' : '/chat/completions'}`,
    body: JSON.stringify(requestBody(format, model, request)),
    headers,
  }, left());
  if (open.error) {
    if (open.error === 'native_timeout') native.notify('ModelCancel', { id });
    return { error: open.error === 'native_timeout' ? 'inference_timeout' : open.error };
  }
  const pieces = [];
  let size = 0;
  for (;;) {
    const read = await native.request('ModelRead', { id }, left());
    if (read.error) {
      native.notify('ModelCancel', { id });
      return { error: read.error === 'native_timeout' ? 'inference_timeout' : read.error };
    }
    if (read.value?.done === true) break;
    const piece = Buffer.from(String(read.value?.data ?? ''), 'base64');
    size += piece.length;
    if (size > BODY_LIMIT) {
      native.notify('ModelCancel', { id });
      return { error: 'response_limit' };
    }
    pieces.push(piece);
  }
  const status = open.value?.status;
  const requestId = open.value?.headers?.['x-request-id'] ?? open.value?.headers?.['request-id'] ?? null;
  if (!Number.isInteger(status) || status < 200 || status > 299) return { error: 'provider_error', status, requestId };
  let json;
  try {
    json = JSON.parse(Buffer.concat(pieces).toString('utf8'));
  } catch {
    return { error: 'invalid_stream', requestId };
  }
  return { ...answerOf(format, json), requestId: typeof requestId === 'string' ? requestId.slice(0, 256) : null };
}
