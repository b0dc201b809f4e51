import { useState } from "react";

/** The design editor's page in a frame; its agent relay is not in this build. */
export function DesignEditor({ url }: { url: string }) {
  const [loaded, setLoaded] = useState(false);
  return (
    <div className="design-window">
      <iframe
        title="Velquin Design"
        src={url}
        allow="clipboard-read; clipboard-write; local-fonts; fullscreen"
        onLoad={() => setLoaded(true)}
      />
      {loaded ? null : <div className="design-overlay">Открываем файл…</div>}
    </div>
  );
}
