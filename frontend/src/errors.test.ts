// Refusals shown to the user: the service's detail text, never a raw body or "[object Object]".
import { describe, expect, it } from "vitest";
import { ApiError, describeDetail, errorMessage, formatHttpError, readHttpError, recogniseRefusal } from "./errors";
import { translator } from "./i18n";
import { translateServiceError } from "./serviceErrors";

const texts = { network: "unreachable", http: "HTTP error {status}" };

describe("formatHttpError", () => {
  it.each([
    ["a string detail", 400, '{"detail":"fichier .3mf attendu"}', "fichier .3mf attendu"],
    ["a detail with surrounding blanks", 404, '{"detail":"  rule not found \\n"}', "rule not found"],
    [
      "a 422 validation list",
      422,
      '{"detail":[{"loc":["body","reference_profile"],"msg":"field required","type":"missing"},{"loc":["query","force"],"msg":"value is not a valid boolean"}]}',
      "reference_profile: field required\nforce: value is not a valid boolean",
    ],
    ["a 422 item without a location", 422, '{"detail":[{"msg":"bad form"}]}', "bad form"],
    ["a 422 item with a nested location", 422, '{"detail":[{"loc":["body","slot_map",0],"msg":"not an int"}]}', "slot_map.0: not an int"],
    ["an object detail", 400, '{"detail":{"reason":"x"}}', '{"reason":"x"}'],
    ["an HTML error page", 502, "<html><body>Bad gateway</body></html>", "HTTP error 502"],
    ["a Python-style trace in plain text", 500, 'Traceback (most recent call last):\n  File "/app/main.py"', "HTTP error 500"],
    ["an empty body", 500, "", "HTTP error 500"],
    ["JSON without detail", 500, '{"error":"boom"}', "HTTP error 500"],
    ["an empty detail", 400, '{"detail":""}', "HTTP error 400"],
    ["a null detail", 400, '{"detail":null}', "HTTP error 400"],
  ])("%s", (_name, status, body, expected) => {
    const text = formatHttpError(status, body, texts);
    expect(text).toBe(expected);
    expect(text).not.toContain("[object Object]");
  });
});

describe("describeDetail", () => {
  it("writes list items that are not objects as text", () => {
    expect(describeDetail(["first", 2, null])).toBe("first\n2");
  });
});

describe("errorMessage", () => {
  it("keeps the text of an API refusal", () => {
    expect(errorMessage(new ApiError("slot_map invalide: x", 400), texts)).toBe("slot_map invalide: x");
  });
  it("turns a failed fetch into the network text", () => {
    expect(errorMessage(new TypeError("Failed to fetch"), texts)).toBe("unreachable");
  });
  it("never shows a thrown object as [object Object]", () => {
    expect(errorMessage({ some: "thing" }, texts)).toBe("unreachable");
  });
});

describe("the service's refusals in the interface's words", () => {
  // By code only: the text may come in either language, or be reworded, without changing what the page says.
  it.each([
    [
      "overrides-invalid",
      { detail: "while parsing a flow sequence (line 2, column 4): did not find expected ',' or ']' (line 3, column 2)" },
      { kind: "overrides", parser: { line: 3, what: "did not find expected ',' or ']'" } },
    ],
    [
      "slot-map-invalid",
      { detail: "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing object - unexpected end of input; expected '}'" },
      { kind: "slotMap", parser: { line: 1, what: "unexpected end of input; expected '}'" } },
    ],
    ["slot-map-invalid", { detail: "must be a JSON object" }, { kind: "slotMap", parser: { line: null, what: "must be a JSON object" } }],
    ["overrides-too-many-keys", { max: 200 }, { kind: "overrides", parser: { line: null, what: "more than 200 keys" } }],
    ["overrides-not-finite", { key: "brim_width" }, { kind: "overrides", parser: { line: null, what: "brim_width is not a finite number" } }],
    ["upload-not-a-zip", {}, { kind: "badZip" }],
    ["not-a-zip", { file: "a.3mf" }, { kind: "badZip", name: "a.3mf" }],
    ["not-a-3mf", {}, { kind: "notA3mf" }],
    ["zip-entry-too-large", { member: "3D/3dmodel.model", size: "300" }, { kind: "tooLargeUnpacked" }],
    ["sliced-project", { file: "part.3mf" }, { kind: "sliced", name: "part.3mf" }],
    ["malformed-settings", { file: "a.3mf", member: "project_settings.config" }, { kind: "malformedSettings", name: "a.3mf" }],
    ["malformed-settings", { file: "a.3mf", member: "model_settings.config" }, null],
    ["job-not-found", {}, { kind: "jobExpired" }],
    ["output-gone", {}, { kind: "jobExpired" }],
    ["not-a-bambu-project", {}, { kind: "notBambu" }],
    ["profile-not-found", { id: "x", have: "a, b" }, null],
    [undefined, {}, null],
  ])("%s %j", (code, params, expected) => {
    expect(recogniseRefusal(code, params)).toEqual(expected);
  });

  it("hands the detail, code and parameters to the interface's words and keeps the code", () => {
    const seen: unknown[] = [];
    const texts = {
      network: "n",
      http: "h {status}",
      translate: (r: { detail: string; code?: string; params: Record<string, unknown> }) => {
        seen.push(r);
        return `[${r.code}]`;
      },
    };
    const body = JSON.stringify({ detail: "x.3mf is not a valid zip", code: "not-a-zip", params: { file: "x.3mf" } });
    const error = readHttpError(400, body, texts);
    expect(error.message).toBe("[not-a-zip]");
    expect(error.code).toBe("not-a-zip");
    expect(error.status).toBe(400);
    expect(seen).toEqual([{ detail: "x.3mf is not a valid zip", code: "not-a-zip", params: { file: "x.3mf" } }]);
    // An older service sends no code: the words are chosen without one (translateServiceError then shows the text).
    formatHttpError(400, JSON.stringify({ detail: "fichier .3mf attendu" }), texts);
    expect(seen[1]).toEqual({ detail: "fichier .3mf attendu", code: undefined, params: {} });
    expect(readHttpError(502, "<html>", texts).code).toBeUndefined();
    expect(formatHttpError(502, "<html>", texts)).toBe("h 502");
  });
});

describe("translateServiceError", () => {
  it.each([
    [
      "en",
      { detail: "advanced_overrides invalides: a: [ (line 1, column 4): did not find expected node content", code: "overrides-invalid", params: { detail: "a: [ (line 1, column 4): did not find expected node content" } },
      "The advanced overrides cannot be read — line 1: a: [: did not find expected node content",
    ],
    ["fr", { detail: "fichier zip/.3mf invalide", code: "upload-not-a-zip", params: {} }, "Ce fichier n'est pas un projet .3mf lisible : il est peut-être abîmé ou incomplètement téléchargé."],
    ["en", { detail: "fichier zip/.3mf invalide", code: "upload-not-a-zip", params: {} }, "This file is not a readable .3mf project: it may be damaged or only partly downloaded."],
    // The same text under a code the page does not word: the service's text, in the language the page asked for.
    ["fr", { detail: "fichier zip/.3mf invalide", code: "something-new", params: {} }, "fichier zip/.3mf invalide"],
    ["fr", { detail: "something only the service knows", params: {} }, "something only the service knows"],
  ])("%s: %j", (locale, refusal, expected) => {
    expect(translateServiceError(refusal, translator(locale as "en" | "fr"))).toBe(expected);
  });
});
