// The service's refusals in the interface's language: codes it knows get our own words, others pass as written.
import { recogniseRefusal, type ServiceRefusal } from "./errors";
import type { MessageKey, Translate } from "./i18n";

export function translateServiceError(refusal: ServiceRefusal, t: Translate): string {
  const known = recogniseRefusal(refusal.code, refusal.params);
  if (!known) return refusal.detail;
  const key = `error.known.${known.kind}` as MessageKey;
  const parser = known.parser;
  const why = parser ? (parser.line === null ? parser.what : t("error.atLine", { line: parser.line, what: parser.what })) : "";
  return t(key, { why, name: known.name ?? "" });
}
