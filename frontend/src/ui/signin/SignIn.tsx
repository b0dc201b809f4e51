import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { useAuth, useSettings, useNotices } from "../../context/AppContext";
import { parseAuthError } from "../../context/appState";
import { AuthCard, CodeField, EmailCodeStep, ErrorLine, SiteLink, TextLink, callAuth } from "./AuthParts";
import { codeSentHint, needsSecondFactor, readFailure, signInFromResult, toastFor } from "./authResult";
import { codeComplete, isBlank } from "./fields";
import { LEGAL_DOCUMENTS, legalUrl } from "./legal";

type Stage = "email" | "code" | "mfa";
type Busy = null | "velquin" | "yandex" | "send" | "confirm";

const TITLES: Record<Stage, string> = { email: "Вход", code: "Проверьте почту", mfa: "Подтверждение входа" };
const PROVIDERS = [
  { id: "velquin", label: "Продолжить с Velquin ID", waiting: "Открываем Velquin ID" },
  { id: "yandex", label: "Продолжить с Yandex ID", waiting: "Открываем Yandex ID" },
] as const;

export function SignIn() {
  const app = { ...useAuth(), ...useSettings(), ...useNotices() };
  const [stage, setStage] = useState<Stage>("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [mfaCode, setMfaCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  // a browser sign-in the user cancelled on screen is not signed in when it finishes later
  const attempt = useRef(0);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const disabled = busy !== null;
  const trimmed = email.trim();

  const finish = (result: unknown, defaultProvider: string) => {
    try {
      const { user, session } = signInFromResult(result, defaultProvider);
      app.signIn(user, session);
    } catch (e) {
      setError(errorText(e));
    }
  };

  // only the latest action clears the busy mark: a cancelled browser sign-in may end much later
  const action = useRef(0);
  const run = async (kind: Busy, body: () => Promise<void>) => {
    const mine = ++action.current;
    setBusy(kind);
    setError(null);
    try {
      await body();
    } finally {
      if (mounted.current && mine === action.current) setBusy(null);
    }
  };

  const browserSignIn = (provider: "velquin" | "yandex") =>
    run(provider, async () => {
      const mine = ++attempt.current;
      try {
        const result = await callAuth("startOAuth", { provider, loginHint: isBlank(email) ? null : email });
        if (mine === attempt.current && mounted.current) finish(result, provider);
      } catch (e) {
        if (mine !== attempt.current || !mounted.current) return;
        const raw = parseAuthError(errorText(e));
        if (raw.code === "cancelled") return;
        setError(readFailure(e, "Не удалось выполнить вход").message);
        const toast = toastFor(raw.code, raw.message);
        app.notify(toast.title, toast.description, toast.tone);
      }
    });

  const cancelBrowser = () => {
    attempt.current += 1;
    action.current += 1;
    setBusy(null);
    // the attempt is dropped on this side already: a core that cannot cancel it has nothing to tell
    void callAuth("cancelOAuth").catch(() => undefined);
  };

  const sendCode = () =>
    run("send", async () => {
      try {
        const answer = await callAuth("startEmailAuth", { email: trimmed });
        if (!mounted.current) return;
        const h = codeSentHint(answer, trimmed);
        setHint(app.t(h.text, h.values));
        setStage("code");
      } catch (e) {
        setError(readFailure(e, "Не удалось отправить код").message);
      }
    });

  const confirm = (withMfa: boolean) =>
    run("confirm", async () => {
      try {
        const answer = await callAuth("confirmEmailAuth", {
          email: trimmed,
          code,
          mfaCode: withMfa ? mfaCode : null,
        });
        if (!mounted.current) return;
        if (needsSecondFactor(answer)) {
          setStage("mfa");
          setMfaCode("");
          return;
        }
        finish(answer, "email");
      } catch (e) {
        setError(readFailure(e, "Не удалось подтвердить код").message);
      }
    });

  const otherEmail = () => {
    setStage("email");
    setCode("");
    setMfaCode("");
    setError(null);
    setHint(null);
  };

  const oauthWaiting = busy === "velquin" || busy === "yandex";

  return (
    <AuthCard title={TITLES[stage]}>
      {stage === "email" ? (
        <>
          <div className="auth-providers">
            {PROVIDERS.map((p) => (
              <button
                key={p.id}
                type="button"
                className="btn big auth-wide"
                disabled={disabled}
                onClick={() => void browserSignIn(p.id)}
              >
                {busy === p.id ? p.waiting : p.label}
              </button>
            ))}
          </div>
          {oauthWaiting ? (
            <div className="auth-wait" role="status">
              <p>Подтвердите вход в браузере. Если он спросит, открыть ли Velquin Desktop, нажмите «Открыть».</p>
              <button type="button" className="btn small" onClick={cancelBrowser}>
                Отменить
              </button>
            </div>
          ) : null}
          <div className="auth-or">или</div>
          <form
            className="auth-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (!disabled && !isBlank(email)) void sendCode();
            }}
          >
            <input
              className="text-input"
              type="email"
              autoComplete="email"
              placeholder="Введите почту"
              aria-label="Введите почту"
              value={email}
              disabled={disabled}
              onChange={(e) => setEmail(e.target.value)}
            />
            <button type="submit" className="btn primary auth-wide" disabled={disabled || isBlank(email)}>
              {busy === "send" ? "Отправляем код" : "Продолжить с почтой"}
            </button>
          </form>
          <ErrorLine text={error} />
          <p className="auth-note">
            Информация об обработке данных — в{" "}
            <SiteLink href={legalUrl(LEGAL_DOCUMENTS.privacy)}>политике конфиденциальности</SiteLink>.
          </p>
          <p className="auth-switch">
            Нет аккаунта?{" "}
            <TextLink disabled={disabled} onClick={() => app.setStep("signup")}>
              Создать Velquin ID
            </TextLink>
          </p>
        </>
      ) : null}

      {stage === "code" ? (
        <EmailCodeStep
          hint={hint}
          code={code}
          busy={busy}
          error={error}
          onCode={setCode}
          onConfirm={() => void confirm(false)}
          onResend={() => void sendCode()}
          onOtherEmail={otherEmail}
        />
      ) : null}

      {stage === "mfa" ? (
        <>
          <p className="auth-hint">Введите код из приложения-аутентификатора.</p>
          <CodeField
            label="Код двухфакторной проверки"
            value={mfaCode}
            disabled={disabled}
            onChange={setMfaCode}
            onComplete={() => !disabled && void confirm(true)}
          />
          <button
            type="button"
            className="btn primary auth-wide"
            disabled={disabled || !codeComplete(mfaCode)}
            onClick={() => void confirm(true)}
          >
            {busy === "confirm" ? "Проверяем код" : "Подтвердить"}
          </button>
          <ErrorLine text={error} />
          <div className="auth-links">
            <TextLink disabled={disabled} onClick={otherEmail}>
              Другая почта
            </TextLink>
          </div>
        </>
      ) : null}
    </AuthCard>
  );
}
