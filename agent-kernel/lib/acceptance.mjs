// What the run's journal proves about each requirement of its task contract: every tool call with its
// receipt becomes a fact, and a requirement is confirmed only by a usable fact that later changes have
// not made outdated.

const READ_ONLY = new Set(['project_explore', 'project_read_file', 'project_list_files', 'project_search', 'project_job_status', 'project_job_output']);
// Reading the journal again proves nothing new and changes nothing.
const SKIPPED = new Set(['velquin_update_plan', 'velquin_search_history', 'velquin_read_result', 'velquin_read_history']);
const FILE_WRITES = new Set(['project_write_file', 'project_edit_file']);
const EVIDENCE_KEPT = 8;

function relative(value) {
  if (typeof value !== 'string' || value === '') return '';
  return value.replace(/\\/g, '/').split('/').filter((p) => p !== '' && p !== '.').join('/');
}

function factOf(run, item, name, args, asked) {
  const ok = item.receipt?.status === 'succeeded';
  const hasData = ok && item.receipt.data !== undefined && item.receipt.data !== null && item.receipt.data !== '';
  const fact = { operationId: item.operationId, toolId: item.toolId, kind: 'observation', target: '', usable: ok, mutates: false, fileMutation: false,
    discovery: Array.isArray(run.config?.task?.discoveryToolIds) && run.config.task.discoveryToolIds.includes(item.toolId) };
  if (name === 'project_read_file' || FILE_WRITES.has(name)) {
    Object.assign(fact, { kind: 'artifact', target: relative(args.path), usable: hasData && typeof args.path === 'string' });
  } else if (name === 'document_read' || name === 'source_read') {
    Object.assign(fact, { kind: 'artifact', target: `${args.sourceId ?? ''}/${relative(args.path)}`, sourceId: args.sourceId ?? null, usable: hasData });
  } else if (name === 'project_run_command' || name === 'project_job_start') {
    Object.assign(fact, { kind: 'command', target: typeof args.command === 'string' ? args.command : '' });
  } else if (name === 'web_fetch') {
    const url = typeof args.url === 'string' && /^https?:\/\//i.test(args.url) ? args.url : '';
    Object.assign(fact, { kind: 'source', target: url, usable: ok && url !== '' });
  }
  const readOnly = READ_ONLY.has(name) || (Array.isArray(run.config?.task?.readonlyToolIds) && run.config.task.readonlyToolIds.includes(item.toolId));
  fact.mutates = !readOnly && !fact.discovery && !(fact.kind === 'command' && asked.has(fact.target));
  fact.fileMutation = FILE_WRITES.has(name);
  return fact;
}

export function factsOf(run, toolName) {
  const asked = new Set((run.task?.requirements ?? []).filter((r) => r.acceptance?.kind === 'command').map((r) => r.acceptance.target));
  const callArgs = new Map();
  for (const turn of run.turns) {
    for (const part of turn.parts ?? []) if (part?.type === 'toolCall' && part.call) callArgs.set(`${turn.index}:${part.call.id}`, part.call.arguments);
  }
  const facts = [];
  for (const item of run.evidence) {
    const name = toolName(run, item.toolId);
    if (SKIPPED.has(name)) continue;
    const args = callArgs.get(`${item.turnIndex}:${item.callId}`);
    facts.push(factOf(run, item, name, args && typeof args === 'object' ? args : {}, asked));
  }
  return facts;
}

// A fact is current when nothing after it could have changed what it shows.
function current(facts, k) {
  const fact = facts[k];
  if (fact.kind !== 'artifact' && fact.kind !== 'command') return true;
  for (let j = k + 1; j < facts.length; j += 1) {
    const later = facts[j];
    if (!later.mutates) continue;
    if (fact.kind === 'command') return false;
    if (!later.fileMutation || later.target === fact.target) return false;
  }
  return true;
}

export function acceptanceOf(run, toolName) {
  const task = run.task;
  if (!task || !(task.version >= 2) || !Array.isArray(task.requirements) || task.requirements.length === 0) return null;
  const facts = factsOf(run, toolName);
  const requirementStates = task.requirements.map((r) => {
    if (r.verification === 'answer' || !r.acceptance || r.acceptance.kind === 'observation') return { id: r.id, status: 'review', evidence: [] };
    const target = r.acceptance.kind === 'artifact' ? relative(r.acceptance.target) : r.acceptance.target;
    const matching = [];
    facts.forEach((fact, k) => {
      if (fact.kind === r.acceptance.kind && fact.usable && (target === '' || fact.target === target)) matching.push(k);
    });
    const fresh = matching.filter((k) => current(facts, k)).map((k) => facts[k].operationId);
    if (fresh.length) return { id: r.id, status: 'confirmed', evidence: fresh.slice(-EVIDENCE_KEPT) };
    return { id: r.id, status: matching.length ? 'stale' : 'missing', evidence: [] };
  });
  return { version: 1, factCount: facts.length, requirementStates };
}
