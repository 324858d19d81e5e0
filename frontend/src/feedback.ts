// What the feedback box says it does: the service receives the message; the desktop program only keeps it on
// this computer (the service it runs writes it to its data folder and sends nothing).
import type { MessageKey } from "./i18n";

export interface FeedbackTexts {
  local: boolean; // kept on this computer: no one reads it, so no e-mail is asked for
  title: MessageKey;
  intro: MessageKey;
  send: MessageKey;
  done: MessageKey;
}

export function feedbackTexts(localApp: boolean): FeedbackTexts {
  return localApp
    ? { local: true, title: "about.feedbackLocal", intro: "about.feedbackLocalIntro", send: "about.keep", done: "about.kept" }
    : { local: false, title: "about.feedback", intro: "about.feedbackIntro", send: "about.send", done: "about.sent" };
}
