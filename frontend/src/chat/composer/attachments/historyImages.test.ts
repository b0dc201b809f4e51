// Which older messages keep their images for the model, and which go as text with a note.
import { describe, expect, it } from "vitest";
import { ChatStore } from "../../session/chatStore";
import { modelHistory, type ChatMessage } from "../../session/history";
import { ChatSessionController, type Scheduler, type TurnInputs } from "../../session/sessionController";
import type { ModelClient, ModelMessage } from "../../../model/modelClient";

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const image = (id: string, previewUrl = PNG) => ({ id, name: id + ".png", kind: "image", previewUrl, size: 8, sizeLabel: "8 B", path: null, mimeType: "image/png", content: "" });
const direct = (routeKey: string) => ({ mode: "direct", modelId: "m", modelName: "M", routeKey });
const user = (id: string, text: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role: "user", content: text, timestamp: 0, ...extra });
const answer = (id: string): ChatMessage => ({ id, role: "assistant", content: "Ответ достаточной длины для истории.", timestamp: 0 });

const OTHER = "[Оригинальные изображения оставлены у прежнего получателя и не переданы этой модели. Для повторного анализа нужно новое подтверждение пользователя.]";
const BLIND = "[Изображения из этой прошлой реплики не переданы текущей модели. Не делай вид, что видишь их.]";
const LOST = "[Изображение из истории недоступно. Для визуальной проверки попроси прикрепить его заново.]";

const withImages = (text: string, n: number) => [{ type: "text", text }, ...Array.from({ length: n }, () => ({ type: "image_url", image_url: { url: PNG } }))];
const userContents = (messages: ModelMessage[]) => messages.filter((m) => m.role === "user").map((m) => m.content);

describe("older messages with images", () => {
  const route = { routeKey: "ollama:llava", vision: true };
  const cases: [string, ChatMessage[], typeof route, number, unknown[]][] = [
    ["sent to this route: images again", [user("u", "смотри", { attachments: [image("a")], visionContext: direct("ollama:llava") })], route, 0, [withImages("смотри", 1)]],
    ["the stored choice of older records is read too", [user("u", "смотри", { attachments: [image("a")], vision: direct("ollama:llava") })], route, 0, [withImages("смотри", 1)]],
    ["the model text is what goes, not the shown text", [user("u", "смотри", { apiContent: "Контекст файлов:\n\nсмотри", attachments: [image("a")], visionContext: direct("ollama:llava") })], route, 0, [withImages("Контекст файлов:\n\nсмотри", 1)]],
    ["sent to another route", [user("u", "смотри", { attachments: [image("a")], visionContext: direct("lmstudio:llava") })], route, 0, ["смотри\n\n" + OTHER]],
    ["never cleared for anyone", [user("u", "смотри", { attachments: [image("a")] })], route, 0, ["смотри\n\n" + OTHER]],
    ["the model cannot see", [user("u", "смотри", { attachments: [image("a")], visionContext: direct("ollama:llava") })], { ...route, vision: false }, 0, ["смотри\n\n" + BLIND]],
    ["described images: the description only", [user("u", "описание", { attachments: [image("a")], visionContext: { mode: "description", source: "user", modelId: "m", modelName: "M", imageIds: ["a"], text: "кот" } })], route, 0, ["описание"]],
    ["a broken image", [user("u", "смотри", { attachments: [image("a", "data:image/gif;base64,R0lG")], visionContext: direct("ollama:llava") })], route, 0, ["смотри\n\n" + LOST]],
    ["more than eight in one stored message does not throw", [user("u", "много", { attachments: Array.from({ length: 9 }, (_, i) => image("i" + i)), visionContext: direct("ollama:llava") })], route, 0, ["много\n\n" + LOST]],
    [
      "eight per request: the newest keep theirs, older ones get the note",
      [
        user("u1", "первое", { attachments: [image("a"), image("b"), image("c")], visionContext: direct("ollama:llava") }),
        answer("a1"),
        user("u2", "второе", { attachments: [image("d"), image("e")], visionContext: direct("ollama:llava") }),
      ],
      route,
      5,
      ["первое\n\n" + LOST, withImages("второе", 2)],
    ],
  ];
  it.each(cases)("%s", (_name, messages, current, reserved, expected) => {
    expect(userContents(modelHistory(messages, 100_000, current, reserved))).toEqual(expected);
  });

  it("images do not count against the character budget; the cut keeps the newest", () => {
    const messages = [user("u1", "x".repeat(50)), user("u2", "смотри", { attachments: [image("a")], visionContext: direct("ollama:llava") })];
    expect(userContents(modelHistory(messages, 10, route))).toEqual([withImages("смотри", 1)]);
  });
});

const sched: Scheduler = { frame: (fn) => fn(), timeout: (fn, ms) => setTimeout(fn, ms), clear: (t) => clearTimeout(t), now: () => 1000 };

function recordingClient() {
  const sent: ModelMessage[][] = [];
  const client = {
    async *chatStream(options: { messages: ModelMessage[] }) {
      sent.push(options.messages);
      yield "Ответ достаточной длины для истории.";
    },
  } as unknown as ModelClient;
  return { client, sent };
}

const turnFor = (client: ModelClient, provider: string, model: string, vision: boolean): TurnInputs => ({
  client,
  turn: { model, provider, supportsVision: vision },
  systemPrompts: [],
  historyCharBudget: 16_000,
});

describe("sends and retries with images in the chat", () => {
  const stored = (): ChatMessage[] => [
    user("u1", "что на картинке?", { attachments: [image("a")], visionContext: direct("ollama:llava") }),
    { id: "a1", role: "assistant", content: "Ошибка: boom", timestamp: 1, isError: true, errorMessage: "boom" },
  ];
  // a side-chat key lives in localStorage, so the stored chat is there at once
  const controllerWith = (messages: ChatMessage[]) => {
    const key = "velquin-desktop.side-chat.a." + Math.random().toString(36).slice(2);
    localStorage.setItem(key, JSON.stringify(messages));
    return new ChatSessionController(key, "c", new ChatStore(() => ({})), sched);
  };

  it.each([
    ["the same vision model gets the images again", "ollama", "llava", true, withImages("что на картинке?", 1)],
    ["another vision model gets the note", "lmstudio", "llava", true, "что на картинке?\n\n" + OTHER],
    ["a model that cannot see gets the note", "ollama", "llava", false, "что на картинке?\n\n" + BLIND],
  ])("retry: %s", async (_name, provider, model, vision, expected) => {
    const c = controllerWith(stored());
    const { client, sent } = recordingClient();
    expect(await c.retry("u1", turnFor(client, provider, model, vision))).toBe(true);
    expect(userContents(sent[0])).toEqual([expected]);
    // the stored record stays as it was
    expect(c.getState().messages[0]).toEqual(stored()[0]);
  });

  it("a new message stores its choice under visionContext and the next turn sends its images again", async () => {
    const c = controllerWith([]);
    const { client, sent } = recordingClient();
    const inputs = turnFor(client, "ollama", "llava", true);
    await c.send("смотри", inputs, { attachments: [image("a")], apiParts: withImages("смотри", 1) as ModelMessage["content"], vision: direct("ollama:llava") });
    expect(c.getState().messages[0]).toMatchObject({ visionContext: direct("ollama:llava") });
    expect(c.getState().messages[0].vision).toBeUndefined();
    await c.send("а теперь?", inputs);
    expect(userContents(sent[1])).toEqual([withImages("смотри", 1), "а теперь?"]);
  });
});
