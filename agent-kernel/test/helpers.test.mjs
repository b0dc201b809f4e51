import test from 'node:test';
import assert from 'node:assert/strict';
import { startKernel, tempFolder, startCommand, actionsOutcome } from './support/kernel.mjs';
import { scriptedNative, toolResult } from './support/inference.mjs';

const E = 'exec-1';
const route = (id, serverId, name, permission = 'allow') => ({ id, serverId, name, permission, pinned: false, annotations: {} });
const tool = (id) => ({ id, name: id, description: '', parameters: {} });
const BINDING = { model: 'api:gpt-x', provider: 'api', baseUrl: 'https://models.example/v1/', cwd: '/work/project' };

function helperRun(routes, overrides = {}) {
  return startCommand({
    request: { tools: routes.map((r) => tool(r.id)), toolRoutes: routes, binding: BINDING, ...overrides.request },
    config: { allowedTools: routes.map((r) => r.id), ...overrides.config },
    top: overrides.top,
  });
}

const EXPLORE = [route('project_explore', 'velquin-project', 'project_explore')];
const RESEARCH = [route('web_research', 'velquin-web', 'web_research'), route('web_search', 'velquin-web', 'web_search'),
  route('web_fetch', 'velquin-web', 'web_fetch')];

// Starts the run, lets its first model step call `toolId` with `args`, and claims that call.
async function claimedCall(kernel, command, toolId, args) {
  const run = await kernel.call('Start', command);
  const { work: [model] } = await kernel.call('Work', { runId: run.id, executorId: E });
  await kernel.call('Claim', { workId: model.id, executorId: E });
  await kernel.call('Complete', { workId: model.id, executorId: E, result: actionsOutcome([{ toolId, arguments: args }]) });
  const { work: [call] } = await kernel.call('Work', { runId: run.id, executorId: E });
  assert.equal((await kernel.call('Claim', { workId: call.id, executorId: E })).claimed, true);
  return { run, call, fields: { workId: call.id, executorId: E } };
}

const reply = (calls, content = '') => ({ content, calls });

// The helper's answer, asked again while it still works.
async function answerOf(kernel, command, fields) {
  for (let i = 0; i < 100; i += 1) {
    const code = await kernel.code(command, fields);
    if (code !== 'helper_running') return kernel.call(command, fields);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the helper did not end');
}

test('the project explorer reads through the core with the run\'s model and budget, and its answer is the call\'s receipt', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const script = [
    reply([['list_files', { path: 'src' }], ['read_file', { path: 'src/app.js' }]], 'Смотрю исходники.'),
    reply([['explore_finish', { summary: 'Вход — src/app.js, маршруты в src/routes.', findings: [
      { path: 'src/app.js', line: 3, note: 'создаётся сервер' }, { path: '', note: 'без пути' }] }]]),
  ];
  const native = scriptedNative({
    model: (_body, n) => script[n - 1],
    natives: {
      Tool: (p) => toolResult(p.route.name === 'project_list_files' ? 'src/app.js  (120 Б)' : ''),
      ProjectRead: () => ({ ok: true, result: { binary: false, size: 24, content: 'const app = server();\n', truncated: false } }),
    },
  });
  kernel.nativeHandler = native.handler;
  const { run, call, fields } = await claimedCall(kernel, helperRun(EXPLORE), 'project_explore', { goal: 'Где точка входа?' });
  const result = await kernel.call('ExploreProject', fields);
  assert.equal(result.kind, 'project_explore');
  assert.equal(result.summary, 'Вход — src/app.js, маршруты в src/routes.');
  assert.deepEqual(result.findings, [{ path: 'src/app.js', line: 3, note: 'создаётся сервер' }], 'a finding without a path is dropped');
  assert.deepEqual([result.filesRead, result.foldersListed, result.limitations], [1, 1, []]);

  // The requests went to the run's provider, with the model's own name, and saw what the core read.
  const [first, second] = native.seen.opens;
  assert.equal(native.seen.opens.length, 2);
  assert.deepEqual([first.url, first.binding.provider, first.body.model], ['https://models.example/v1/chat/completions', 'api', 'gpt-x']);
  assert.deepEqual(first.body.tools.map((x) => x.function.name), ['list_files', 'read_file', 'search', 'explore_finish']);
  assert.match(second.body.messages.at(-1).content, /const app = server\(\);/);
  assert.deepEqual(native.seen.natives.find(([m]) => m === 'ProjectRead')[1], { runId: run.id, root: '/work/project', path: 'src/app.js' });

  // Each request is an attempt of the call and counts against the run's budget.
  const after = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(after.execution.modelRequests, 2);
  assert.equal(after.execution.totalTokens, 240);
  const { items } = await kernel.call('Attempts', { runId: run.id });
  assert.deepEqual(items.map((a) => [a.workId, a.status]), [[call.id, 'succeeded'], [call.id, 'succeeded']]);

  // The service recorded the receipt; the executor's completion with the same receipt agrees.
  assert.deepEqual(after.evidence[0].receipt, { status: 'succeeded', data: JSON.stringify(result) });
  assert.equal(after.state, 'running');
  assert.equal((await kernel.call('Work', { runId: run.id, executorId: E })).work[0].kind, 'model');
  assert.deepEqual(await kernel.call('Complete', { ...fields, result: after.evidence[0].receipt }), { withdrawn: false });
  assert.deepEqual(await kernel.call('ExploreProject', fields), result, 'asked again, the same answer');
});

