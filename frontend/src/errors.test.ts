// Refusals shown to the user: the service's detail text, never a raw body or "[object Object]".
import { describe, expect, it } from "vitest";
import { ApiError, describeDetail, errorMessage, formatHttpError } from "./errors";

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
