import { useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/bridge";
import { useAuth, useSettings } from "../../context/AppContext";
import { AuthCard, EmailCodeStep, ErrorLine, SiteLink, TextLink, callAuth } from "./AuthParts";
import { codeSentHint, readFailure, signInFromResult } from "./authResult";
import { deriveUsername, detailsError, detailsReady, isRegistrationEmail } from "./fields";
import { LEGAL_DOCUMENTS, buildLegalChoice, legalChoiceOutdated, legalUrl } from "./legal";

type Stage = "email" | "code" | "details";
type Busy = null | "send" | "confirm" | "create";

const TITLES: Record<Stage, string> = { email: "Создать Velquin ID", code: "Проверьте почту", details: "Профиль" };

const verificationToken = (answer: unknown): string => {
  const value = answer && typeof answer === "object" ? (answer as Record<string, unknown>).email_verification_token : null;
  return typeof value === "string" ? value : "";
};

export function SignUp() {
  const app = { ...useAuth(), ...useSettings() };
  const [stage, setStage] = useState<Stage>("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [token, setToken] = useState("");
  const [name, setName] = useState("");
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [termsAccepted, setTermsAccepted] = useState(false);
  const [profileConsent, setProfileConsent] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);

  const disabled = busy !== null;
  const trimmed = email.trim();
  const username = deriveUsername(login, email);
  const form = { name, username, password, termsAccepted };

  const run = async (kind: Busy, body: () => Promise<void>) => {
    setBusy(kind);
    setError(null);
    try {
      await body();
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const sendCode = () =>
    run("send", async () => {
      try {
        const answer = await callAuth("registerEmailStart", { email: trimmed });
        if (!mounted.current) return;
        const h = codeSentHint(answer, trimmed);
        setHint(app.t(h.text, h.values));
        setStage("code");
      } catch (e) {
        setError(readFailure(e, "Не удалось отправить код").message);
      }
    });

  const confirm = () =>
    run("confirm", async () => {
      try {
        const answer = await callAuth("registerEmailConfirm", { email: trimmed, code });
        if (!mounted.current) return;
        setToken(verificationToken(answer));
        setStage("details");
      } catch (e) {
        setError(readFailure(e, "Не удалось подтвердить код").message);
      }
    });

  const create = () => {
    const incomplete = detailsError(form);
    if (incomplete) return setError(incomplete);
    const legal = buildLegalChoice(profileConsent);
    if (typeof legal === "string") return setError(legal);
    const outdated = legalChoiceOutdated(legal);
    if (outdated) return setError(outdated);
    return run("create", async () => {
      try {
        const result = await callAuth("registerComplete", {
          email: trimmed,
          emailVerificationToken: token,
          name: name.trim(),
          username,
          password,
          legal,
        });
        if (!mounted.current) return;
        try {
          const { user, session } = signInFromResult(result, "email");
          app.signIn(user, session);
        } catch (e) {
          setError(errorText(e));
        }
      } catch (e) {
        setError(readFailure(e, "Не удалось создать аккаунт").message);
      }
    });
  };

  const otherEmail = () => {
    setStage("email");
    setCode("");
    setToken("");
    setError(null);
    setHint(null);
  };

  return (
    <AuthCard title={TITLES[stage]}>
      {stage === "email" ? (
        <form
          className="auth-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!disabled && isRegistrationEmail(email)) void sendCode();
          }}
        >
          <p className="auth-lead">Один аккаунт для Desktop, Design и командных сервисов Velquin.</p>
          <input
            className="text-input"
            type="email"
            autoComplete="email"
            placeholder="Рабочая почта"
            aria-label="Рабочая почта"
            value={email}
            disabled={disabled}
            onChange={(e) => setEmail(e.target.value)}
          />
          <button type="submit" className="btn primary auth-wide" disabled={disabled || !isRegistrationEmail(email)}>
            {busy === "send" ? "Отправляем код" : "Продолжить"}
          </button>
          <ErrorLine text={error} />
        </form>
      ) : null}

      {stage === "code" ? (
        <EmailCodeStep
          hint={hint}
          code={code}
          busy={busy}
          error={error}
          onCode={setCode}
          onConfirm={() => void confirm()}
          onResend={() => void sendCode()}
          onOtherEmail={otherEmail}
        />
      ) : null}

      {stage === "details" ? (
        <form
          className="auth-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!disabled) create();
          }}
        >
          <input
            className="text-input"
            placeholder="Имя"
            aria-label="Имя"
            autoComplete="name"
            value={name}
            disabled={disabled}
            onChange={(e) => setName(e.target.value)}
          />
          <input
            className="text-input"
            placeholder="Логин"
            aria-label="Логин"
            autoComplete="username"
            value={login}
            disabled={disabled}
            onChange={(e) => setLogin(e.target.value)}
          />
          {username ? (
            <p className="auth-hint" data-no-translate>
              {app.t("Ваш адрес в Velquin: @{name}", { name: username })}
            </p>
          ) : null}
          <div className="auth-password">
            <input
              className="text-input"
              type={showPassword ? "text" : "password"}
              placeholder="Пароль, от 8 символов"
              aria-label="Пароль, от 8 символов"
              autoComplete="new-password"
              value={password}
              disabled={disabled}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button type="button" className="btn small" disabled={disabled} onClick={() => setShowPassword((v) => !v)}>
              {showPassword ? "Скрыть" : "Показать"}
            </button>
          </div>
          <p className="auth-note">
            Email, имя и логин нужны для создания аккаунта. Дополнительные данные профиля — по отдельному добровольному
            согласию. <SiteLink href={legalUrl(LEGAL_DOCUMENTS.privacy)}>Обработка данных</SiteLink>
          </p>
          <label className="auth-check">
            <input
              type="checkbox"
              required
              checked={termsAccepted}
              disabled={disabled}
              onChange={(e) => setTermsAccepted(e.target.checked)}
            />
            <span>
              Я принимаю <SiteLink href={legalUrl(LEGAL_DOCUMENTS.terms)}>пользовательское соглашение</SiteLink>
              <small className="muted">{app.t("Редакция {version}", { version: LEGAL_DOCUMENTS.terms.version })}</small>
            </span>
          </label>
          <label className="auth-check">
            <input
              type="checkbox"
              checked={profileConsent}
              disabled={disabled}
              onChange={(e) => setProfileConsent(e.target.checked)}
            />
            <span>
              <SiteLink href={legalUrl(LEGAL_DOCUMENTS.consent)}>
                Добровольно разрешаю обработку дополнительных данных профиля.
              </SiteLink>{" "}
              Необязательно для регистрации.
              <small className="muted">{app.t("Редакция {version}", { version: LEGAL_DOCUMENTS.consent.version })}</small>
            </span>
          </label>
          <button
            type="submit"
            className="btn primary auth-wide"
            disabled={disabled || !detailsReady(form)}
          >
            {busy === "create" ? "Создаём аккаунт" : "Создать аккаунт"}
          </button>
          <ErrorLine text={error} />
        </form>
      ) : null}

      {stage !== "details" ? (
        <p className="auth-note">
          Почта используется для проверки адреса и создания аккаунта, а не для рекламной рассылки.{" "}
          <SiteLink href={legalUrl(LEGAL_DOCUMENTS.privacy)}>Обработка данных</SiteLink>
        </p>
      ) : null}
      <p className="auth-switch">
        Уже есть аккаунт?{" "}
        <TextLink disabled={disabled} onClick={() => app.setStep("signin")}>
          Войти
        </TextLink>
      </p>
    </AuthCard>
  );
}
