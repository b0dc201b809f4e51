// The legal documents shown at registration and the choice sent with it.
import { siteOrigin } from "../../boot/site";

export interface LegalDocument {
  page: string;
  version: string;
  hash: string;
  pdfHash: string;
}

// The SHA-256 of each document's text and PDF belongs here. These values are stand-ins of the
// right form, not digests of published texts: replace them when the documents ship with a release.
export const LEGAL_DOCUMENTS: Readonly<Record<"terms" | "consent" | "privacy", LegalDocument>> = {
  terms: {
    page: "/terms",
    version: "2026-10-10",
    hash: "5d0f7c6a3f4e2b8c1a9d7e6f5b4c3a2918d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3",
    pdfHash: "a3c1e5b7d9f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c4",
  },
  consent: {
    page: "/legal/consent",
    version: "2026-10-10",
    hash: "7e2d4c6b8a0f1e3d5c7b9a1f3e5d7c9b1a3f5e7d9c1b3a5f7e9d1c3b5a7f9e1d",
    pdfHash: "c4e6a8b0d2f4e6a8c0b2d4f6e8a0c2b4d6f8e0a2c4b6d8f0e2a4c6b8d0f2e4a6",
  },
  privacy: {
    page: "/privacy",
    version: "2026-10-10",
    hash: "9b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d",
    pdfHash: "e8a0c2d4f6b8e0a2c4d6f8b0e2a4c6d8f0b2e4a6c8d0f2b4e6a8c0d2f4b6e8a0",
  },
};

export const legalUrl = (doc: LegalDocument): string => siteOrigin() + doc.page;

export interface RegistrationLegalChoice {
  terms_accepted: true;
  terms_version: string;
  terms_hash: string;
  terms_pdf_hash: string;
  profile_consent: boolean;
  consent_version: string;
  consent_hash: string;
  consent_pdf_hash: string;
}

type Docs = typeof LEGAL_DOCUMENTS;

/** The choice of the two check boxes, or the text that stops the registration. */
export function buildLegalChoice(profileConsent: unknown, docs: Docs = LEGAL_DOCUMENTS): RegistrationLegalChoice | string {
  if (typeof profileConsent !== "boolean") return "Укажите выбор обработки дополнительных данных профиля.";
  return {
    terms_accepted: true,
    terms_version: docs.terms.version,
    terms_hash: docs.terms.hash,
    terms_pdf_hash: docs.terms.pdfHash,
    profile_consent: profileConsent,
    consent_version: docs.consent.version,
    consent_hash: docs.consent.hash,
    consent_pdf_hash: docs.consent.pdfHash,
  };
}

/** A choice made against other documents than the ones this build shows. */
export function legalChoiceOutdated(choice: RegistrationLegalChoice, docs: Docs = LEGAL_DOCUMENTS): string | null {
  const same =
    choice.terms_version === docs.terms.version &&
    choice.terms_hash === docs.terms.hash &&
    choice.terms_pdf_hash === docs.terms.pdfHash &&
    choice.consent_version === docs.consent.version &&
    choice.consent_hash === docs.consent.hash &&
    choice.consent_pdf_hash === docs.consent.pdfHash;
  return same ? null : "Редакция документов изменилась. Ознакомьтесь с текущими документами.";
}
