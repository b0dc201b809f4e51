import { useApp } from "../context/AppContext";
import { detectPlatform, platformName } from "../platform/environment";
import { AppIcon } from "./icons";

export function Welcome() {
  const { setStep } = useApp();
  const platform = platformName(detectPlatform());
  return (
    <div className="welcome">
      <AppIcon size={72} />
      <h1 className="welcome-title">
        {platform ? (
          <>
            Velquin <em>для</em> {platform}
          </>
        ) : (
          "Velquin Desktop"
        )}
      </h1>
      <p className="welcome-lead">Самый быстрый способ работать с ИИ локально</p>
      <button className="btn primary big" onClick={() => setStep("signin")}>
        Начать
      </button>
    </div>
  );
}

/** Sign-in, registration and the first-setup wizard are not in this build yet. */
export function StepPlaceholder({ step }: { step: "signin" | "signup" | "setup" }) {
  const { setStep, completeSetup } = useApp();
  const setup = step === "setup";
  return (
    <div className="welcome">
      <AppIcon size={56} />
      <h2>{setup ? "Первая настройка" : "Вход в Velquin ID"}</h2>
      <p className="welcome-lead">
        {setup ? "Мастер первой настройки пока не готов в этой сборке." : "Вход и регистрация пока не готовы в этой сборке."}
      </p>
      {setup ? (
        <button className="btn primary" onClick={completeSetup}>
          Продолжить
        </button>
      ) : (
        <button className="btn" onClick={() => setStep("welcome")}>
          Назад
        </button>
      )}
    </div>
  );
}
