// The core's side of the service's own model requests, scripted: ModelOpen, ModelRead and ModelCancel
// as the native request service answers them, with a model whose answers a test writes. Other native
// methods go to `natives`.
export function scriptedNative({ model, natives = {} }) {
  const streams = new Map();
  const pending = new Map();
  const seen = { opens: [], cancels: [], natives: [] };
  const handler = (frame) => {
    const p = frame.payload ?? {};
    if (frame.method === 'ModelOpen') {
      const body = JSON.parse(p.body);
      seen.opens.push({ ...p, body });
      // A cancel ends a waiting open, as the core's stream table does.
      const cancelled = new Promise((resolve) => pending.set(p.id, resolve));
      const answered = Promise.resolve(model(body, seen.opens.length)).then((answer) => {
        if (!answer) return null;
        const text = JSON.stringify(answer.raw ?? chatCompletion(answer));
        const half = Math.ceil(text.length / 2);
        streams.set(p.id, [text.slice(0, half), text.slice(half)]);
        return { ok: true, result: { status: answer.status ?? 200, headers: { 'content-type': 'application/json' } } };
      });
      return Promise.race([answered, cancelled]).finally(() => pending.delete(p.id));
    }
    if (frame.method === 'ModelRead') {
      const pieces = streams.get(p.id);
      if (!pieces) return { ok: false, error: { code: 'native_stream_missing', noEffect: false } };
      if (pieces.length === 0) {
        streams.delete(p.id);
        return { ok: true, result: { done: true } };
      }
      return { ok: true, result: { done: false, data: Buffer.from(pieces.shift()).toString('base64') } };
    }
    if (frame.method === 'ModelCancel') {
      seen.cancels.push(p.id);
      pending.get(p.id)?.({ ok: false, error: { code: 'aborted', noEffect: false } });
      return { ok: true, result: { cancelled: true } };
    }
    seen.natives.push([frame.method, p]);
    const answer = natives[frame.method]?.(p);
    return answer ?? { ok: false, error: { code: 'native_tool_unavailable', noEffect: true } };
  };
  return { handler, seen };
}

// An answer of the model: text, and tool calls by name with their arguments.
export function chatCompletion({ content = '', calls = [], usage = { prompt_tokens: 100, completion_tokens: 20 } }) {
  const message = { role: 'assistant', content };
  if (calls.length) {
    message.tool_calls = calls.map(([name, args], i) => ({ id: `call_${i}`, type: 'function', function: { name, arguments: JSON.stringify(args) } }));
  }
  return { id: 'cmpl-1', choices: [{ index: 0, message, finish_reason: calls.length ? 'tool_calls' : 'stop' }], usage };
}

export const toolResult = (text, structuredContent) => ({ ok: true, result: { content: [{ type: 'text', text }], ...(structuredContent ? { structuredContent } : {}) } });
