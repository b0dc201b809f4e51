import { useEffect, useState } from "react";
import { useShell, useChatListPick } from "../context/AppContext";

const PLACEHOLDERS: Record<string, { title: string; text: string }> = {
  chat: { title: "Чат", text: "Чат с моделями и агентами пока не готов в этой сборке." },
};

export function ViewPlaceholder({ view }: { view: string }) {
  const { setActiveView } = useShell();
  const activeChatId = useChatListPick((v) => v.activeChatId);
  useEffect(() => {
    // new tabs and pages live in the chat's side panel
    if (view === "newtab" || view === "web") {
      setActiveView("chat");
      window.dispatchEvent(new CustomEvent("velquin:open-side-pane", { detail: { kind: view, params: {}, chatId: activeChatId } }));
    }
  }, [view, setActiveView, activeChatId]);
  const info = PLACEHOLDERS[view] ?? PLACEHOLDERS.chat;
  return (
    <div className="placeholder" data-testid={`placeholder-${view}`}>
      <h2>{info.title}</h2>
      <p>{info.text}</p>
    </div>
  );
}

interface SampleAgent {
  name: string;
  status: "running" | "idle" | "completed";
  steps: Array<{ name: string; state: "done" | "running" | "pending" }>;
}

const AGENTS: SampleAgent[] = [
  {
    name: "Code Review Agent",
    status: "running",
    steps: [
      { name: "Анализ репозитория", state: "done" },
      { name: "Поиск проблем", state: "done" },
      { name: "Генерация отчёта", state: "running" },
      { name: "Отправка результатов", state: "pending" },
    ],
  },
  { name: "Documentation Agent", status: "idle", steps: [] },
  {
    name: "Test Generator",
    status: "completed",
    steps: [
      { name: "Анализ кода", state: "done" },
      { name: "Генерация тестов", state: "done" },
      { name: "Валидация", state: "done" },
    ],
  },
];

export function AgentsView() {
  const [selected, setSelected] = useState<number | null>(0);
  const agent = selected == null ? null : AGENTS[selected];
  return (
    <div className="agents">
      <div className="agents-list">
        <h3>Агенты</h3>
        {AGENTS.map((a, i) => (
          <button key={a.name} className={i === selected ? "list-row active" : "list-row"} onClick={() => setSelected(i)}>
            <span>{a.name}</span>
            <span className={`status ${a.status}`}>{a.status}</span>
          </button>
        ))}
      </div>
      <div className="agents-detail">
        {agent ? (
          <>
            <h3>{agent.name}</h3>
            <button className="btn">{agent.status === "running" ? "Остановить" : "Запустить"}</button>
            {agent.steps.length ? (
              <>
                <h4>Шаги выполнения</h4>
                <ul>
                  {agent.steps.map((s) => (
                    <li key={s.name} className={`step-${s.state}`}>
                      {s.name}
                    </li>
                  ))}
                </ul>
              </>
            ) : (
              <p className="muted">Агент ожидает запуска</p>
            )}
          </>
        ) : (
          <p className="muted">Выберите агента</p>
        )}
      </div>
    </div>
  );
}
