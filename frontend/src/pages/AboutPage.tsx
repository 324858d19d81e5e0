// About: versions, the update check and install (desktop program only), feedback, privacy.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import type { PlyvaneBridge } from "../bridge";
import { errorMessage } from "../errors";
import { useI18n } from "../i18n";
import type { AppConfig, UpdateInfo } from "../types";
import { Notice } from "../components/Notice";
import { feedbackTexts } from "../feedback";

export function AboutPage({ config, bridge }: { config: AppConfig | null; bridge: PlyvaneBridge | null }) {
  const { t, locale } = useI18n();
  const errTexts = { network: t("error.network"), http: t("error.http") };
  const [desktopVersion, setDesktopVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [updateError, setUpdateError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [message, setMessage] = useState("");
  const [email, setEmail] = useState("");
  const [sending, setSending] = useState(false);
  const [feedbackState, setFeedbackState] = useState<{ kind: "success" | "error"; text: string } | null>(null);

  useEffect(() => {
    if (!bridge) return;
    bridge
      .get_version()
      .then((v) => setDesktopVersion(String(v)))
      .catch(() => setDesktopVersion(null));
  }, [bridge]);

  const check = () => {
    setChecking(true);
    setUpdateError(null);
    api
      .checkUpdates(true)
      .then(setUpdate)
      .catch((err) => setUpdateError(errorMessage(err, errTexts)))
      .finally(() => setChecking(false));
  };

  const install = () => {
    if (!bridge) return;
    setInstalling(true);
    setUpdateError(null);
    api
      .installUpdate()
      .then(async (answer) => {
        setInstalled(true);
        // The relay waits for this program to end before it runs the installer.
        if (answer["quit_required"] !== false) {
          await new Promise((r) => window.setTimeout(r, 1200));
          await bridge.quit_app();
        }
      })
      .catch((err) => setUpdateError(errorMessage(err, errTexts)))
      .finally(() => setInstalling(false));
  };

  const feedbackWords = feedbackTexts(config?.local_app ?? false);

  const sendFeedback = (event: Event) => {
    event.preventDefault();
    setSending(true);
    setFeedbackState(null);
    api
      .feedback("about", message, feedbackWords.local ? "" : email)
      .then(() => {
        setFeedbackState({ kind: "success", text: t(feedbackWords.done) });
        setMessage("");
      })
      .catch((err) => setFeedbackState({ kind: "error", text: errorMessage(err, errTexts) }))
      .finally(() => setSending(false));
  };

  const notes = update ? (locale === "fr" ? update.notes_fr || update.notes_en : update.notes_en || update.notes_fr) : "";
  const canInstall = bridge !== null && (config?.local_app ?? false);

  return (
    <div class="page" data-testid="page-about">
      <div class="page-head">
        <h1>{t("about.title")}</h1>
      </div>
      <div class="grid-2">
        <section class="card" aria-labelledby="about-updates">
          <h2 id="about-updates" class="card-title">
            {t("about.updates")}
          </h2>
          <dl class="fact-grid">
            <div>
              <dt>{t("about.version")}</dt>
              <dd data-testid="app-version">{config?.version ?? "—"}</dd>
            </div>
            {desktopVersion && (
              <div>
                <dt>{t("about.desktopVersion")}</dt>
                <dd>{desktopVersion}</dd>
              </div>
            )}
          </dl>
          <div class="actions">
            <button type="button" class="button" onClick={check} disabled={checking || installing}>
              {checking ? t("about.checking") : t("about.check")}
            </button>
          </div>
          {updateError && <Notice kind="error">{updateError}</Notice>}
          {update && update.error && (
            <Notice kind="warning" testId="update-failed">
              {t("about.checkFailed")}
              {/* The client's own text (a network library's message) helps support more than the user. */}
              <details class="tech-details">
                <summary>{t("about.technical")}</summary>
                <code>{update.error}</code>
              </details>
            </Notice>
          )}
          {update && !update.error && !update.available && (
            <Notice kind="success">{t("about.upToDate", { version: update.current_version })}</Notice>
          )}
          {update && update.available && (
            <div class="update-box">
              <p class="update-title">{t("about.available", { version: update.latest_version })}</p>
              {update.released_at && <p class="muted small">{t("about.released", { date: update.released_at })}</p>}
              {notes && <p class="notes">{notes}</p>}
              {canInstall ? (
                <button type="button" class="button primary" onClick={install} disabled={installing || installed}>
                  {installing ? t("about.installing") : t("about.install")}
                </button>
              ) : (
                <p class="muted small">{t("about.desktopOnly")}</p>
              )}
              {installed && <Notice kind="info">{t("about.installed")}</Notice>}
            </div>
          )}
        </section>

        <section class="card" aria-labelledby="about-privacy">
          <h2 id="about-privacy" class="card-title">
            {t("about.privacy")}
          </h2>
          <p class="muted">{t("about.privacyText")}</p>
          <p>
            <a href="/privacy.html" class="button ghost">
              {t("about.privacyLink")}
            </a>
          </p>
        </section>
      </div>

      <form class="card" onSubmit={sendFeedback} aria-labelledby="about-feedback" data-testid="feedback">
        <h2 id="about-feedback" class="card-title">
          {t(feedbackWords.title)}
        </h2>
        <p class="muted small">{t(feedbackWords.intro)}</p>
        <div class="field">
          <label for="feedback-message">{t("about.message")}</label>
          <textarea
            id="feedback-message"
            rows={5}
            maxLength={2000}
            required
            value={message}
            onInput={(e) => setMessage((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </div>
        {!feedbackWords.local && (
          <div class="field">
            <label for="feedback-email">{t("about.email")}</label>
            <input
              id="feedback-email"
              type="email"
              maxLength={200}
              autocomplete="email"
              value={email}
              onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
        )}
        {feedbackState && <Notice kind={feedbackState.kind}>{feedbackState.text}</Notice>}
        <div class="actions">
          <button type="submit" class="button primary" disabled={sending || message.trim() === ""}>
            {t(feedbackWords.send)}
          </button>
        </div>
      </form>
    </div>
  );
}
