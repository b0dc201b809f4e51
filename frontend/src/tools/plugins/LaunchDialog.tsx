// Shows the exact command of a plugin server before it is started, and nothing starts without a yes.
import { useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import type { LaunchConsents } from "./launchConsents";

export function LaunchDialog({ consents }: { consents: LaunchConsents }) {
  const consent = useSyncExternalStore(
    (fn) => consents.subscribe(fn),
    () => consents.current,
  );
  if (!consent) return null;
  return (
    <div className="dialog-backdrop">
      <div className="dialog approval" role="dialog" aria-modal="true" aria-label="Запустить сервер плагина?">
        <h3>{consent.remote ? "Подключить сервер плагина?" : "Запустить сервер плагина?"}</h3>
        <p>
          {consent.remote
            ? `Плагин «${consent.name}» подключится к серверу по этому адресу и будет передавать ему данные из чата.`
            : `Плагин «${consent.name}» запустит на этом компьютере программу, которую скачает из интернета. Она будет работать с правами вашей учётной записи.`}
        </p>
        <pre className="approval-command">{consent.command}</pre>
        {consent.workingFolder ? <div className="muted">{consent.workingFolder}</div> : null}
        <div className="dialog-buttons">
          <button className="btn" onClick={() => consents.answer(false)}>
            Отклонить
          </button>
          <button className="btn primary" onClick={() => consents.answer(true)}>
            {consent.remote ? "Подключить" : "Запустить"}
          </button>
        </div>
      </div>
    </div>
  );
}

// The dialog lives on its own root, so that whoever starts a server can ask from anywhere in the page.
export function mountLaunchDialog(consents: LaunchConsents): void {
  if (typeof document === "undefined" || document.getElementById("velquin-launch-dialog")) return;
  const host = document.createElement("div");
  host.id = "velquin-launch-dialog";
  document.body.appendChild(host);
  createRoot(host).render(<LaunchDialog consents={consents} />);
}
