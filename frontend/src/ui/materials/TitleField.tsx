// The title field above a note or a board: left untranslated, since it is the user's own text.

export interface TitleFieldProps {
  className: string;
  label: string;
  value: string;
  onChange: (value: string) => void;
  /** A record just made takes the typing in its title. */
  autoFocus?: boolean;
  /** Enter ends the title: the caller moves on to what follows it. */
  onEnter?: () => void;
}

export function TitleField({ className, label, value, onChange, autoFocus, onEnter }: TitleFieldProps) {
  return (
    <input
      className={className}
      value={value}
      placeholder="Без названия"
      aria-label={label}
      data-no-translate
      autoFocus={autoFocus}
      onChange={(e) => onChange(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key !== "Enter" || e.nativeEvent.isComposing || !onEnter) return;
        e.preventDefault();
        onEnter();
      }}
    />
  );
}
