// The title field above a note or a board: left untranslated, since it is the user's own text.

export function TitleField({ className, label, value, onChange }: { className: string; label: string; value: string; onChange: (value: string) => void }) {
  return (
    <input
      className={className}
      value={value}
      placeholder="Без названия"
      aria-label={label}
      data-no-translate
      onChange={(e) => onChange(e.currentTarget.value)}
    />
  );
}
