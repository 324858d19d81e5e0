// Turns every failed API call into one readable sentence: the service's "detail", never a raw body.

/** A refused or failed request, carrying the text to show and the service's code for it when it sent one. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly code?: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

/** A refusal as the service sends it: its text (in the language the page asked for), its stable code, its parameters. */
export interface ServiceRefusal {
  detail: string;
  code?: string;
  params: Record<string, unknown>;
}

export interface ErrorTexts {
  network: string;
  /** With {status}. */
  http: string;
  /** Puts a refusal the service wrote into the interface's words; absent: as written. */
  translate?: (refusal: ServiceRefusal) => string;
}

/** Refusals of the service this interface words itself, by code (data/messages.json lists every code). */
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

const BY_CODE: Record<string, KnownError> = {
  "not-a-3mf": "notA3mf",
  "upload-not-a-zip": "badZip",
  "not-a-zip": "badZip",
  "upload-too-large": "tooLarge",
  "request-body-too-large": "tooLarge",
  "archive-too-large-unpacked": "tooLargeUnpacked",
  "zip-entry-too-large": "tooLargeUnpacked",
  "filename-invalid": "badName",
  "filename-missing": "badName",
  "server-busy": "busy",
  "rate-limited": "tooManyRequests",
  "upload-expired": "uploadExpired",
  "job-not-found": "jobExpired",
  "output-gone": "jobExpired",
  "no-profiles": "noProfiles",
  "rules-readonly": "rulesReadonly",
  "rule-exists": "ruleExists",
  "rule-not-found": "ruleNotFound",
  "sliced-project": "sliced",
  "overrides-invalid": "overrides",
  "overrides-too-many-keys": "overrides",
  "overrides-not-finite": "overrides",
  "overrides-not-a-mapping": "overridesNotMapping",
  "slot-map-invalid": "slotMap",
  "slot-map-range": "slotMapRange",
  "not-a-bambu-project": "notBambu",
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

function param(params: Record<string, unknown>, name: string): string {
  const value = params[name];
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

/** Which known refusal a service's code is, with what its words need, or null for one only the service can explain. */
export function recogniseRefusal(code: string | undefined, params: Record<string, unknown> = {}): KnownErrorMatch | null {
  if (code === "malformed-settings") {
    // Only the settings document itself is worded here; another member keeps the service's text.
    return param(params, "member") === "project_settings.config" ? { kind: "malformedSettings", name: param(params, "file") } : null;
  }
  const kind = code ? BY_CODE[code] : undefined;
  if (!kind) return null;
  switch (code) {
    case "overrides-invalid":
    case "slot-map-invalid":
      return { kind, parser: plainParserMessage(param(params, "detail")) };
    case "overrides-too-many-keys":
      return { kind, parser: { line: null, what: `more than ${param(params, "max")} keys` } };
    case "overrides-not-finite":
      return { kind, parser: { line: null, what: `${param(params, "key")} is not a finite number` } };
    case "sliced-project":
    case "not-a-zip":
      return { kind, name: param(params, "file") };
    default:
      return { kind };
  }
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
  return readHttpError(status, bodyText, texts).message;
}

/** The message and the service's code of an HTTP answer that is not a success. */
export function readHttpError(status: number, bodyText: string, texts: ErrorTexts): ApiError {
  let parsed: unknown;
  try {
    parsed = JSON.parse(bodyText);
  } catch {
    parsed = undefined;
  }
  if (parsed !== null && typeof parsed === "object" && "detail" in parsed) {
    const body = parsed as { detail: unknown; code?: unknown; params?: unknown };
    const detail = describeDetail(body.detail);
    const code = typeof body.code === "string" ? body.code : undefined;
    const params = body.params !== null && typeof body.params === "object" ? (body.params as Record<string, unknown>) : {};
    if (detail !== "") return new ApiError(texts.translate ? texts.translate({ detail, code, params }) : detail, status, code);
  }
  return new ApiError(texts.http.replace("{status}", String(status)), status);
}

/** Message for any thrown value: our ApiError as is, a fetch or XHR failure as the network text. */
export function errorMessage(err: unknown, texts: ErrorTexts): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof TypeError) return texts.network; // what fetch throws when the server is unreachable
  if (err instanceof Error && err.message) return err.message;
  return texts.network;
}
