// Turns the events of a Responses stream into chat-completions chunks, so one round reader
// serves both dialects.
import { protocolError } from "./errors";
import type { Packet } from "./streamReader";

const bad = (what: string) => protocolError("invalid_stream", "Нарушен протокол потока Responses.", { dialectNote: what });
const obj = (v: unknown): Record<string, unknown> | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const str = (v: unknown) => (typeof v === "string" ? v : "");

interface Call {
  slot: number;
  callId: string;
  name: string;
  args: string;
}

export class ResponsesAdapter {
  private responseId: string | null = null;
  private text = "";
  private calls = new Map<number, Call>();
  private done = false;

  feed(event: Packet): Packet[] {
    const type = str(event.type);
    if (this.done) throw protocolError("invalid_stream", "Получены данные после завершения ответа.");
    switch (type) {
      case "response.created":
      case "response.in_progress": {
        this.fixId(obj(event.response)?.id);
        return [];
      }
      case "response.output_text.delta":
        this.text += str(event.delta);
        return [chunk({ content: str(event.delta) })];
      case "response.reasoning_summary_text.delta":
      case "response.reasoning_text.delta":
        return [chunk({ reasoning_content: str(event.delta) })];
      case "response.output_item.added":
      case "response.output_item.done":
        return this.item(event);
      case "response.function_call_arguments.delta": {
        const call = this.calls.get(Number(event.output_index));
        if (!call) throw bad("arguments_without_call");
        call.args += str(event.delta);
        return [chunk({ tool_calls: [{ index: call.slot, function: { arguments: str(event.delta) } }] })];
      }
      case "response.function_call_arguments.done":
      case "response.output_text.done":
      case "response.content_part.added":
      case "response.content_part.done":
      case "response.reasoning_summary_part.added":
      case "response.reasoning_summary_part.done":
      case "response.reasoning_summary_text.done":
      case "response.reasoning_text.done":
        return [];
      case "response.completed":
        return this.completed(obj(event.response) ?? {});
      case "response.incomplete": {
        const response = obj(event.response) ?? {};
        this.fixId(response.id);
        if (str(obj(response.incomplete_details)?.reason) !== "max_output_tokens") throw bad("incomplete_reason");
        this.done = true;
        return [chunk({}, "length")];
      }
      case "error":
        return [{ error: obj(event.error) ?? { message: str(event.message), code: event.code } }];
      case "response.failed": {
        const response = obj(event.response) ?? {};
        return [{ error: obj(response.error) ?? { message: "response.failed" } }];
      }
      default:
        return [];
    }
  }

  private fixId(id: unknown) {
    if (typeof id !== "string" || !id) return;
    if (this.responseId && this.responseId !== id) throw bad("response_id_changed");
    this.responseId = id;
  }

  private item(event: Packet): Packet[] {
    const item = obj(event.item);
    if (!item || item.type !== "function_call") return [];
    const index = Number(event.output_index);
    if (!Number.isInteger(index) || index < 0 || index > 63) throw bad("bad_output_index");
    const callId = str(item.call_id);
    const name = str(item.name);
    const known = this.calls.get(index);
    if (known) {
      if ((callId && callId !== known.callId) || (name && name !== known.name)) throw bad("call_changed");
      return [];
    }
    if (this.calls.size >= 16) throw bad("too_many_calls");
    const call: Call = { slot: this.calls.size, callId, name, args: "" };
    this.calls.set(index, call);
    const args = str(item.arguments);
    const out = [chunk({ tool_calls: [{ index: call.slot, id: callId, type: "function", function: { name, arguments: "" } }] })];
    if (event.type === "response.output_item.done" && args) {
      call.args = args;
      out.push(chunk({ tool_calls: [{ index: call.slot, function: { arguments: args } }] }));
    }
    return out;
  }

  private completed(response: Record<string, unknown>): Packet[] {
    this.fixId(response.id);
    if (response.status != null && response.status !== "completed") throw bad("bad_status");
    const out: Packet[] = [];
    let finalText = "";
    const output = Array.isArray(response.output) ? response.output : [];
    output.forEach((raw, index) => {
      const item = obj(raw);
      if (!item) return;
      if (item.type === "message" && Array.isArray(item.content)) {
        for (const part of item.content) if (obj(part)?.type === "output_text") finalText += str(obj(part)?.text);
      }
      if (item.type === "function_call") {
        let call = this.calls.get(index);
        if (!call) {
          out.push(...this.item({ type: "response.output_item.added", output_index: index, item: { ...item, arguments: "" } }));
          call = this.calls.get(index)!;
        }
        const full = str(item.arguments);
        if (!full.startsWith(call.args)) throw bad("arguments_mismatch");
        const tail = full.slice(call.args.length);
        call.args = full;
        if (tail) out.push(chunk({ tool_calls: [{ index: call.slot, function: { arguments: tail } }] }));
      }
    });
    if (finalText) {
      if (!finalText.startsWith(this.text)) throw bad("text_mismatch");
      const tail = finalText.slice(this.text.length);
      if (tail) out.push(chunk({ content: tail }));
    }
    this.done = true;
    out.push(chunk({}, this.calls.size ? "tool_calls" : "stop"));
    const usage = obj(response.usage);
    if (usage) out.push({ choices: [], usage });
    return out;
  }
}

function chunk(delta: Record<string, unknown>, finish?: string): Packet {
  return { choices: [{ index: 0, delta, ...(finish ? { finish_reason: finish } : {}) }] };
}
