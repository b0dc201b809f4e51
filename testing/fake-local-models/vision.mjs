// The Ollama-style vision models of the local stand-in: their "/api/show" answers and a scripted
// answer to a chat that carries images. What the answer does depends on the last user text:
//   "vision:long"    more than 65,536 characters of description
//   "vision:length"  a few words, then done with done_reason "length"
//   "vision:cut"     a few words, then the body ends without a done line
//   "vision:empty"   done at once with no text
//   "vision:stall"   nothing at all until the client gives up
//   anything else    "Изображений: <n>. Вопрос: «<the second line of the text (the
//                    user's question)>»." in a few pieces; a thinking piece first when think is true
// A model that is not a vision model answers a chat with images with HTTP 400, as Ollama does.
import { CORS, sendJson } from '../fake-openai/chat-script.mjs';

const TOGGLE_TEMPLATE = '{{ if .EnableThinking }}enable_thinking{{ end }}{{ .Prompt }}';

export const VISION_MODELS = {
  'vision-local-8b': { capabilities: ['completion', 'vision'], architecture: 'qwen25vl' },
  'vision-qwen35-9b': { capabilities: ['completion', 'vision', 'thinking'], architecture: 'qwen35', template: TOGGLE_TEMPLATE },
  // a cloud-backed model: Ollama names the host that really runs it
  'vision-remote-8b': { capabilities: ['completion', 'vision'], architecture: 'qwen25vl', remote: true },
  'vision-broken-8b': { broken: true },
};

const TEXT_CAPABILITIES = ['completion', 'tools'];

export function showAnswer(model) {
  const m = VISION_MODELS[model];
  if (!m) return { status: 200, body: { capabilities: TEXT_CAPABILITIES, model_info: { 'general.architecture': 'llama', 'llama.context_length': 32768 }, template: '' } };
  if (m.broken) return { status: 500, body: { error: 'model manifest is unreadable' } };
  const body = {
    capabilities: m.capabilities,
    model_info: { 'general.architecture': m.architecture, [`${m.architecture}.rope.context_length`]: 999, [`${m.architecture}.context_length`]: 16384 },
    template: m.template ?? '{{ .Prompt }}',
  };
  if (m.remote) Object.assign(body, { remote_host: 'https://models.example', remote_model: model });
  return { status: 200, body };
}

export const hasImages = (body) => (body.messages ?? []).some((m) => Array.isArray(m.images) && m.images.length > 0);

function lastUser(messages = []) {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i].role === 'user') return messages[i];
  return { content: '', images: [] };
}

export async function streamVision(res, body) {
  const model = VISION_MODELS[body.model];
  if (!model || model.broken) return sendJson(res, 400, { error: `${body.model} does not support images` }, CORS);
  const user = lastUser(body.messages);
  const text = String(user.content ?? '');
  const question = text.split('\n')[1] ?? '';
  res.writeHead(200, { 'content-type': 'application/x-ndjson', ...CORS });
  const line = (o) => res.write(`${JSON.stringify({ model: body.model, created_at: new Date().toISOString(), ...o })}\n`);
  const piece = (content) => line({ message: { role: 'assistant', content }, done: false });
  const done = (reason = 'stop') => {
    line({ message: { role: 'assistant', content: '' }, done: true, done_reason: reason, prompt_eval_count: 300, eval_count: 12, total_duration: 1e8 });
    res.end();
  };
  if (question.includes('vision:stall')) return;
  if (question.includes('vision:empty')) return done();
  if (question.includes('vision:long')) {
    for (let i = 0; i < 70; i++) piece('x'.repeat(1000));
    return done();
  }
  if (question.includes('vision:length')) {
    piece('На изображении');
    return done('length');
  }
  if (question.includes('vision:cut')) {
    piece('На изображении');
    return res.end();
  }
  if (body.think === true) line({ message: { role: 'assistant', content: '', thinking: 'Смотрю на изображение.' }, done: false });
  const count = (user.images ?? []).length;
  for (const p of [`Изображений: ${count}. `, 'Вопрос: ', `«${question.trim()}».`]) piece(p);
  done();
}
