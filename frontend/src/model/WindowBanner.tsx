// The composer's banner over a window too small for the chat, or tools left out of it.
import { useState } from "react";
import { increaseLabel, type Banner } from "./limits";

/** A banner that does not block can be put away until what it says changes. */
export function WindowBanner({ banner, onIncrease }: { banner: Banner | null; onIncrease: (() => void) | null }) {
  const [dismissed, setDismissed] = useState<string | null>(null);
  if (!banner) return null;
  const said = JSON.stringify([banner.title, banner.details]);
  if (banner.level !== "block" && dismissed === said) return null;
  return (
    <div className={`chat-guard ${banner.level === "block" ? "block" : "warn"}`} role="status" data-testid="window-banner" data-level={banner.level} title={banner.tooltip.join("\n")}>
      <strong>
        {banner.title.map((piece, i) => (
          <span key={i}>{piece}</span>
        ))}
      </strong>
      {banner.details.length ? <span className="chat-guard-details"> · {banner.details.join(" · ")}</span> : null}
      {banner.increaseTo && onIncrease ? (
        <button className="btn small" data-testid="window-increase" onClick={onIncrease}>
          {increaseLabel(banner.increaseTo)}
        </button>
      ) : null}
      {banner.level !== "block" ? (
        <button className="icon-btn" aria-label="Скрыть" data-testid="window-banner-dismiss" onClick={() => setDismissed(said)}>
          ×
        </button>
      ) : null}
    </div>
  );
}
