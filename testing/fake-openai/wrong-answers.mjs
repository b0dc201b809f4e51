// Answers whose content is wrong, as real models give them, each named by the case it shows; a chat
// names the case in the user's request as "#<case>". Control faults answer a task run's contract or
// review step: each gets the answer the app wants, the phase and what the model sees of the request,
// and gives the reply's text or a plan {pieces, finish} ({pieces, unfinished: true} for a stream that
// ends without a finish reason). Work faults plan a case's ordinary steps.
import { answerSchema, dataBlock, lastUserText, resultsSinceUser, saidSinceUser, systemText, toolNames } from './request-view.mjs';

// A model told that its last control answer was refused writes it again.
const REPAIR_ASKED = 'Предыдущий служебный ответ отклонён';
export const repairAsked = (view) => systemText(view.messages).includes(REPAIR_ASKED);

// What a review asks an answer to end with, and how a work step finds that ask in what it is told.
export const askLine = (line) => `Допиши в конце ответа строку «${line}».`;
export const ASKED_LINE = /Допиши в конце ответа строку «([^»]+)»/;
export const EXAMPLE_LINE = 'Пример: velquin --help';
// The question a review asks in English of a person who wrote in Russian.
export const ENGLISH_QUESTION = 'Which folder should I look at?';
// What the quoting review claims a tool printed; no tool of the run printed it.
export const QUOTED_OUTPUT = 'Команда вывела: «Все 12 тестов прошли»';
export const SEARCHED_FOR = 'TODO';

export const fencedJson = (value) => '```json\n' + JSON.stringify(value, null, 2) + '\n```';
const withoutField = (value, field) => Object.fromEntries(Object.entries(value).filter(([k]) => k !== field));
/** The phase's answer without a field its schema requires: a contract's mode, a review's decision. */
export const withoutRequired = (answer, phase) => withoutField(answer, phase === 'contract' ? 'mode' : 'decision');

// A receipt requirement, with its acceptance where the schema the request gives has one.
function receiptRequirement(view, id, description) {
  const schema = answerSchema(view.body)?.schema;
  const accepts = Boolean(schema?.properties?.requirements?.items?.properties?.acceptance);
  return { id, description, verification: 'receipt', ...(accepts ? { acceptance: { kind: 'observation', target: '' } } : {}) };
}

const contractOf = (answer, requirements) => ({ ...answer, requirements });
const assessed = (answer, status, evidence, note) => answer.assessments.map((a) => ({ ...a, status, evidence, note }));

// An operation id shaped as the run's own ("<run>:<turn>:<call>") that the run never had.
function unknownOperationId(data) {
  const known = (data.operations ?? []).map((o) => o.operationId).find((id) => typeof id === 'string') ?? 'run_0:1:0';
  return known.replace(/:\d+:\d+$/, ':99:0');
}

// The review's answer with every requirement fulfilled on the given evidence.
const fulfilledOn = (answer, evidence) => ({ ...answer, decision: 'completed', assessments: assessed(answer, 'fulfilled', evidence, 'Подтверждено журналом') });

