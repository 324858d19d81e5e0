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
    if (text !== "") return text;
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
