// The scripted model behind the chat stand-ins. What it answers depends on the last user message:
//   "run: <command>"   with tools offered, a streamed call of project_run_command for that command;
//                      once the tool result is back, "Результат команды: " + that result
//   "steps <n>: <command>" with tools offered, n such calls one after another, then "Готово: <n> шагов."
//   "copy: <from> <to>" with tools offered, project_read_file of <from>, then project_write_file of <to>
//                      with the text read (the read's header dropped) and a line "(копия)", then
//                      "Скопировано: " + the write's result
//   "reread: <path>"   with tools offered, project_read_file of <path> again and again, whatever it returns
//                      (a model stuck on one failing call)
//   "mcp: <tool> <json>" with tools offered, a call of the user MCP server tool <tool> (offered under its
//                      external name "mcp_<server>_<tool>_<hash>") with those arguments; once its result
//                      is back, "Ответ плагина: " + that result
//   "tool: <name> <json>" with tools offered, a call of the in-app tool offered under <name> with those
//                      arguments; once its result is back, "Ответ инструмента: " + that result
//   "job: <command>"   with tools offered, project_job_start of that command, then project_job_output of
//                      the started job (read again, at most 10 times, while it is still empty), then
//                      project_job_cancel, then "Задание: " + the output text + " | " + the state after cancel
//   "tokens <n>"       n short pieces as fast as the socket takes them (for benchmarks)
//   "slow <n>"         n pieces "s0 " to "s<n-1> ", 50 ms apart, from the first again when asked again
//                      (as plain models do, whatever assistant message follows the request); with the
//                      option `continues`, given the first of them as its own words (an assistant
//                      message after the request: a cut answer to go on from), the rest
//   "error <status>"   that HTTP failure (429 with Retry-After: 7; "error 429 <s>" with Retry-After: s)
//   "think"            reasoning first, then the answer
//   a chat summary request (the dialogue part, then the task) a short summary, as a model keeps
//                      it within its output limit; it names how many user turns it read
//   anything else      "Привет! Это ответ модели на: " + the text, in a few pieces
// A task run's contract and review steps, known as a model knows them by the schema the request holds
// the answer to (request-view.mjs), get a contract with one requirement and a review that finds every
// requirement fulfilled, as bare JSON. With the option `shapes` (a server that cannot hold a model to a
// schema) they are written as real models write them, whatever format the request asks for: the case
// is named in the user's request as "#<case>" (see CONTROL_SHAPES, and wrong-answers.mjs's
// CONTROL_FAULTS for answers whose content is wrong), "prose" when none is named. A case of
// wrong-answers.mjs's workFault scripts the work steps of its request too.
// Models whose name begins "plain-" are plain chat models: they never call a tool and never write the
// contract's or review's JSON; those steps get a long chat reply, everything else the text answers above.
// The option `continues` makes the model one of the servers that go on from a trailing assistant turn.
// The option `paceMs` puts that pause before every piece of every answer (a slow model, on demand);
// `onPiece` is told of every piece written.
// Every answer ends with finish reason and usage.
import { controlPhase, dataBlock, lastUserText, messageText, resultsSinceUser, systemText, toolResult, viewOf } from './request-view.mjs';
import { ASKED_LINE, CONTROL_FAULTS, askLine, caseOf, fencedJson, repairAsked, withoutRequired, workCase, workFault } from './wrong-answers.mjs';

export { controlPhase, lastUserText, toolResult };
export const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-headers': 'authorization, content-type, x-velquin-budgeted',
  'access-control-allow-methods': 'GET, POST, DELETE, OPTIONS',
  'access-control-max-age': '600',
  'access-control-expose-headers': 'retry-after',
};

const SUMMARY_REQUEST = 'Ниже приведена часть диалога.';

