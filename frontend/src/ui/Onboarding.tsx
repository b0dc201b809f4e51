import { useAuth } from "../context/AppContext";
import { detectPlatform, platformName } from "../platform/environment";
import { AppIcon } from "../icons/icons";
import { SignIn } from "./signin/SignIn";
import { SignUp } from "./signin/SignUp";
import { lazyView } from "./lazyView";

// the first setup brings the chat's settings with it, which the welcome screen does without
const SetupWizard = lazyView("setup", () => import("./setup/SetupWizard").then((m) => m.SetupWizard));

export function Welcome() {
  const { setStep } = useAuth();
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

/** The screen of an onboarding step other than the welcome screen. */
export function OnboardingStep({ step }: { step: "signin" | "signup" | "setup" }) {
  if (step === "signin") return <SignIn />;
  if (step === "signup") return <SignUp />;
  return <SetupWizard />;
}
