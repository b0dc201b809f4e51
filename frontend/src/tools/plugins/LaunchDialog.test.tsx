// The launch questions as the person sees them: what runs, a download named only where the command
// fetches one, every open question at once, and nothing modal over the page.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { LaunchDialog } from "./LaunchDialog";
import { LaunchConsents } from "./launchConsents";
import { launchConsent } from "./pluginConnections";

let root: Root | null = null;
let container: HTMLElement;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container?.remove();
});

function show(consents: LaunchConsents) {
  container = document.createElement("div");
  document.body.append(container);
  act(() => {
    root = createRoot(container);
    root.render(<LaunchDialog consents={consents} />);
  });
}

const local = launchConsent({ id: "own", name: "Мой сервер", transport: "stdio", command: "/usr/bin/node", args: ["/path/index.js"] });
const fetched = launchConsent({ id: "everything", name: "Everything", transport: "stdio", command: "npx", args: ["-y", "@modelcontextprotocol/server-everything"] });
const remote = launchConsent({ id: "kit-web", name: "Kit", transport: "http", url: "https://kit.example/mcp", origin: { plugin: "kit", server: "web", path: "/p" } });

describe("the launch questions", () => {
  it.each([
    [local, "Запустить сервер «Мой сервер»?", "На этом компьютере выполнится команда ниже. Программа будет работать с правами вашей учётной записи.", "/usr/bin/node /path/index.js"],
    [fetched, "Запустить сервер «Everything»?", "На этом компьютере выполнится команда ниже: она скачает программу из интернета и запустит её с правами вашей учётной записи.", "npx -y @modelcontextprotocol/server-everything"],
    [remote, "Подключить сервер «Kit»?", "Плагин «Kit» подключится к серверу по этому адресу и будет передавать ему данные из чата.", "https://kit.example/mcp"],
    [
      { serverId: "design", name: "Design", command: "node /tmp/x.js (пользователь eve)", workingFolder: null, launch: "7600:9", remote: true, stranger: { port: 7600 } },
      "Доверять серверу на порту 7600?",
      "Этот сервер запустило не приложение. Если это ваш сервер Design, приложение передаст ему токен доступа и подключит его инструменты. Если вы его не запускали, откажитесь и закройте программу ниже.",
      "node /tmp/x.js (пользователь eve)",
    ],
  ])("say what will run: %#", (consent, title, text, command) => {
    const consents = new LaunchConsents();
    void consents.ask(consent);
    show(consents);
    const question = container.querySelector('[role="dialog"]')!;
    expect(question.getAttribute("aria-label")).toBe(title);
    expect(question.querySelector("p")?.textContent).toBe(text);
    expect(question.querySelector("pre")?.textContent).toBe(command);
  });

  it("say why a command the page had kept a yes for is asked about once more", () => {
    const consents = new LaunchConsents();
    void consents.ask({ ...local, askedAgain: true });
    show(consents);
    expect(container.querySelector('[role="dialog"]')?.textContent).toContain("Теперь разрешения хранит само приложение");
  });

  it("are all shown at once beside the page, each answered on its own, one per server and launch", async () => {
    const consents = new LaunchConsents();
    const answers: Array<boolean | null> = [];
    for (const c of [local, fetched, local]) void consents.ask(c).then((a) => answers.push(a));
    show(consents);
    expect(container.querySelectorAll('[role="dialog"]')).toHaveLength(2);
    expect(container.querySelector('[aria-modal="true"]')).toBeNull();
    expect(container.querySelector(".dialog-backdrop")).toBeNull();
    const second = container.querySelectorAll('[role="dialog"]')[1];
    await act(async () => [...second.querySelectorAll("button")].find((b) => b.textContent === "Запустить")!.click());
    expect(answers).toEqual([true]);
    expect([...container.querySelectorAll('[role="dialog"]')].map((d) => d.getAttribute("aria-label"))).toEqual(["Запустить сервер «Мой сервер»?"]);
    await act(async () => [...container.querySelectorAll("button")].find((b) => b.textContent === "Отклонить")!.click());
    expect(answers).toEqual([true, false, false]);
    expect(container.querySelector('[role="dialog"]')).toBeNull();
  });

  it("close for an asker that went away, and stay for the others", async () => {
    const consents = new LaunchConsents();
    const turn = new AbortController();
    const fromTurn = consents.ask(fetched, turn.signal);
    const fromPage = consents.ask(fetched);
    turn.abort();
    expect(await fromTurn).toBeNull();
    expect(consents.pending).toHaveLength(1);
    consents.cancelAll();
    expect(await fromPage).toBeNull();
    expect(consents.pending).toEqual([]);
  });
});