const ERROR_BODIES = {
  401: { error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' } },
  402: { error: { message: 'Payment required: insufficient balance', code: 'insufficient_balance' } },
  404: { error: { message: 'The model does not exist', code: 'model_not_found' } },
  413: { error: { message: 'Request too large: maximum context length is 4096 tokens', code: 'context_length_exceeded' } },
  429: { error: { message: 'Rate limit reached, slow down', code: 'rate_limit_exceeded' } },
  500: { error: { message: 'internal error', code: 'server_error' } },
};

export const isPlainModel = (model) => typeof model === 'string' && model.startsWith('plain-');

/** The JSON answer of a task run's contract or review step (`body` the request), or null for an ordinary step. */
export function controlAnswer(body) {
  const phase = controlPhase(body);
  const { messages } = viewOf(body);
  if (phase === 'contract') {
    return { kind: 'task_contract', mode: 'execute', requirements: [{ id: 'result', description: 'Ответ на запрос', verification: 'answer' }] };
  }
  if (phase === 'review') {
    const data = dataBlock(messages);
    const evidence = (data.operations ?? []).map((o) => o.operationId).filter((id) => typeof id === 'string');
    const assessments = (data.task?.requirements ?? []).map((r) => ({ id: r.id, status: 'fulfilled', evidence, note: 'Подтверждено журналом' }));
    // a saved brief's review answers for each of the person's statements it was given, and sends
    // back a brief whose steps the app found without a check
    const statements = Array.isArray(data.sourceStatements) ? data.sourceStatements : null;
    if (!statements) return { kind: 'task_review', decision: 'completed', assessments, nextAction: '' };
    const unchecked = (data.sourceQualityChecks ?? []).find((c) => c.check === 'steps_without_verification' && c.status === 'found')?.stepIds ?? [];
    const sourceChecks = statements.map((s, k) => ({ id: s.id, status: k === 0 && unchecked.length ? 'partial' : 'covered', note: unchecked.length ? 'Нет проверки у шагов' : 'Покрыто ТЗ' }));
    if (!unchecked.length) return { kind: 'task_review', decision: 'completed', assessments, nextAction: '', sourceChecks };
    const pending = assessments.map((a) => ({ ...a, status: 'pending', evidence: [] }));
    return { kind: 'task_review', decision: 'continue', assessments: pending, nextAction: `Добавь проверку шагам: ${unchecked.join(', ')}`, sourceChecks };
  }
  return null;
}

const runTool = (tools) => tools.map((t) => t.function?.name ?? t.name).find((n) => n === 'project_run_command') ?? tools[0].function?.name ?? tools[0].name;

// A command call in the shape the offered tool takes: ours, or a peer agent's exec_command or shell.
function commandCall(id, tools, command) {
  const names = tools.map((t) => t.function?.name ?? t.name);
  if (!names.includes('project_run_command')) {
    if (names.includes('exec_command')) return { id, name: 'exec_command', arguments: JSON.stringify({ cmd: command }) };
    if (names.includes('shell')) return { id, name: 'shell', arguments: JSON.stringify({ command: ['bash', '-lc', command] }) };
  }
  return { id, name: runTool(tools), arguments: JSON.stringify({ command, timeout_seconds: 30 }) };
}

const parsed = (text) => {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
};

function jobPlan(messages, command) {
  const done = resultsSinceUser(messages);
  const call = (name, args) => ({ pieces: [{ call: { id: `call_job_${done.length + 1}`, name, arguments: JSON.stringify(args) } }], pace: 0 });
  if (done.length === 0) return call('project_job_start', { command, mode: 'command', timeout_seconds: 120 });
  const jobId = parsed(done[0])?.job?.jobId;
  if (typeof jobId !== 'string') return { pieces: [{ text: 'Задание не запущено: ' + done[0].slice(0, 400) }], pace: 0 };
  const pages = done.slice(1).map(parsed);
  const text = pages.map((p) => p?.text ?? '').join('');
  const cancelled = pages.length > 0 && pages.at(-1)?.job;
  if (cancelled) return { pieces: [{ text: `Задание: ${text.trim()} | ${pages.at(-1).job.state}` }], pace: 0 };
  if (!text && pages.length < 10 && pages.every((p) => p && typeof p.nextOffset === 'number')) {
    return call('project_job_output', { job_id: jobId, offset: pages.at(-1)?.nextOffset ?? 0 });
  }
  if (pages.some((p) => !p)) return { pieces: [{ text: 'Вывод не прочитан: ' + done.at(-1).slice(0, 400) }], pace: 0 };
  return call('project_job_cancel', { job_id: jobId });
}

// A read answers with a header line and a blank line before the file's text.
const fileText = (result) => {
  const at = result.indexOf('\n\n');
  return at < 0 ? result : result.slice(at + 2);
};

function copyPlan(messages, from, to) {
  const results = resultsSinceUser(messages);
  if (results.length === 0) {
    return { pieces: [{ call: { id: 'call_read_1', name: 'project_read_file', arguments: JSON.stringify({ path: from }) } }], pace: 0 };
  }
  if (results.length === 1) {
    const content = fileText(results[0]) + '\n(копия)';
    return { pieces: [{ call: { id: 'call_write_1', name: 'project_write_file', arguments: JSON.stringify({ path: to, content }) } }], pace: 0 };
  }
  return { pieces: [{ text: 'Скопировано: ' }, { text: results[results.length - 1].slice(0, 400) }], pace: 0 };
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

function mcpPlan(messages, tools, tool, args) {
  const results = resultsSinceUser(messages);
  if (results.length > 0) return { pieces: [{ text: 'Ответ плагина: ' }, { text: results[results.length - 1].slice(0, 400) }], pace: 0 };
  const external = new RegExp(`^mcp_.+_${escaped(tool)}_[0-9a-f]{16}$`);
  const name = tools.map((t) => t.function?.name ?? t.name).find((n) => external.test(n));
  if (!name) return { pieces: [{ text: `Инструмента ${tool} нет среди предложенных.` }], pace: 0 };
  return { pieces: [{ call: { id: 'call_mcp_1', name, arguments: args?.trim() || '{}' } }], pace: 0 };
}

function toolPlan(messages, tools, tool, args) {
  const results = resultsSinceUser(messages);
  if (results.length > 0) return { pieces: [{ text: 'Ответ инструмента: ' }, { text: results[results.length - 1].slice(0, 400) }], pace: 0 };
  const name = tools.map((t) => t.function?.name ?? t.name).find((n) => n === tool);
  if (!name) return { pieces: [{ text: `Инструмента ${tool} нет среди предложенных.` }], pace: 0 };
  return { pieces: [{ call: { id: 'call_tool_1', name, arguments: args?.trim() || '{}' } }], pace: 0 };
}

// What a chat model says to a request it does not understand as a format to fill in: a long,
// friendly reply of about 400 words, with no JSON in it.
const PLAIN_SENTENCES = [
  'Конечно! Я внимательно прочитал вашу задачу и постараюсь помочь.',
  'Сначала стоит понять, какой результат вы хотите получить в итоге и в каком виде.',
  'Если речь о коде, полезно знать язык, версию и то, как вы запускаете проект.',
  'Если нужен текст или объяснение, скажите, для кого он и насколько подробным должен быть.',
  'Я могу предложить несколько вариантов решения и объяснить плюсы и минусы каждого.',
  'Расскажите, пожалуйста, что именно нужно сделать, и я подготовлю ответ.',
];
export const PLAIN_CONTROL_REPLY = Array.from({ length: 36 }, (_, i) => PLAIN_SENTENCES[i % PLAIN_SENTENCES.length]).join(' ');

// The line a rejecting review asks the answer to end with, and the review's words for it.
export const SUMMARY_LINE = 'Итог: ответ готов';
const SUMMARY_ASK = askLine(SUMMARY_LINE);

/**
 * Control answers as real chat models write them, by the case each shows; a case gets the answer the
 * app wants, the phase and what the model sees of the request (request-view.mjs's viewOf), and gives
 * the reply's text.
 */
export const CONTROL_SHAPES = {
  // the JSON between a sentence before and one after it
  prose: (answer) => `Вот ответ в нужном формате:\n\n${JSON.stringify(answer, null, 2)}\n\nЕсли что-то нужно поправить, скажите.`,
  // one fenced block, the instruction "без Markdown" notwithstanding
  fenced: (answer) => fencedJson(answer),
  // thinking aloud in the content first, braces and all, as a reasoning model behind a server that does not split it off
  thinking: (answer) => `<think>\nНужен объект {kind, mode, requirements}. Запрос простой, хватит одного требования.\n</think>\n${JSON.stringify(answer)}`,
  // a required field left out (a contract's mode, a review's decision); the repair asked for next gets the whole object
  missing_field: (answer, phase, view) =>
    repairAsked(view) ? fencedJson(answer) : JSON.stringify(withoutRequired(answer, phase)),
  // the first review sends the answer back for a summary line; the review of the answer that has it accepts it
  rejecting_review: (answer, phase, view) => {
    if (phase !== 'review' || String(dataBlock(view.messages).proposedAnswer ?? '').includes(SUMMARY_LINE)) return CONTROL_SHAPES.prose(answer);
    const pending = answer.assessments.map((a) => ({ ...a, status: 'pending', evidence: [], note: 'В ответе нет итоговой строки' }));
    return CONTROL_SHAPES.prose({ ...answer, decision: 'continue', assessments: pending, nextAction: SUMMARY_ASK });
  },
  // a chat reply with no JSON at all
  plain: () => PLAIN_CONTROL_REPLY,
};

// The reply of a control step: the bare JSON, or the shape or fault of the case the request names.
function controlPlan(answer, view, options) {
  if (!options.shapes) return { pieces: tokensOf(JSON.stringify(answer)), pace: 0 };
  const named = caseOf(dataBlock(view.messages).originalRequest);
  const shape = CONTROL_SHAPES[named] ?? CONTROL_FAULTS[named] ?? CONTROL_SHAPES.prose;
  const reply = shape(answer, controlPhase(view.body), view);
  return typeof reply === 'string' ? { pieces: wordsOf(reply), pace: 0 } : { pace: 0, ...reply };
}

const wordsOf = (text) => text.split(/(?<=\s)/).map((w) => ({ text: w }));
// About as a tokenizer cuts JSON: four characters a piece.
const tokensOf = (text) => (text.match(/[\s\S]{1,4}/g) ?? []).map((t) => ({ text: t }));

/**
 * The answer to a request (`view`: what a model sees of it, request-view.mjs's viewOf) as a plan: an
 * HTTP failure, or a list of steps {text|reasoning|call}, the pace, and the finish reason when not the
 * usual (`unfinished`: the stream ends with none).
 */
export function plan(view, options = {}) {
  const p = scriptedPlan(view, options);
  return p.pieces && options.paceMs ? { ...p, pace: options.paceMs } : p;
}

function scriptedPlan(view, options) {
  const { messages, tools, model } = view;
  if (isPlainModel(model)) return plainPlan(view, options);
  const control = controlAnswer(view.body);
  if (control) return controlPlan(control, view, options);
  const fault = options.shapes ? workFault(workCase(view), view) : null;
  if (fault) return fault;
  const steps = /^steps (\d+): (.+)$/s.exec(lastUserText(messages).trim());
  if (steps && tools?.length) {
    const done = resultsSinceUser(messages).length;
    if (done >= Number(steps[1])) return { pieces: [{ text: `Готово: ${done} шагов.` }], pace: 0 };
    return { pieces: [{ call: commandCall(`call_step_${done + 1}`, tools, steps[2].trim()) }], pace: 0 };
  }
  const job = /^job: (.+)$/s.exec(lastUserText(messages).trim());
  if (job && tools?.length) return jobPlan(messages, job[1].trim());
  const reread = /^reread: (\S+)$/.exec(lastUserText(messages).trim());
  if (reread && tools?.length) {
    const n = resultsSinceUser(messages).length + 1;
    return { pieces: [{ call: { id: `call_reread_${n}`, name: 'project_read_file', arguments: JSON.stringify({ path: reread[1] }) } }], pace: 0 };
  }
  const copy = /^copy: (\S+) (\S+)$/.exec(lastUserText(messages).trim());
  if (copy && tools?.length) return copyPlan(messages, copy[1], copy[2]);
  const mcp = /^mcp: (\S+)(?: (.+))?$/s.exec(lastUserText(messages).trim());
  if (mcp && tools?.length) return mcpPlan(messages, tools, mcp[1], mcp[2]);
  const tool = /^tool: (\S+)(?: (.+))?$/s.exec(lastUserText(messages).trim());
  if (tool && tools?.length) return toolPlan(messages, tools, tool[1], tool[2]);
  const result = toolResult(messages);
  if (result != null) return { pieces: [{ text: 'Результат команды: ' }, { text: result.slice(0, 400) }], pace: 0 };
  const text = lastUserText(messages).trim();
  const run = /^run: (.+)$/s.exec(text);
  if (run && tools?.length) {
    return { pieces: [{ call: { id: 'call_run_1', name: runTool(tools), arguments: JSON.stringify({ command: run[1].trim(), timeout_seconds: 30 }) } }], pace: 0 };
  }
  const answer = textPlan(text, messages, options);
  // a model told by the app what its last answer lacked writes it this time
  const asked = ASKED_LINE.exec(systemText(messages))?.[1];
  if (answer.pieces && asked) answer.pieces.push({ text: `\n\n${asked}` });
  return answer;
}

// The pieces "s<k> " an answer already holds: what the model said in the assistant messages after the request.
function slowPiecesSaid(messages = []) {
  let said = 0;
  for (let i = messages.length - 1; i >= 0 && messages[i].role !== 'user'; i--) {
    if (messages[i].role === 'assistant') said += (messageText(messages[i]).match(/\bs\d+ /g) ?? []).length;
  }
  return said;
}

function textPlan(text, messages, options = {}) {
  let m;
  if ((m = /^error (\d{3})(?: (\d+))?$/.exec(text))) {
    const status = Number(m[1]);
    return { status, body: ERROR_BODIES[status] ?? { error: { message: `failure ${status}` } }, headers: status === 429 ? { 'retry-after': m[2] ?? '7' } : {} };
  }
  if ((m = /^tokens (\d+)$/.exec(text))) return { pieces: Array.from({ length: Number(m[1]) }, (_, i) => ({ text: `w${i} ` })), pace: 0 };
  if ((m = /^slow (\d+)$/.exec(text))) {
    const from = options.continues ? Math.min(slowPiecesSaid(messages), Number(m[1])) : 0;
    return { pieces: Array.from({ length: Number(m[1]) - from }, (_, i) => ({ text: `s${from + i} ` })), pace: 50 };
  }
  if (text === 'think') return { pieces: [{ reasoning: 'Думаю…' }, { text: 'Подумал.' }], pace: 0 };
  if (text.startsWith(SUMMARY_REQUEST)) return { pieces: [{ text: `Краткое содержание: ${text.split('\nПользователь: ').length - 1} реплик пользователя.` }], pace: 0 };
  const answer = `Привет! Это ответ модели на: ${text}`;
  const words = answer.split(/(?<= )/);
  return { pieces: words.map((w) => ({ text: w })), pace: 30 };
}

// A plain chat model: text for everything, whatever tools or formats the request offers.
function plainPlan(view, options) {
  if (controlPhase(view.body)) return { pieces: wordsOf(PLAIN_CONTROL_REPLY), pace: 0 };
  return textPlan(lastUserText(view.messages).trim(), view.messages, options);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The pieces one by one, each after the pace; a client that went away ends the answer.
async function paced(res, steps, pace, write, onPiece) {
  for (const s of steps) {
    if (pace) await sleep(pace);
    if (res.destroyed) return false;
    write(s);
    onPiece?.();
  }
  return true;
}

const usage = (n) => ({ prompt_tokens: 20, completion_tokens: n, total_tokens: 20 + n });

/** An OpenAI-compatible chat-completions stream. */
export async function streamCompatible(res, body, extraHeaders = {}, options = {}) {
  const p = plan(viewOf(body), options);
  if (p.status) return sendJson(res, p.status, p.body, { ...extraHeaders, ...p.headers });
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...extraHeaders });
  const base = { id: 'chatcmpl-chat', object: 'chat.completion.chunk', created: 1, model: body.model };
  const ev = (o) => res.write(`data: ${JSON.stringify({ ...base, ...o })}\n\n`);
  ev({ choices: [{ index: 0, delta: { role: 'assistant', content: '' } }] });
  let calls = false;
  const ok = await paced(res, p.pieces, p.pace, (s) => {
    if (s.text) ev({ choices: [{ index: 0, delta: { content: s.text } }] });
    if (s.reasoning) ev({ choices: [{ index: 0, delta: { reasoning_content: s.reasoning } }] });
    if (s.call) {
      calls = true;
      const half = Math.floor(s.call.arguments.length / 2);
      ev({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: s.call.id, type: 'function', function: { name: s.call.name, arguments: '' } }] } }] });
      ev({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: s.call.arguments.slice(0, half) } }] } }] });
      ev({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: s.call.arguments.slice(half) } }] } }] });
    }
  }, options.onPiece);
  if (!ok) return;
  if (p.unfinished) return res.end();
  ev({ choices: [{ index: 0, delta: {}, finish_reason: p.finish ?? (calls ? 'tool_calls' : 'stop') }] });
  ev({ choices: [], usage: usage(p.pieces.length) });
  res.end('data: [DONE]\n\n');
}

