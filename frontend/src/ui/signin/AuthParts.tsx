import type { ReactNode } from "react";
import { member, memberByName, type MemberName } from "../../bridge/bridge";
import { AppIcon } from "../../icons/icons";
import { DESKTOP_ONLY } from "./authResult";
import { codeComplete, codeDigits } from "./fields";

export function AuthCard({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="auth">
      <div className="auth-card">
        <AppIcon size={48} />
        <h1 className="auth-title">{title}</h1>
        {children}
      </div>
    </div>
  );
}

/** A link to the maker's site, opened in the user's browser when the application can. */
export function SiteLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      onClick={(e) => {
        const open = member("openExternal");
        if (!open) return;
        e.preventDefault();
        Promise.resolve(open(href)).catch(() => window.open(href, "_blank", "noopener"));
      }}
    >
      {children}
    </a>
  );
}

export function CodeField({
  label,
  value,
  disabled,
  onChange,
  onComplete,
}: {
  label: string;
  value: string;
  disabled: boolean;
  onChange(code: string): void;
  onComplete(): void;
}) {
  return (
    <label className="field">
      <span>{label}</span>
      <input
        className="code-input"
        inputMode="numeric"
        autoComplete="one-time-code"
        value={value}
        disabled={disabled}
        autoFocus
        onChange={(e) => onChange(codeDigits(e.target.value))}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing && codeComplete(value)) {
            e.preventDefault();
            onComplete();
          }
        }}
      />
    </label>
  );
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p className="error-text" role="alert">
      {text}
    </p>
  ) : null;
}

export function TextLink({ onClick, disabled, children }: { onClick(): void; disabled?: boolean; children: ReactNode }) {
  return (
    <button type="button" className="link-btn" disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

/** Calls a sign-in member of the bridge; outside the application there is none. */
export async function callAuth(name: MemberName, ...args: unknown[]): Promise<unknown> {
  const fn = memberByName(name);
  if (!fn) throw new Error(DESKTOP_ONLY);
  return fn(...args);
}

/** The step after a code was mailed: the code, its confirmation, a new code or another address. */
export function EmailCodeStep(props: {
  hint: string | null;
  code: string;
  busy: string | null;
  error: string | null;
  onCode(code: string): void;
  onConfirm(): void;
  onResend(): void;
  onOtherEmail(): void;
}) {
  const disabled = props.busy !== null;
  return (
    <>
      {props.hint ? <p className="auth-hint">{props.hint}</p> : null}
      <CodeField
        label="Код из письма"
        value={props.code}
        disabled={disabled}
        onChange={props.onCode}
        onComplete={() => !disabled && props.onConfirm()}
      />
      <button
        type="button"
        className="btn primary auth-wide"
        disabled={disabled || !codeComplete(props.code)}
        onClick={props.onConfirm}
      >
        {props.busy === "confirm" ? "Проверяем код" : "Подтвердить"}
      </button>
      <ErrorLine text={props.error} />
      <div className="auth-links">
        <TextLink disabled={disabled} onClick={props.onResend}>
          {props.busy === "send" ? "Отправляем код" : "Отправить ещё раз"}
        </TextLink>
        <TextLink disabled={disabled} onClick={props.onOtherEmail}>
          Другая почта
        </TextLink>
      </div>
    </>
  );
}
