// What the helpers' tools share: the core's answers turned into text for the helper model.

export function toolText(answer) {
  if (answer.error) return `ERROR: ${answer.error}`;
  const v = answer.value;
  const content = Array.isArray(v?.content) ? v.content : [];
  const text = content.map((c) => (c && typeof c.text === 'string' ? c.text : '')).join('\n');
  return v?.isError === true ? `ERROR: ${text}` : text;
}

export function textArg(args, key, max) {
  const v = args?.[key];
  return typeof v === 'string' && v.trim() !== '' && v.length <= max && !v.includes('\u0000') ? v : null;
}

export function cut(text, max) {
  const s = typeof text === 'string' ? text : '';
  return s.length > max ? `${s.slice(0, max - 1)}…` : s;
}

// The run context the core's tool routing wants beside a call.
export function contextOf(run, operationId) {
  return { scope: run.scope, chatId: run.chatId, runId: run.id, operationId };
}

export const STOP_TEXTS = {
  requests: 'Достигнут предел запросов к модели.',
  tokens: 'Достигнут предел ответа модели.',
  time: 'Истекло отведённое время.',
  budget: 'Исчерпан бюджет задачи.',
  stopped: 'Задача остановлена.',
  model: 'Модель не дала ответа.',
  storage: 'Журнал задачи недоступен.',
};

export function stopLimitations(reason, finished) {
  const out = [];
  if (reason) out.push(STOP_TEXTS[reason] ?? reason);
  if (!finished) out.push('Работа не закрыта итогом модели; приведено то, что успели найти.');
  return out;
}

// Shrinks the value step by step until its JSON fits, or nothing more can go.
export function fitJson(value, maxChars, shrink) {
  while (JSON.stringify(value).length > maxChars && shrink(value));
  return value;
}
