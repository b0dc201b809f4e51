// What a model can see of a request, in any of the dialects the stand-ins speak: its messages, the
// tools it is offered, and the schema its answer is held to. The scripted models decide by these,
// never by the wording of the app's prompts.

export const messageText = (m) =>
  typeof m?.content === 'string' ? m.content : Array.isArray(m?.content) ? m.content.map((c) => c?.text ?? '').join('\n') : '';

export function lastUserText(messages = []) {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    if (Array.isArray(m.content)) return m.content.map((p) => p.text ?? '').join('');
  }
  return '';
}

export function systemText(messages = []) {
  return messages.filter((m) => m.role === 'system').map(messageText).join('\n');
}

export function toolResult(messages = []) {
  const last = messages[messages.length - 1];
  return last && last.role === 'tool' ? String(last.content ?? '') : null;
}

/** The tool results since the last user message, oldest first. */
export function resultsSinceUser(messages = []) {
  const out = [];
  for (let i = messages.length - 1; i >= 0 && messages[i].role !== 'user'; i--) {
    if (messages[i].role === 'tool') out.unshift(String(messages[i].content ?? ''));
  }
  return out;
}

/** Whether the model has written text of its own since the last user message. */
export function saidSinceUser(messages = []) {
  for (let i = messages.length - 1; i >= 0 && messages[i].role !== 'user'; i--) {
    if (messages[i].role === 'assistant' && messageText(messages[i]).trim()) return true;
  }
  return false;
}

export const toolNames = (tools = []) => tools.map((t) => t.function?.name ?? t.name);

/**
 * The schema a request holds its answer to, with the name it gives it: chat completions'
 * `response_format`, the Responses API's `text.format`, or Ollama's `format`; null without one.
 */
export function answerSchema(body) {
  const compatible = body?.response_format?.json_schema;
  if (compatible && typeof compatible === 'object') return { name: compatible.name ?? null, schema: compatible.schema ?? null };
  const responses = body?.text?.format;
  if (responses?.type === 'json_schema') return { name: responses.name ?? null, schema: responses.schema ?? null };
  if (body?.format && typeof body.format === 'object') return { name: null, schema: body.format };
  return null;
}

const PHASES = { task_contract: 'contract', task_review: 'review' };

/**
 * "contract" or "review" when the request holds its answer to a task contract's or review's schema
 * (by the schema's name, or the object kind it fixes), null for any other request.
 */
export function controlPhase(body) {
  const held = answerSchema(body);
  if (!held) return null;
  return PHASES[held.name] ?? PHASES[held.schema?.properties?.kind?.const] ?? null;
}

/** The JSON object the last user message carries (fenced or bare), or an empty object. */
export function dataBlock(messages) {
  const text = lastUserText(messages);
  const fenced = /```(?:json)?\s*\n([\s\S]*?)\n```/.exec(text);
  try {
    const value = JSON.parse(fenced ? fenced[1] : text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

/** A chat-completions or Ollama body, or a Responses body, as {messages, tools, model, body}. */
export function viewOf(body) {
  if (Array.isArray(body?.input)) {
    const messages = body.input.map((i) => (i.type === 'function_call_output' ? { role: 'tool', content: i.output } : { role: i.role, content: i.content }));
    return { messages, tools: (body.tools ?? []).map((t) => ({ name: t.name })), model: body.model, body };
  }
  return { messages: body?.messages ?? [], tools: body?.tools ?? [], model: body?.model, body };
}
