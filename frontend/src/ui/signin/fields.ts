// Input rules of the sign-in and registration forms.

export const CODE_LENGTH = 6;

/** What a code field keeps of typed or pasted text: its digits, at most six. */
export const codeDigits = (text: string): string => text.replace(/\D/g, "").slice(0, CODE_LENGTH);

export const codeComplete = (code: string): boolean => /^\d{6}$/.test(code);

export const isBlank = (text: string): boolean => text.trim() === "";

/** The registration form takes only addresses of the form a@b.c without blanks. */
export const isRegistrationEmail = (text: string): boolean => /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim());

/** The account's user name: from the login, else the e-mail's local part. */
export function deriveUsername(login: string, email: string): string {
  const source = login.trim() ? login.trim() : email.trim().split("@")[0] ?? "";
  return source
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^[-_]+|[-_]+$/g, "");
}

export interface DetailsForm {
  name: string;
  username: string;
  password: string;
  termsAccepted: boolean;
}

export const detailsComplete = (f: DetailsForm): boolean =>
  f.name.trim().length >= 2 && f.username.length >= 3 && f.password.length >= 8;

export const detailsReady = (f: DetailsForm): boolean => detailsComplete(f) && f.termsAccepted;

/** Why the details cannot be sent yet, or null. */
export function detailsError(f: DetailsForm): string | null {
  if (!detailsComplete(f)) return "Заполните имя, логин и пароль от 8 символов.";
  if (!f.termsAccepted) return "Примите пользовательское соглашение.";
  return null;
}
