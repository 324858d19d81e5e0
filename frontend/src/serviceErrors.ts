// The service's refusals in the interface's language: known texts get our own words, others pass as written.
import { recogniseError } from "./errors";
import type { MessageKey, Translate } from "./i18n";

export function translateServiceError(detail: string, t: Translate): string {
  const known = recogniseError(detail);
  if (!known) return detail;
  const key = `error.known.${known.kind}` as MessageKey;
  const parser = known.parser;
  const why = parser ? (parser.line === null ? parser.what : t("error.atLine", { line: parser.line, what: parser.what })) : "";
  return t(key, { why, name: known.name ?? "" });
}
