// Refusals shown to the user: the service's detail text, never a raw body or "[object Object]".
import { describe, expect, it } from "vitest";
import { ApiError, describeDetail, errorMessage, formatHttpError, recogniseError } from "./errors";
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
  it.each([
    [
      "advanced_overrides invalides: while parsing a flow sequence (line 2, column 4): did not find expected ',' or ']' (line 3, column 2)",
      { kind: "overrides", parser: { line: 3, what: "did not find expected ',' or ']'" } },
    ],
    [
      "slot_map invalide: [json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing object - unexpected end of input; expected '}'",
      { kind: "slotMap", parser: { line: 1, what: "unexpected end of input; expected '}'" } },
    ],
    ["slot_map invalide: must be a JSON object", { kind: "slotMap", parser: { line: null, what: "must be a JSON object" } }],
    ["fichier zip/.3mf invalide", { kind: "badZip" }],
    ["  fichier .3mf attendu ", { kind: "notA3mf" }],
    ["entrée zip trop volumineuse (3D/3dmodel.model)", { kind: "tooLargeUnpacked" }],
    ["part.3mf appears to be a sliced G-code 3MF with no model geometry. Upload the original project .3mf instead", { kind: "sliced", name: "part.3mf" }],
    ["a.3mf has malformed project_settings.config", { kind: "malformedSettings", name: "a.3mf" }],
    ["profile 'x' not found", null],
  ])("%s", (detail, expected) => {
    expect(recogniseError(detail)).toEqual(expected);
  });

  it("turns a service refusal into the given words through formatHttpError", () => {
    const texts = { network: "n", http: "h {status}", translate: (d: string) => `[${d}]` };
    expect(formatHttpError(400, JSON.stringify({ detail: "fichier .3mf attendu" }), texts)).toBe("[fichier .3mf attendu]");
    expect(formatHttpError(502, "<html>", texts)).toBe("h 502");
  });
});

describe("translateServiceError", () => {
  it.each([
    ["en", "advanced_overrides invalides: a: [ (line 1, column 4): did not find expected node content", "The advanced overrides cannot be read — line 1: a: [: did not find expected node content"],
    ["fr", "fichier zip/.3mf invalide", "Ce fichier n'est pas un projet .3mf lisible : il est peut-être abîmé ou incomplètement téléchargé."],
    ["en", "fichier zip/.3mf invalide", "This file is not a readable .3mf project: it may be damaged or only partly downloaded."],
    ["fr", "something only the service knows", "something only the service knows"],
  ])("%s: %s", (locale, detail, expected) => {
    expect(translateServiceError(detail, translator(locale as "en" | "fr"))).toBe(expected);
  });
});