test('the researcher keeps only claims whose quotes it read on a page', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const page = 'Население города на 2024 год составило 1 234 567 человек по данным переписи.';
  const script = [
    reply([['web_search', { query: 'население города 2024' }]]),
    reply([['web_fetch', { url: 'https://stat.example/city' }], ['web_fetch', { url: 'http://127.0.0.1/admin' }]]),
    reply([['research_finish', { summary: 'Население — около 1,23 млн.', claims: [
      { text: 'В 2024 году в городе жило 1 234 567 человек.', citations: [{ url: 'https://stat.example/city', quote: 'составило 1 234 567   человек' }] },
      { text: 'Город — столица региона.', citations: [{ url: 'https://stat.example/city', quote: 'является столицей региона' }] },
      { text: 'Данные из закрытого источника.', citations: [{ url: 'http://127.0.0.1/admin', quote: 'секретные данные' }] }] }]]),
  ];
  const native = scriptedNative({
    model: (_body, n) => script[n - 1],
    natives: {
      ResearchCheckUrl: (p) => (p.url.startsWith('https://') ? { ok: true, result: { url: p.url } } : { ok: false, error: { code: 'native_executor_error', noEffect: false } }),
      Tool: (p) => (p.route.name === 'web_search'
        ? toolResult('1. Статистика города — https://stat.example/city')
        : toolResult('{}', { url: p.args.url, title: 'Статистика', text: page })),
    },
  });
  kernel.nativeHandler = native.handler;
  const { fields } = await claimedCall(kernel, helperRun(RESEARCH), 'web_research', { goal: 'Сколько людей живёт в городе?', engine: 'builtin' });
  const result = await kernel.call('ResearchWeb', fields);
  assert.deepEqual([result.version, result.kind, result.citationIntegrity, result.claimEntailment], [1, 'web_research', 'verified', 'not_assessed']);
  assert.deepEqual(result.claims, [{ id: 'C1', text: 'В 2024 году в городе жило 1 234 567 человек.',
    citations: [{ sourceId: 'S1', url: 'https://stat.example/city', quote: 'составило 1 234 567   человек' }] }]);
  assert.deepEqual(result.sources, [{ id: 'S1', url: 'https://stat.example/city', title: 'Статистика' }], 'the refused address was never read');
  assert.ok(result.limitations.some((l) => l.includes('без цитаты') && l.includes('2')));
  assert.deepEqual([result.usage.searches, result.usage.pages, result.usage.calls], [1, 1, 3]);
  const fetched = native.seen.natives.filter(([m, p]) => m === 'Tool' && p.route.name === 'web_fetch');
  assert.deepEqual(fetched.map(([, p]) => [p.args.url, p.args.max_chars]), [['https://stat.example/city', 8000]]);
});

