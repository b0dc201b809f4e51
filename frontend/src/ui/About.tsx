import { useEffect, useState } from "react";
import { useNotices } from "../context/AppContext";
import { detectPlatform, platformName } from "../platform/environment";
import { AppIcon } from "../icons/icons";
import { APP_VERSION, BUILD_ID, BUILD_TIME } from "../boot/site";
import { openSitePage } from "./sitePage";
import { displayLocale } from "../i18n/translate";

function buildTime(): string | null {
  const when = new Date(BUILD_TIME);
  if (Number.isNaN(when.getTime())) return null;
  const text = new Intl.DateTimeFormat(displayLocale(), {
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  }).format(when);
  return displayLocale() === "ru-RU" ? text.replace(/\s+г\.,/, " г.,") : text;
}

export function About() {
  const { notify } = useNotices();
  const open = (path: string) => openSitePage(path, notify);
  const platform = platformName(detectPlatform());
  const [version] = useState(APP_VERSION);
  const when = buildTime();
  useEffect(() => {
    document.title = "Velquin Desktop";
  }, []);
  return (
    <div className="about" data-drag-region>
      <AppIcon size={64} />
      <h1>
        Velquin
        {platform ? (
          <>
            {" "}
            <em>for</em> {platform}
          </>
        ) : null}
      </h1>
      <div className="muted">
        Версия {version} ({BUILD_ID})
      </div>
      {when ? <div className="muted">{when}</div> : null}
      <div className="row">
        <button className="btn" onClick={() => open("/support")}>
          Справка
        </button>
        <button className="btn" onClick={() => open("/support#contact")}>
          Обратиться в поддержку
        </button>
      </div>
    </div>
  );
}
