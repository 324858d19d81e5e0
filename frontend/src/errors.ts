// Turns every failed API call into one readable sentence: the service's "detail", never a raw body.

/** A refused or failed request, carrying the text to show. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export interface ErrorTexts {
  network: string;
  /** With {status}. */
  http: string;
  /** Puts a refusal the service wrote (in its own language) into the interface's words; absent: as written. */
  translate?: (detail: string) => string;
}

/** Messages of the service this interface knows, by their exact text or their fixed start. */
export type KnownError =
  | "notA3mf"
  | "badZip"
  | "tooLarge"
  | "tooLargeUnpacked"
  | "badName"
  | "busy"
  | "tooManyRequests"
  | "uploadExpired"
  | "jobExpired"
  | "noProfiles"
  | "rulesReadonly"
  | "ruleExists"
  | "ruleNotFound"
  | "sliced"
  | "malformedSettings"
  | "overrides"
  | "overridesNotMapping"
  | "slotMap"
  | "slotMapRange"
  | "notBambu";

const EXACT: Record<string, KnownError> = {
  "fichier .3mf attendu": "notA3mf",
  "fichier zip/.3mf invalide": "badZip",
  "fichier trop volumineux": "tooLarge",
  "archive .3mf trop volumineuse une fois décompressée": "tooLargeUnpacked",
  "nom de fichier invalide": "badName",
  "nom de fichier manquant": "badName",
  "serveur occupé — réessayez dans quelques instants": "busy",
  "trop de requêtes — réessayez dans une minute": "tooManyRequests",
  "upload expired: send the file again": "uploadExpired",
  "job expired or not found": "jobExpired",
  "output file was cleaned up": "jobExpired",
  "no profiles available": "noProfiles",
  "édition des règles désactivée (RULES_READONLY=true)": "rulesReadonly",
  "rule with that name already exists": "ruleExists",
  "rule not found": "ruleNotFound",
  "valeurs slot_map doivent etre 0-3": "slotMapRange",
  "advanced_overrides invalides: must be a mapping": "overridesNotMapping",
  "not a Bambu Lab project: the Bambu tab only retargets projects made for a Bambu Lab printer; convert this one for the U1":
    "notBambu",
};

/**
 * A parser's message as a person reads it: "line 3: …" with the last position it names, without the
 * parser's own jargon ("while parsing a flow sequence", "[json.exception.parse_error.101]").
 */
export function plainParserMessage(text: string): { line: number | null; what: string } {
  const positions = [...text.matchAll(/line (\d+)(?:, column (\d+))?/g)];
  const line = positions.length > 0 ? Number(positions[positions.length - 1]![1]) : null;
  let what = text
    .replace(/\[json\.exception\.[a-z_]+\.\d+\]\s*/g, "")
    .replace(/\s*\(?\s*(at )?line \d+(, column \d+)?\s*\)?/g, "")
    .replace(/^(parse error|syntax error)[^:]*:\s*/i, "")
    .replace(/^while (parsing|scanning) [^:]*:\s*/i, "")
    .replace(/^syntax error while parsing [a-z ]+ - /i, "")
    .trim();
  if (what === "") what = text.trim();
  return { line, what };
}

export interface KnownErrorMatch {
  kind: KnownError;
  /** The parser's own words for overrides and slot map refusals, made plain. */
  parser?: { line: number | null; what: string };
  name?: string;
}

/** Which known refusal a service text is, or null for a text only the service can explain. */
export function recogniseError(detail: string): KnownErrorMatch | null {
  const text = detail.trim();
  const exact = EXACT[text];
  if (exact) return { kind: exact };
  if (text.startsWith("entrée zip trop volumineuse")) return { kind: "tooLargeUnpacked" };
  if (text.startsWith("advanced_overrides invalides: ")) return { kind: "overrides", parser: plainParserMessage(text.slice(30)) };
  if (text.startsWith("slot_map invalide: ")) return { kind: "slotMap", parser: plainParserMessage(text.slice(19)) };
  const sliced = /^(.*) appears to be a sliced G-code 3MF with no model geometry/.exec(text);
  if (sliced) return { kind: "sliced", name: sliced[1]! };
  const malformed = /^(.*) has malformed project_settings\.config$/.exec(text);
  if (malformed) return { kind: "malformedSettings", name: malformed[1]! };
  const notZip = /^(.*) is not a valid zip$/.exec(text);
  if (notZip) return { kind: "badZip", name: notZip[1]! };
  return null;
}

const FORM_LOCATIONS = new Set(["body", "query", "path", "form", "header"]);

function describeValidationItem(item: unknown): string {
  if (item === null || typeof item !== "object") return textOf(item);
  const { msg, loc } = item as { msg?: unknown; loc?: unknown };
  const message = typeof msg === "string" ? msg : textOf(msg);
  let where = "";
  if (Array.isArray(loc)) {
    const parts = loc.filter((p, i) => !(i === 0 && typeof p === "string" && FORM_LOCATIONS.has(p)));
    where = parts.map((p) => String(p)).join(".");
  } else if (typeof loc === "string") {
    where = loc;
  }
  return where ? `${where}: ${message}` : message;
}

function textOf(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  try {
    return JSON.stringify(value);
  } catch {
    return "";
  }
}

/** The "detail" member of a refusal as text: a string as is, a validation list one line per item. */
export function describeDetail(detail: unknown): string {
  if (typeof detail === "string") return detail.trim();
  if (Array.isArray(detail)) {
    return detail
      .map(describeValidationItem)
      .filter((line) => line !== "")
      .join("\n");
  }
  return textOf(detail);
}

/**
 * Message for an HTTP answer that is not a success. The body is read as JSON {"detail": ...};
 * a body that is not such JSON (an HTML error page, a proxy's text) is not shown, because it may
 * hold a stack trace or markup: the status line stands in for it.
 */
export function formatHttpError(status: number, bodyText: string, texts: ErrorTexts): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(bodyText);
  } catch {
    parsed = undefined;
  }
  if (parsed !== null && typeof parsed === "object" && "detail" in parsed) {
    const text = describeDetail((parsed as { detail: unknown }).detail);
    if (text !== "") return texts.translate ? texts.translate(text) : text;
  }
  return texts.http.replace("{status}", String(status));
}

/** Message for any thrown value: our ApiError as is, a fetch or XHR failure as the network text. */
export function errorMessage(err: unknown, texts: ErrorTexts): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof TypeError) return texts.network; // what fetch throws when the server is unreachable
  if (err instanceof Error && err.message) return err.message;
  return texts.network;
}