test('research and exploration start only where the run allows them', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  kernel.nativeHandler = scriptedNative({ model: () => reply([]) }).handler;
  const rows = [
    ['another engine', RESEARCH, 'web_research', { goal: 'g', engine: 'exa' }, 'ResearchWeb', 'research_engine_unavailable'],
    ['no page reading', RESEARCH.slice(0, 2), 'web_research', { goal: 'g' }, 'ResearchWeb', 'research_engine_not_granted'],
    ['page reading denied', [...RESEARCH.slice(0, 2), route('web_fetch', 'velquin-web', 'web_fetch', 'deny')], 'web_research', { goal: 'g' }, 'ResearchWeb', 'research_engine_not_granted'],
    ['no goal', RESEARCH, 'web_research', { goal: '   ' }, 'ResearchWeb', 'invalid_arguments'],
    ['no project folder', EXPLORE, 'project_explore', { goal: 'g' }, 'ExploreProject', 'project_required', { ...BINDING, cwd: null }],
    ['the other helper', EXPLORE, 'project_explore', { goal: 'g' }, 'ResearchWeb', 'tool_mismatch'],
    ['a plugin tool of the same name', [route('project_explore', 'mcp-plugin', 'project_explore')], 'project_explore', { goal: 'g' }, 'ExploreProject', 'tool_mismatch'],
  ];
  for (const [k, [label, routes, toolId, args, command, expected, binding]] of rows.entries()) {
    const cmd = helperRun(routes, { top: { chatId: `chat-${k}` }, request: binding ? { binding } : {} });
    const { fields } = await claimedCall(kernel, cmd, toolId, args);
    assert.equal(await kernel.code(command, fields), expected, label);
  }
});

test('a helper stops at its request limit with what it found, the last request only closing', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const native = scriptedNative({
    model: (body) => (body.tools.length === 1 ? reply([], 'Нашёл только src.') : reply([['list_files', {}]])),
    natives: { Tool: () => toolResult('src/') },
  });
  kernel.nativeHandler = native.handler;
  const { fields } = await claimedCall(kernel, helperRun(EXPLORE), 'project_explore', { goal: 'Обзор' });
  const result = await kernel.call('ExploreProject', fields);
  assert.equal(native.seen.opens.length, 6);
  assert.deepEqual(native.seen.opens.at(-1).body.tools.map((x) => x.function.name), ['explore_finish']);
  assert.equal(result.summary, 'Нашёл только src.');
  assert.equal(result.foldersListed, 5);
  assert.deepEqual(result.limitations, ['Работа не закрыта итогом модели; приведено то, что успели найти.']);
});

test('a helper shares the run\'s budget: it stops when the run\'s model requests are spent', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const native = scriptedNative({ model: () => reply([['list_files', {}]]), natives: { Tool: () => toolResult('src/') } });
  kernel.nativeHandler = native.handler;
  const budget = { version: 1, modelRequests: 3, activeMs: null };
  const { run, fields } = await claimedCall(kernel, helperRun(EXPLORE, { config: { executionBudget: budget } }), 'project_explore', { goal: 'Обзор' });
  const result = await kernel.call('ExploreProject', fields);
  assert.equal(native.seen.opens.length, 3);
  assert.deepEqual(result.limitations, ['Исчерпан бюджет задачи.', 'Работа не закрыта итогом модели; приведено то, что успели найти.']);
  assert.equal((await kernel.call('Snapshot', { runId: run.id })).execution.modelRequests, 3);
});

test('a helper that outlasts its command is recorded by the service; one lost to a restart ends as failed', async (t) => {
  const folder = tempFolder();
  let kernel = await startKernel(folder, { env: { VELQUIN_KERNEL_HELPER_REPLY_MS: '200' } });
  t.after(() => kernel.kill());
  let release;
  const later = new Promise((resolve) => { release = resolve; });
  const native = scriptedNative({ model: () => later.then(() => reply([['explore_finish', { summary: 'Готово.' }]])) });
  kernel.nativeHandler = native.handler;
  const { run, fields } = await claimedCall(kernel, helperRun(EXPLORE), 'project_explore', { goal: 'Обзор' });
  assert.equal(await kernel.code('ExploreProject', fields), 'helper_running');
  // The executor gives up on the call; the service does not take its word for it.
  assert.deepEqual(await kernel.call('Complete', { ...fields, result: { status: 'failed', error: { code: 'executor_error', message: 'x' } } }), { withdrawn: true });
  release();
  const result = await answerOf(kernel, 'ExploreProject', fields);
  assert.equal(result.summary, 'Готово.');
  const done = await kernel.call('Snapshot', { runId: run.id });
  assert.equal(done.evidence[0].receipt.status, 'succeeded');

  // A second call whose helper never hears from the model; the service is killed meanwhile.
  const second = await claimedCall(kernel, helperRun(RESEARCH, { top: { chatId: 'chat-r' } }), 'web_research', { goal: 'Тема' });
  kernel.nativeHandler = scriptedNative({ model: () => null }).handler;
  assert.equal(await kernel.code('ResearchWeb', second.fields), 'helper_running');
  await kernel.kill();
  kernel = await startKernel(folder);
  const lost = await kernel.call('Snapshot', { runId: second.run.id });
  assert.deepEqual(lost.evidence[0].receipt, { status: 'failed', error: { code: 'research_transport_lost',
    message: 'Ответ веб-инструмента не получен. Исследование прервано; предыдущие запросы сохранены.' } });
  assert.equal(lost.state, 'running', 'the run goes on to its next model step');
  assert.equal(await kernel.code('ResearchWeb', second.fields), 'research_transport_lost');
});

