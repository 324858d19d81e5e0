// Which language the interface starts in.
import { describe, expect, it } from "vitest";
import { browserLocale, chooseLocale, normaliseLocale } from "./locale";

describe("chooseLocale", () => {
  it.each([
    ["the service's French", null, "fr", "fr"],
    ["the service's English", null, "en", "en"],
    ["the user's switch over the service", "en", "fr", "en"],
    ["a region tag from the service", null, "fr-CA", "fr"],
    ["capitals and blanks", null, " FR ", "fr"],
    ["an unknown stored value ignored", "de", "fr", "fr"],
    ["a language we do not have", null, "de", "en"],
    ["no config at all", null, undefined, "en"],
    ["a non-text locale", null, 42, "en"],
  ])("%s", (_name, stored, config, expected) => {
    expect(chooseLocale(stored, config)).toBe(expected);
  });
});

describe("normaliseLocale", () => {
  it("does not take a word that merely starts with the letters", () => {
    expect(normaliseLocale("french")).toBeNull();
    expect(normaliseLocale("english")).toBeNull();
  });
});

describe("browserLocale", () => {
  it.each([
    [["fr-FR", "en-US"], "fr"],
    [["de-DE", "en-GB"], "en"],
    [["de-DE"], null],
    [[], null],
  ])("%j", (languages, expected) => {
    expect(browserLocale(languages as string[] | undefined)).toBe(expected);
  });
});
