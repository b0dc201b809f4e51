// The cloud workspace services of the same site: notes (/api/notes), drawings (/api/draw),
// design files (/api/design) and a photo search (/napi/search/photos). Any non-empty
// Authorization passes, since tests make their own tokens.
//
// Design files API as served here (the front end's archive and trash use these):
//   GET    /api/design/files?scope=drafts|all|trash&offset=N&limit=N  -> {files: [...]} (trash entries: status "Trash")
//   GET    /api/design/files/ID                                       -> the file
//   PUT|PATCH /api/design/files/ID {title, projectId, status}          -> the changed file
//   DELETE /api/design/files/ID                                       -> the file, now in the trash
//   GET    /api/design/trash/files                                    -> {files: [...]} of the trash
//   DELETE /api/design/trash/files/ID                                 -> 204, gone for good
//   POST   /api/design/trash/files/ID/restore                         -> the restored file
//   GET    /api/design/projects | recents | workspace | providers     -> {projects|files|workspace|providers}
//   GET    /api/design/files/ID/content | thumbnail                   -> the bytes, 404 when there are none
//   POST   /api/design/files/import (multipart: title, file)          -> the new file
//   POST   /api/design/files {title}                                  -> a new empty file
//
// Control (POST /__control, merged): `cloudReplies` maps "METHOD /path" or "/path" to a canned
// answer {status, body (text), bodyBase64, contentType, location}; `cloudRequireAuth` false lets
// requests without Authorization through. POST /__control/design-files replaces the design
// files with the posted array.

const state = {
  notes: new Map(),
  drawings: new Map(),
  files: new Map(),  // id -> {record, content: Buffer|null, thumbnail: Buffer|null}
  projects: [{ id: 'p-1', publicId: 'proj-one', name: 'Первый проект' }],
  seq: 0,
};

// A 1x1 transparent PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

const nextId = (prefix) => `${prefix}-${++state.seq}`;

function reply(res, status, body, type) {
  if (body === undefined) {
    res.writeHead(status);
    return res.end();
  }
  if (Buffer.isBuffer(body)) {
    res.writeHead(status, { 'Content-Type': type || 'application/octet-stream' });
    return res.end(body);
  }
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
}

function canned(control, req, res, path) {
  const replies = control.cloudReplies || {};
  const r = replies[`${req.method} ${path}`] || replies[path];
  if (!r) return false;
  const headers = { 'Content-Type': r.contentType || 'application/json' };
  if (r.location) headers.Location = r.location;
  res.writeHead(r.status ?? 200, headers);
  res.end(r.bodyBase64 !== undefined ? Buffer.from(r.bodyBase64, 'base64') : (r.body ?? ''));
  return true;
}

function parseJson(raw) {
  try { return raw.length ? JSON.parse(raw.toString('utf8')) : {}; } catch { return undefined; }
}

// The parts of a multipart/form-data body: [{name, filename, data}].
function multipart(req, raw) {
  const m = /boundary=([^;]+)/.exec(req.headers['content-type'] || '');
  if (!m) return [];
  const sep = Buffer.from(`--${m[1]}`);
  const parts = [];
  let at = raw.indexOf(sep);
  while (at >= 0) {
    const start = at + sep.length;
    if (raw.slice(start, start + 2).toString() === '--') break;
    const next = raw.indexOf(sep, start);
    if (next < 0) break;
    const part = raw.slice(start + 2, next - 2);  // after CRLF, before CRLF
    const headEnd = part.indexOf('\r\n\r\n');
    const head = part.slice(0, headEnd).toString('utf8');
    const name = /name="([^"]*)"/.exec(head);
    const filename = /filename="([^"]*)"/.exec(head);
    parts.push({ name: name && name[1], filename: filename && filename[1], data: part.slice(headEnd + 4) });
    at = next;
  }
  return parts;
}