test('a pause cancels the helper\'s model request, and the run stops with the call\'s receipt', async (t) => {
  const kernel = await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_HELPER_REPLY_MS: '100' } });
  t.after(() => kernel.kill());
  // The model never answers: the pause has the core cancel the helper's stream.
  const native = scriptedNative({ model: () => new Promise(() => {}) });
  kernel.nativeHandler = native.handler;
  const { run, fields } = await claimedCall(kernel, helperRun(EXPLORE), 'project_explore', { goal: 'Обзор' });
  assert.equal(await kernel.code('ExploreProject', fields), 'helper_running');
  assert.equal((await kernel.call('Pause', { runId: run.id })).state, 'stopping', 'the call in flight holds the run');
  const result = await answerOf(kernel, 'ExploreProject', fields);
  assert.equal(native.seen.opens.length, 1);
  assert.equal(native.seen.cancels.length, 1);
  assert.equal(result.limitations[0], 'Задача остановлена.');
  const paused = await kernel.call('Snapshot', { runId: run.id });
  assert.deepEqual([paused.state, paused.error.code, paused.evidence[0].receipt.status], ['blocked', 'run_paused', 'succeeded']);
});

test('a new executor that recovers the run takes over a running helper\'s call instead of losing it', async (t) => {
  const kernel = await startKernel(tempFolder(), { env: { VELQUIN_KERNEL_HELPER_REPLY_MS: '100' } });
  t.after(() => kernel.kill());
  let release;
  const later = new Promise((resolve) => { release = resolve; });
  kernel.nativeHandler = scriptedNative({ model: () => later.then(() => reply([['explore_finish', { summary: 'Итог.' }]])) }).handler;
  const { run, fields } = await claimedCall(kernel, helperRun(EXPLORE), 'project_explore', { goal: 'Обзор' });
  assert.equal(await kernel.code('ExploreProject', fields), 'helper_running');
  const recovered = await kernel.call('Recover', { runId: run.id, executorId: 'exec-2' });
  assert.deepEqual([recovered.state, recovered.error], ['running', null], 'nothing is unknown: the service still works on it');
  release();
  const theirs = { ...fields, executorId: 'exec-2' };
  assert.equal((await answerOf(kernel, 'ExploreProject', theirs)).summary, 'Итог.');
  assert.equal(await kernel.code('ExploreProject', fields), 'run_held', 'the old executor has no say any more');
});

test('the researcher\'s own limits hold within one answer: searches, pages and calls', async (t) => {
  const kernel = await startKernel(tempFolder());
  t.after(() => kernel.kill());
  const searches = Array.from({ length: 5 }, (_, i) => ['web_search', { query: `q${i}` }]);
  const fetches = Array.from({ length: 12 }, (_, i) => ['web_fetch', { url: `https://site.example/${i}` }]);
  const script = [reply(searches), reply(fetches), reply([['research_finish', { summary: 's', claims: [] }]])];
  const native = scriptedNative({
    model: (_body, n) => script[n - 1],
    natives: {
      ResearchCheckUrl: (p) => ({ ok: true, result: { url: p.url } }),
      Tool: (p) => toolResult('{}', { url: p.args.url, title: 't', text: 'текст страницы' }),
    },
  });
  kernel.nativeHandler = native.handler;
  const { fields } = await claimedCall(kernel, helperRun(RESEARCH), 'web_research', { goal: 'Тема' });
  const result = await kernel.call('ResearchWeb', fields);
  assert.deepEqual([result.usage.searches, result.usage.pages, result.usage.calls], [4, 10, 14]);
  const told = native.seen.opens[1].body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
  assert.match(told[4], /предел поисковых запросов/);
  const third = native.seen.opens[2].body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
  assert.match(third.at(-1), /предел прочитанных страниц/);
  assert.deepEqual(result.limitations, ['Подтверждаемых утверждений не получено.']);
});