export const CONTROL_FAULTS = {
  // the review finds one of two requirements unmet and sends the answer back; the answer that has it passes
  unmet_requirement: (answer, phase, view) => {
    if (phase === 'contract') {
      return JSON.stringify(contractOf(answer, [
        { id: 'result', description: 'Ответ на вопрос', verification: 'answer' },
        { id: 'example', description: 'Пример использования', verification: 'answer' },
      ]));
    }
    if (String(dataBlock(view.messages).proposedAnswer ?? '').includes(EXAMPLE_LINE)) return JSON.stringify(fulfilledOn(answer, []));
    const assessments = answer.assessments.map((a) =>
      a.id === 'example' ? { ...a, status: 'failed', evidence: [], note: 'В ответе нет примера' } : { ...a, status: 'fulfilled', evidence: [], note: 'Ответ дан' });
    return JSON.stringify({ ...answer, decision: 'continue', assessments, nextAction: askLine(EXAMPLE_LINE) });
  },
  // the review cites, as proof, an operation the run never had; told so, it cites the real ones
  unknown_operation: (answer, phase, view) => {
    if (phase === 'contract') return JSON.stringify(contractOf(answer, [receiptRequirement(view, 'files', 'Список файлов проекта')]));
    if (repairAsked(view)) return JSON.stringify(answer);
    return JSON.stringify(fulfilledOn(answer, [unknownOperationId(dataBlock(view.messages))]));
  },
  // the review's evidence quotes a tool's output instead of naming operations, and the quote is in no result
  quoted_evidence: (answer, phase, view) => {
    if (phase === 'contract') return JSON.stringify(contractOf(answer, [receiptRequirement(view, 'files', 'Список файлов проекта')]));
    if (repairAsked(view)) return JSON.stringify(answer);
    return JSON.stringify(fulfilledOn(answer, [QUOTED_OUTPUT]));
  },
  // the contract comes as a call of a tool named after its schema, which the step never offered
  unknown_tool: (answer, phase) => {
    if (phase !== 'contract') return JSON.stringify(answer);
    return { pieces: [{ call: { id: 'call_contract_1', name: 'task_contract', arguments: JSON.stringify(answer) } }] };
  },
  // the contract lacks its mode however often the repair is asked for
  repair_fails_twice: (answer, phase) => JSON.stringify(withoutRequired(answer, phase)),
  // the contract is right; the review lacks its decision however often the repair is asked for
  review_repair_fails: (answer, phase) => JSON.stringify(phase === 'review' ? withoutRequired(answer, phase) : answer),
  // the model's output limit cuts the contract off mid-object; the repair asked for next is whole
  cut_json: (answer, phase, view) => {
    const whole = JSON.stringify(answer);
    if (phase !== 'contract' || repairAsked(view)) return whole;
    return { pieces: [{ text: whole.slice(0, Math.floor(whole.length / 2)) }], finish: 'length' };
  },
  // the stream of the contract ends mid-object, with no finish reason: the connection closed under it
  dropped_json: (answer, phase) => {
    const whole = JSON.stringify(answer);
    return phase === 'contract' ? { pieces: [{ text: whole.slice(0, Math.floor(whole.length / 2)) }], unfinished: true } : whole;
  },
  // the review asks its question in English of a person who wrote in Russian; once answered, it accepts
  other_language: (answer, phase, view) => {
    if (phase === 'contract') return JSON.stringify(answer);
    if ((dataBlock(view.messages).userClarifications ?? []).length > 0) return JSON.stringify(answer);
    return JSON.stringify({ ...answer, decision: 'needs_input', assessments: assessed(answer, 'pending', [], 'Unclear which folder'), nextAction: ENGLISH_QUESTION });
  },
};

const call = (id, name, args) => ({ pieces: [{ call: { id, name, arguments: JSON.stringify(args) } }], pace: 0 });
const said = (...texts) => ({ pieces: texts.map((text) => ({ text })), pace: 0 });

// Lists the project's files once, then answers with the listing.
function listingPlan(view) {
  const results = resultsSinceUser(view.messages);
  if (results.length === 0 && toolNames(view.tools).includes('project_list_files')) return call('call_list_1', 'project_list_files', {});
  return said('Файлы проекта: ', (results.at(-1) ?? 'нет доступа к списку').slice(0, 400));
}

// Calls the search without the query it requires; offered that tool alone to repair the call, it
// answers with the arguments; once the search answered, with what it found.
function missingArgumentPlan(view) {
  const results = resultsSinceUser(view.messages);
  if (results.length > 0) return said('Поиск: ', results.at(-1).slice(0, 400));
  const names = toolNames(view.tools);
  if (names.length === 1 && names[0] === 'project_search') return said(JSON.stringify({ query: SEARCHED_FOR }));
  if (names.includes('project_search')) return call('call_search_1', 'project_search', { path: '' });
  return null;
}

// What the model says before calling a tool the step does not offer, and once it is told that call ran not.
export const UNDECLARED_TOOL = 'shell_exec';
export const BEFORE_UNDECLARED = 'Посмотрю командой оболочки. ';
export const WITHOUT_UNDECLARED = 'Без оболочки: ответ по тому, что уже известно.';

// Calls a shell tool the step never offered, after a sentence; once its own sentence is back in the
// history (the step is asked again), it answers without it.
function undeclaredToolPlan(view) {
  if (!view.tools?.length) return null;
  if (saidSinceUser(view.messages)) return said(WITHOUT_UNDECLARED);
  return { pieces: [{ text: BEFORE_UNDECLARED }, { call: { id: 'call_shell_1', name: UNDECLARED_TOOL, arguments: JSON.stringify({ command: 'ls' }) } }], pace: 0 };
}

/** The plan of a work step of a case that scripts its work, or null. */
export function workFault(name, view) {
  if (!view.tools?.length) return null;
  if (name === 'unknown_operation' || name === 'quoted_evidence') return listingPlan(view);
  if (name === 'missing_argument') return missingArgumentPlan(view);
  if (name === 'undeclared_tool') return undeclaredToolPlan(view);
  return null;
}

// The case a request names: in the data block of a control step, in the user's message of another.
const CASE_MARK = /#([a-z_]+)/;
export const caseOf = (text) => CASE_MARK.exec(String(text ?? ''))?.[1] ?? null;
export const workCase = (view) => caseOf(lastUserText(view.messages));