function makeFile(fields, content = null) {
  const id = fields.id || nextId('f');
  const record = { publicId: `pub-${id}`, title: '', status: 'Draft', projectId: null, deletedAt: null,
                   updatedAt: new Date().toISOString(), ...fields, id };
  state.files.set(id, { record, content, thumbnail: content && content.length ? PNG : null });
  return record;
}

function listFiles(url) {
  const scope = url.searchParams.get('scope') || 'all';
  const offset = Number(url.searchParams.get('offset') || 0);
  const limit = Number(url.searchParams.get('limit') || 100);
  const all = [...state.files.values()].map((f) => f.record);
  const chosen = scope === 'trash' ? all.filter((r) => r.status === 'Trash')
    : scope === 'drafts' ? all.filter((r) => r.status === 'Draft')
    : all.filter((r) => r.status !== 'Trash');
  return { files: chosen.slice(offset, offset + limit) };
}

function design(req, res, url, raw) {
  const seg = url.pathname.split('/').slice(3).map(decodeURIComponent);  // after /api/design
  const [kind, id, action] = seg;
  const method = req.method;
  if (kind === 'projects' && method === 'GET') return reply(res, 200, { projects: state.projects });
  if (kind === 'recents' && method === 'GET') return reply(res, 200, { files: [...state.files.values()].map((f) => f.record).slice(0, 10) });
  if (kind === 'workspace' && method === 'GET') return reply(res, 200, { workspace: { name: 'Личное' } });
  if (kind === 'providers' && method === 'GET') return reply(res, 200, { providers: [] });
  if (kind === 'trash' && id === 'files') {
    const fileId = seg[2];
    const entry = fileId && state.files.get(fileId);
    if (!fileId && method === 'GET') return reply(res, 200, listFiles(new URL('http://x/?scope=trash')));
    if (!entry || entry.record.status !== 'Trash') return reply(res, 404, { message: 'Файл не найден в корзине' });
    if (method === 'DELETE' && !seg[3]) { state.files.delete(fileId); return reply(res, 204); }
    if (method === 'POST' && seg[3] === 'restore') {
      Object.assign(entry.record, { status: 'Draft', deletedAt: null });
      return reply(res, 200, entry.record);
    }
    return reply(res, 405, { message: 'method not allowed' });
  }
  if (kind !== 'files') return reply(res, 404, { message: 'Not found' });
  if (!id) {
    if (method === 'GET') return reply(res, 200, listFiles(url));
    if (method === 'POST') {
      const json = parseJson(raw);
      if (!json) return reply(res, 400, { message: 'bad json' });
      return reply(res, 201, makeFile({ title: String(json.title ?? '') }));
    }
    return reply(res, 405, { message: 'method not allowed' });
  }
  if (id === 'import' && method === 'POST') {
    const parts = multipart(req, raw);
    const title = parts.find((p) => p.name === 'title');
    const file = parts.find((p) => p.name === 'file');
    if (!title || !file) return reply(res, 400, { message: 'title and file are required' });
    return reply(res, 201, makeFile({ title: title.data.toString('utf8'), fileName: file.filename, size: file.data.length }, file.data));
  }
  const entry = state.files.get(id);
  if (!entry) return reply(res, 404, { message: 'Not found' });
  if (action === 'content' || action === 'thumbnail') {
    const bytes = action === 'content' ? entry.content : entry.thumbnail;
    if (!bytes) return reply(res, 404, { message: 'Not found' });
    return reply(res, 200, bytes, action === 'thumbnail' ? 'image/png' : 'application/octet-stream');
  }
  if (action) return reply(res, 404, { message: 'Not found' });
  if (method === 'GET') return reply(res, 200, entry.record);
  if (method === 'PUT' || method === 'PATCH') {
    const json = parseJson(raw);
    if (!json) return reply(res, 400, { message: 'bad json' });
    for (const k of ['title', 'projectId', 'status']) if (k in json) entry.record[k] = json[k];
    return reply(res, 200, entry.record);
  }
  if (method === 'DELETE') {
    Object.assign(entry.record, { status: 'Trash', deletedAt: new Date().toISOString() });
    return reply(res, 200, entry.record);
  }
  return reply(res, 405, { message: 'method not allowed' });
}

