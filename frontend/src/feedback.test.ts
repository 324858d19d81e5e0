// The feedback box's words: the desktop program must not say a message was sent when it was only kept.
import { describe, expect, it } from "vitest";
import { feedbackTexts } from "./feedback";
import { translator } from "./i18n";

describe("feedbackTexts", () => {
  it.each([
    ["en", "Keep the message", "Kept on this computer, in feedback/feedback.jsonl in the program's data folder. Nothing was sent."],
    ["fr", "Garder le message", "Gardé sur cet ordinateur, dans feedback/feedback.jsonl du dossier de données du programme. Rien n'a été envoyé."],
  ] as const)("the desktop program says where the message stays (%s)", (locale, button, done) => {
    const t = translator(locale);
    const words = feedbackTexts(true);
    expect(t(words.send)).toBe(button);
    expect(t(words.done)).toBe(done);
    expect(t(words.intro)).toContain("feedback/feedback.jsonl");
    for (const key of [words.title, words.intro, words.send]) expect(t(key)).not.toMatch(/\bsend\b|envoyer/i);
  });

  it.each([
    ["en", "Send", "Thank you, your message was sent."],
    ["fr", "Envoyer", "Merci, votre message a été envoyé."],
  ] as const)("the service says it received the message (%s)", (locale, button, done) => {
    const t = translator(locale);
    const words = feedbackTexts(false);
    expect(t(words.send)).toBe(button);
    expect(t(words.done)).toBe(done);
  });
});
