export function AppIcon({ size = 32 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" className="app-icon">
      <defs>
        <linearGradient id="vq-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" style={{ stopColor: "var(--brand-a)" }} />
          <stop offset="1" style={{ stopColor: "var(--brand-b)" }} />
        </linearGradient>
      </defs>
      <rect x="4" y="4" width="56" height="56" rx="16" fill="url(#vq-g)" />
      <path d="M20 22 L32 44 L44 22" fill="none" style={{ stroke: "var(--brand-ink)" }} strokeWidth="6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

// The interface's symbols, drawn as paths: emoji lie in code points no ordinary Linux font covers,
// and a machine without an emoji font shows them as empty boxes.
const PATHS: Record<string, string> = {
  quorvanta: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18Zm0 4a5 5 0 1 1 0 10 5 5 0 0 1 0-10Z",
  worker: "M4 7h16v12H4zM9 7V5h6v2",
  notes: "M6 3h9l4 4v14H6zM14 3v5h5",
  draw: "M4 20l4-1 11-11-3-3L5 16zM14 6l3 3",
  design: "M12 3l9 9-9 9-9-9z",
  inbox: "M3 13l3-8h12l3 8v6H3zM3 13h5l1 2h6l1-2h5",
  plugins: "M9 3v4M15 3v4M6 7h12v5a6 6 0 0 1-12 0zM12 18v3",
  models: "M12 3l8 4.5v9L12 21l-8-4.5v-9zM12 12l8-4.5M12 12v9M12 12L4 7.5",
  bell: "M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20h4",
  back: "M15 5l-7 7 7 7",
  forward: "M9 5l7 7-7 7",
  sidebar: "M4 5h16v14H4zM9 5v14",
  plus: "M12 5v14M5 12h14",
  // a page with a plus: what the project knows, added to; not the row's other plus, a new chat
  "add-facts": "M6 3h9l4 4v14H6zM14 3v5h5M12 11v6M9 14h6",
  search: "M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zM20 20l-4-4",
  more: "M6 12h.01M12 12h.01M18 12h.01",
  folder: "M3 6h6l2 2h10v11H3z",
  chevron: "M9 6l6 6-6 6",
  pin: "M9 4h6l-1 6 3 3H7l3-3zM12 13v7",
  gear: "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM12 2v3M12 19v3M2 12h3M19 12h3",
  mic: "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7",
  "thumb-up": "M7 11H4v9h3zM7 11l3.5-7.5A2 2 0 0 1 13 5.5V9h5.2a2 2 0 0 1 2 2.3l-1.1 7A2 2 0 0 1 17.1 20H7",
  "thumb-down": "M7 13H4V4h3zM7 13l3.5 7.5A2 2 0 0 0 13 18.5V15h5.2a2 2 0 0 0 2-2.3l-1.1-7A2 2 0 0 0 17.1 4H7",
  board: "M4 4h16v16H4zM8 9h3v3H8zM13 13h3v3h-3zM11 10.5l2 4",
};

export function Icon({ name, size = 18 }: { name: string; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="icon">
      <path d={PATHS[name] ?? PATHS.more} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
