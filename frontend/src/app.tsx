// The application shell: configuration, language, navigation between the four sections.
import { useEffect, useMemo, useState } from "preact/hooks";
import { api, setErrorTexts, setServiceLanguage } from "./api";
import { waitForBridge, type PlyvaneBridge } from "./bridge";
import { errorMessage } from "./errors";
import { translateServiceError } from "./serviceErrors";
import { I18nContext, translator, type MessageKey } from "./i18n";
import { browserLocale, chooseLocale, readStoredLocale, storeLocale, type Locale } from "./locale";
import type { AppConfig } from "./types";
import { BambuConvertPage } from "./pages/BambuConvertPage";
import { U1ConvertPage } from "./pages/U1ConvertPage";
import { RulesPage } from "./pages/RulesPage";
import { AboutPage } from "./pages/AboutPage";
import { Logo } from "./components/Logo";
import { Notice } from "./components/Notice";

type Route = "convert" | "bambu" | "rules" | "about";
// Phones get the short labels: the four full ones do not fit across 390 px.
const ROUTES: { id: Route; label: MessageKey; short: MessageKey }[] = [
  { id: "convert", label: "nav.convert", short: "nav.convertShort" },
  { id: "bambu", label: "nav.bambu", short: "nav.bambuShort" },
  { id: "rules", label: "nav.rules", short: "nav.rules" },
  { id: "about", label: "nav.about", short: "nav.about" },
];

function routeFromHash(): Route {
  const id = window.location.hash.replace(/^#\/?/, "");
  return ROUTES.some((r) => r.id === id) ? (id as Route) : "convert";
}

export function App() {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [configError, setConfigError] = useState<string | null>(null);
  const [locale, setLocale] = useState<Locale>(() => chooseLocale(readStoredLocale(), browserLocale() ?? document.documentElement.lang));
  const [route, setRoute] = useState<Route>(routeFromHash);
  const [bridge, setBridge] = useState<PlyvaneBridge | null>(null);
  const i18n = useMemo(() => ({ locale, t: translator(locale) }), [locale]);
  const { t } = i18n;

  useEffect(() => {
    setErrorTexts({ network: t("error.network"), http: t("error.http"), translate: (refusal) => translateServiceError(refusal, t) });
    setServiceLanguage(locale);
    document.documentElement.lang = locale;
  }, [locale, t]);

  const loadConfig = () => {
    setConfigError(null);
    api
      .config()
      .then((cfg) => {
        setConfig(cfg);
        setLocale(chooseLocale(readStoredLocale(), browserLocale() ?? cfg.locale));
      })
      .catch((err) => setConfigError(errorMessage(err, { network: t("error.network"), http: t("error.http") })));
  };

  useEffect(() => {
    loadConfig();
    waitForBridge().then(setBridge);
    const onHash = () => setRoute(routeFromHash());
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  const switchLocale = (next: Locale) => {
    storeLocale(next);
    setLocale(next);
  };

  const onTabKey = (event: KeyboardEvent, index: number) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = ROUTES[(index + step + ROUTES.length) % ROUTES.length]!;
    window.location.hash = `#/${next.id}`;
    document.getElementById(`tab-${next.id}`)?.focus();
  };

  return (
    <I18nContext.Provider value={i18n}>
      <a class="skip-link" href="#main">
        {t("nav.label")}
      </a>
      <header class="topbar">
        <div class="brand">
          <Logo />
          <div>
            <div class="brand-name">Plyvane U1</div>
            <div class="brand-tagline">{t("app.tagline")}</div>
          </div>
        </div>
        <div class="lang-switch" role="group" aria-label={t("lang.label")}>
          {(["fr", "en"] as Locale[]).map((code) => (
            <button
              type="button"
              key={code}
              class={code === locale ? "lang active" : "lang"}
              aria-pressed={code === locale}
              lang={code}
              onClick={() => switchLocale(code)}
            >
              {code === "fr" ? "FR" : "EN"}
            </button>
          ))}
        </div>
      </header>
      <nav class="tabs" role="tablist" aria-label={t("nav.label")}>
        {ROUTES.map((r, index) => (
          <a
            key={r.id}
            id={`tab-${r.id}`}
            role="tab"
            href={`#/${r.id}`}
            class={route === r.id ? "tab active" : "tab"}
            aria-selected={route === r.id}
            aria-controls="main"
            tabIndex={route === r.id ? 0 : -1}
            onKeyDown={(e) => onTabKey(e, index)}
            aria-label={t(r.label)}
          >
            <span class="tab-long">{t(r.label)}</span>
            <span class="tab-short" aria-hidden="true">
              {t(r.short)}
            </span>
          </a>
        ))}
      </nav>
      <main id="main" class="content" role="tabpanel" aria-labelledby={`tab-${route}`} tabIndex={-1}>
        {configError && (
          <Notice kind="error" action={{ label: t("common.retry"), onClick: loadConfig }}>
            {t("error.config", { message: configError })}
          </Notice>
        )}
        {/* Pages stay mounted so a half-done conversion survives a look at another tab. */}
        <div hidden={route !== "convert"}>
          <U1ConvertPage config={config} />
        </div>
        <div hidden={route !== "bambu"}>
          <BambuConvertPage config={config} />
        </div>
        <div hidden={route !== "rules"}>
          <RulesPage config={config} active={route === "rules"} />
        </div>
        <div hidden={route !== "about"}>
          <AboutPage config={config} bridge={bridge} />
        </div>
      </main>
      <footer class="footer">
        <span>{config ? t("footer.version", { version: config.version }) : "Plyvane U1"}</span>
        <a href="/privacy.html">{t("footer.privacy")}</a>
      </footer>
    </I18nContext.Provider>
  );
}
