// A refused command's text, shown as the core gave it (never run through the translator).
export function ErrorNote({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <div className="error-text" role="alert" data-no-translate>
      {text}
    </div>
  );
}
