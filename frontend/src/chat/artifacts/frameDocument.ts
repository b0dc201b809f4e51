// The presentation frame's HTML document: a policy that runs only the one script carrying this
// frame's nonce and lets it reach nothing outside.

const NONCE = /^[A-Za-z0-9-]{16,80}$/;

export function checkNonce(nonce: string): string {
  if (!NONCE.test(nonce)) throw new Error("Invalid frame nonce");
  return nonce;
}

/** A fresh nonce: 32 hex digits. */
export function newNonce(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * Script text that ends only at its own closing tag: "</script" and "<!--" can occur in it only
 * inside strings, patterns and comments, where "\x3C" reads as "<". Applied twice it changes nothing.
 */
export function escapeScriptText(text: string): string {
  return text.replace(/<(?=!--|\/script)/gi, "\\x3C");
}

export function framePolicy(nonce: string): string {
  return [
    "default-src 'none'",
    `script-src 'nonce-${checkNonce(nonce)}'`,
    "style-src 'unsafe-inline'",
    "img-src data: blob:",
    "font-src data: blob:",
    "media-src data: blob:",
    "connect-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

export function frameHtml(script: string, nonce: string): string {
  const policy = framePolicy(nonce);
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    "<style>html,body{margin:0;padding:0;background:transparent}</style></head>" +
    `<body><script nonce="${nonce}">${escapeScriptText(script)}</script></body></html>`
  );
}