/** A Responses stream of the same plan, with the full event sequence the official client assembles. */
export async function streamResponses(res, body, extraHeaders = {}, options = {}) {
  const p = plan(viewOf(body), options);
  if (p.status) return sendJson(res, p.status, p.body, { ...extraHeaders, ...p.headers });
  res.writeHead(200, { 'content-type': 'text/event-stream', ...extraHeaders });
  let seq = 0;
  const ev = (o) => res.write(`event: ${o.type}\ndata: ${JSON.stringify({ ...o, sequence_number: seq++ })}\n\n`);
  const response = (status, output) => ({ id: 'resp_chat_1', object: 'response', created_at: 1, model: body.model, status, output,
    usage: status === 'completed' ? { input_tokens: 20, output_tokens: p.pieces.length, total_tokens: 20 + p.pieces.length } : null });
  ev({ type: 'response.created', response: response('in_progress', []) });
  const message = { id: 'msg_1', type: 'message', role: 'assistant', status: 'in_progress', content: [] };
  ev({ type: 'response.output_item.added', output_index: 0, item: message });
  ev({ type: 'response.content_part.added', item_id: 'msg_1', output_index: 0, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
  let text = '';
  let call = null;
  const ok = await paced(res, p.pieces, p.pace, (s) => {
    if (s.text) {
      text += s.text;
      ev({ type: 'response.output_text.delta', item_id: 'msg_1', output_index: 0, content_index: 0, delta: s.text });
    }
    if (s.call) {
      call = { id: 'fc_1', type: 'function_call', call_id: s.call.id, name: s.call.name, arguments: '', status: 'in_progress' };
      ev({ type: 'response.output_item.added', output_index: 1, item: call });
      ev({ type: 'response.function_call_arguments.delta', item_id: 'fc_1', output_index: 1, delta: s.call.arguments });
      call = { ...call, arguments: s.call.arguments, status: 'completed' };
      ev({ type: 'response.function_call_arguments.done', item_id: 'fc_1', output_index: 1, arguments: s.call.arguments });
      ev({ type: 'response.output_item.done', output_index: 1, item: call });
    }
  }, options.onPiece);
  if (!ok) return;
  if (p.unfinished) return res.end();
  const part = { type: 'output_text', text, annotations: [] };
  ev({ type: 'response.output_text.done', item_id: 'msg_1', output_index: 0, content_index: 0, text });
  ev({ type: 'response.content_part.done', item_id: 'msg_1', output_index: 0, content_index: 0, part });
  const done = { ...message, status: 'completed', content: [part] };
  ev({ type: 'response.output_item.done', output_index: 0, item: done });
  const output = call ? [done, call] : [done];
  // an answer cut at the output limit ends incomplete, as the API says of one
  if (p.finish === 'length') ev({ type: 'response.incomplete', response: { ...response('incomplete', output), incomplete_details: { reason: 'max_output_tokens' } } });
  else ev({ type: 'response.completed', response: response('completed', output) });
  res.end();
}

/**
 * A request held to a tool's schema (Ollama's `format`, no tools, no task control): the arguments
 * the prompt names, as `name «value»`, `name "value"` or `name 12`, as a model that follows its note.
 */
export function heldArguments(body) {
  const schema = body?.format;
  if (!schema || typeof schema !== 'object' || !schema.properties || isPlainModel(body.model) || controlPhase(body)) return null;
  const text = (body.messages ?? []).map(messageText).join('\n');
  const args = {};
  for (const [name, prop] of Object.entries(schema.properties)) {
    const quoted = new RegExp(`\\b${escaped(name)} (?:«([^»]*)»|"([^"]*)")`).exec(text);
    const number = new RegExp(`\\b${escaped(name)} (\\d+)`).exec(text);
    if (prop?.type === 'integer' && number) args[name] = Number(number[1]);
    else if (quoted) args[name] = quoted[1] ?? quoted[2];
    else if (name === 'patch') args.patch = heldPatch(text);
    else if (name === 'requestId') args.requestId = `held-${(body.messages ?? []).length}`;
    else if (prop?.type === 'object') args[name] = {};
  }
  return args;
}

// A brief sent back for steps without a check gets a check on each of them.
function heldPatch(text) {
  const ids = /шагам: ([\w-]+(?:, [\w-]+)*)/u.exec(text)?.[1]?.split(', ') ?? [];
  return ids.length ? { stepEdits: ids.map((id) => ({ id, verification: 'Проверено вручную' })) } : {};
}

/** Ollama's native NDJSON chat stream of the same plan. */
export async function streamOllama(res, body, options = {}) {
  const held = heldArguments(body);
  const p = held ? { pieces: [{ text: JSON.stringify(held) }], pace: 0 } : plan(viewOf(body), options);
  if (p.status) return sendJson(res, p.status, p.body, CORS);
  res.writeHead(200, { 'content-type': 'application/x-ndjson', ...CORS });
  const line = (o) => res.write(`${JSON.stringify({ model: body.model, created_at: new Date().toISOString(), ...o })}\n`);
  const ok = await paced(res, p.pieces, p.pace, (s) => {
    if (s.text) line({ message: { role: 'assistant', content: s.text }, done: false });
    if (s.reasoning) line({ message: { role: 'assistant', content: '', thinking: s.reasoning }, done: false });
    if (s.call) line({ message: { role: 'assistant', content: '', tool_calls: [{ function: { name: s.call.name, arguments: JSON.parse(s.call.arguments) } }] }, done: false });
  }, options.onPiece);
  if (!ok) return;
  if (p.unfinished) return res.end();
  line({ message: { role: 'assistant', content: '' }, done: true, done_reason: p.finish ?? 'stop', prompt_eval_count: 20, eval_count: p.pieces.length, total_duration: 1e8, load_duration: 1e6 });
  res.end();
}

export function sendJson(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

export function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}
