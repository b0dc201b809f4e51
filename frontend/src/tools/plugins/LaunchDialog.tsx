// The launch questions: each shows exactly what will run, and nothing starts without a yes. They
// wait in a corner of the page, all at once, and block no view while the person decides.
import { useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import type { LaunchConsents } from "./launchConsents";
import type { LaunchConsent } from "./serverConfig";
import { strangerQuestionText, strangerQuestionTitle } from "./strangerServer";
import "./launchQuestions.css";
import { POPUP_LAYER } from "../../shell/modalLayer";

export const LAUNCH_ASKED_AGAIN =
  "Вы уже разрешали этот запуск. Теперь разрешения хранит само приложение, а не страница, поэтому подтвердите его ещё раз — один раз.";

export function launchQuestionTitle(consent: LaunchConsent): string {
  if (consent.stranger) return strangerQuestionTitle({ port: consent.stranger.port, program: null, user: null, listener: "", reason: "" });
  return consent.remote ? `Подключить сервер «${consent.name}»?` : `Запустить сервер «${consent.name}»?`;
}

// What the answer lets happen: a download is named only where the command fetches what it runs.
export function launchQuestionText(consent: LaunchConsent): string {
  if (consent.stranger) return strangerQuestionText(consent.name);
  if (consent.remote) return `Плагин «${consent.name}» подключится к серверу по этому адресу и будет передавать ему данные из чата.`;
  if (consent.downloads) return "На этом компьютере выполнится команда ниже: она скачает программу из интернета и запустит её с правами вашей учётной записи.";
  return "На этом компьютере выполнится команда ниже. Программа будет работать с правами вашей учётной записи.";
}

function LaunchQuestion({ consent, answer }: { consent: LaunchConsent; answer: (allowed: boolean) => void }) {
  const title = launchQuestionTitle(consent);
  return (
    <section className="launch-question" role="dialog" aria-label={title} data-testid={`launch-question-${consent.serverId}`}>
      <h3>{title}</h3>
      <p>{launchQuestionText(consent)}</p>
      <pre className="approval-command">{consent.command}</pre>
      {consent.workingFolder ? <div className="muted launch-kept">{consent.workingFolder}</div> : null}
      {consent.askedAgain ? <p className="muted">{LAUNCH_ASKED_AGAIN}</p> : null}
      <div className="dialog-buttons">
        <button className="btn small" onClick={() => answer(false)}>
          Отклонить
        </button>
        <button className="btn small primary" onClick={() => answer(true)}>
          {consent.stranger ? "Доверять" : consent.remote ? "Подключить" : "Запустить"}
        </button>
      </div>
    </section>
  );
}

export function LaunchDialog({ consents }: { consents: LaunchConsents }) {
  const pending = useSyncExternalStore(
    (fn) => consents.subscribe(fn),
    () => consents.pending,
  );
  if (pending.length === 0) return null;
  return (
    <div className="launch-questions" role="region" aria-label="Запуск серверов" {...POPUP_LAYER}>
      {pending.map((consent) => (
        <LaunchQuestion key={consent.serverId + "\n" + consent.launch} consent={consent} answer={(allowed) => consents.answer(allowed, consent)} />
      ))}
      <div className="muted launch-kept">Ответ запомнится, пока команда сервера не изменится.</div>
    </div>
  );
}

// The questions live on a root of their own, so that whoever starts a server can ask from anywhere in the page.
export function mountLaunchDialog(consents: LaunchConsents): void {
  if (typeof document === "undefined" || document.getElementById("velquin-launch-dialog")) return;
  const host = document.createElement("div");
  host.id = "velquin-launch-dialog";
  document.body.appendChild(host);
  createRoot(host).render(<LaunchDialog consents={consents} />);
}