// Notes and drawings: a collection and its records by id.
function records(store, prefix, req, res, url, raw) {
  const id = url.pathname.slice(prefix.length).replace(/^\/+|\/+$/g, '');
  const method = req.method;
  if (!id) {
    if (method === 'GET') return reply(res, 200, { items: [...store.values()] });
    if (method === 'POST') {
      const json = parseJson(raw);
      if (!json) return reply(res, 400, { message: 'bad json' });
      const item = { ...json, id: nextId('r') };
      store.set(item.id, item);
      return reply(res, 201, item);
    }
    return reply(res, 405, { message: 'method not allowed' });
  }
  if (method === 'GET') return store.has(id) ? reply(res, 200, store.get(id)) : reply(res, 404, { message: 'Not found' });
  if (method === 'DELETE') { store.delete(id); return reply(res, 204); }
  const json = parseJson(raw);
  if (!json) return reply(res, 400, { message: 'bad json' });
  const item = { ...(method === 'PATCH' ? store.get(id) : {}), ...json, id };
  store.set(id, item);
  return reply(res, 200, item);
}

function photos(res, url) {
  const q = url.searchParams.get('query') || '';
  const page = Number(url.searchParams.get('page') || 1);
  const results = Array.from({ length: 3 }, (_, i) => ({ id: `photo-${page}-${i}`, description: q,
    urls: { small: `https://images.example/${page}/${i}.jpg` } }));
  return reply(res, 200, { total: 90, total_pages: 3, results });
}

// Public, unauthenticated paths of the runtime's world: release manifests, the model catalogue
// and a model registry. They answer only what `cloudReplies` holds (404 otherwise), except the
// catalogue, which has a small default.
const PUBLIC_PREFIXES = ['/release-manifests/', '/desktop/download/runtime/', '/v2/library/', '/api/desktop/model-catalog'];
const isPublic = (path) => PUBLIC_PREFIXES.some((p) => path.startsWith(p));

export function isCloudPath(path) {
  return isPublic(path) || path.startsWith('/api/notes') || path.startsWith('/api/draw') || path.startsWith('/api/design') ||
         path === '/napi/search/photos';
}

export function cloudRoute(control, req, res, url, raw) {
  const path = url.pathname;
  if (canned(control, req, res, path)) return;
  if (path === '/api/desktop/model-catalog') return reply(res, 200, { models: [{ id: 'qwen3-4b', name: 'Qwen3 4B' }] });
  if (isPublic(path)) return reply(res, 404, { message: 'Not found' });
  if (control.cloudRequireAuth !== false && path !== '/napi/search/photos') {
    const auth = req.headers.authorization || '';
    if (!/^\S+ \S/.test(auth)) return reply(res, 401, { message: 'Требуется вход' });
  }
  if (path.startsWith('/api/notes')) return records(state.notes, '/api/notes', req, res, url, raw);
  if (path.startsWith('/api/draw/drawings')) return records(state.drawings, '/api/draw/drawings', req, res, url, raw);
  if (path.startsWith('/api/design/')) return design(req, res, url, raw);
  if (path === '/napi/search/photos') return photos(res, url);
  return reply(res, 404, { message: 'Not found' });
}

export function cloudControl(req, res, path, json) {
  if (req.method === 'POST' && path === '/__control/design-files' && Array.isArray(json)) {
    state.files.clear();
    for (const f of json) {
      const content = f.contentBase64 !== undefined ? Buffer.from(f.contentBase64, 'base64') : null;
      const { contentBase64: _, ...fields } = f;
      makeFile(fields, content);
    }
    return reply(res, 200, { files: state.files.size });
  }
  return false;
}
