// Interface language: which of French and English to show, and the remembered choice of the switch.

export type Locale = "fr" | "en";

export const LOCALE_STORAGE_KEY = "plyv.locale";

/** Reads a language tag such as "fr", "FR-ca" or " en " as one of ours; anything else is null. */
export function normaliseLocale(value: unknown): Locale | null {
  if (typeof value !== "string") return null;
  const tag = value.trim().toLowerCase();
  if (tag === "fr" || tag.startsWith("fr-") || tag.startsWith("fr_")) return "fr";
  if (tag === "en" || tag.startsWith("en-") || tag.startsWith("en_")) return "en";
  return null;
}

/**
 * The user's own switch wins over the browser's languages and the service's locale (the caller passes
 * whichever it has, browser first), so a French desktop user who picked English keeps English; without
 * any we fall back to English, the service's own default for the public site.
 */
export function chooseLocale(stored: unknown, configLocale: unknown): Locale {
  return normaliseLocale(stored) ?? normaliseLocale(configLocale) ?? "en";
}

/** The first of the browser's preferred languages that we have, or null when it prefers none of ours. */
export function browserLocale(languages: readonly string[] | undefined = globalThis.navigator?.languages): Locale | null {
  for (const tag of languages ?? []) {
    const found = normaliseLocale(tag);
    if (found) return found;
  }
  return null;
}

export function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null; // storage can be off in private windows
  }
}

export function storeLocale(locale: Locale): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    /* the choice then lasts only for this page */
  }
}
