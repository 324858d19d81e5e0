// The rule editor: list, edit, create and delete rule files, and a dry run against a project.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { errorMessage } from "../errors";
import { useI18n } from "../i18n";
import { NEW_RULE_TEMPLATE, savePlan } from "../rules";
import { UnknownKeys } from "../components/UnknownKeys";
import { indentText, ruleOverrideKeys, unknownMatchKeys, useUnknownKeys, type UnknownKey } from "../keycheck";
import { evidencePairs, valueText } from "../report";
import type { AppConfig, RuleSummary, TestMatchResult } from "../types";
import { Breakable } from "../components/Breakable";
import { Notice } from "../components/Notice";

function Pairs({ map, empty, flagged }: { map: Record<string, unknown>; empty: string; flagged?: Set<string> }) {
  const { t } = useI18n();
  const entries = Object.entries(map ?? {});
  if (entries.length === 0) return <span class="muted">{empty}</span>;
  return (
    <ul class="pairs">
      {entries.map(([k, v]) => (
        <li key={k} class={flagged?.has(k) ? "flagged" : undefined} data-unknown={flagged?.has(k) ? "yes" : undefined}>
          {flagged?.has(k) && (
            <span class="warn-icon" title={t("keys.unknownTitle")}>
              !
            </span>
          )}
          <span class="mono key">
            <Breakable text={k} />
          </span>{" "}
          <span class="mono">{valueText(v)}</span>
        </li>
      ))}
    </ul>
  );
}

/** Why a rule matched, in words: labels are ours, values the project's own. */
function Evidence({ evidence }: { evidence: Record<string, unknown> }) {
  const { t } = useI18n();
  const pairs = evidencePairs(evidence ?? {}, t);
  if (pairs.length === 0) return <span class="muted">—</span>;
  return (
    <ul class="pairs">
      {pairs.map(([label, value], i) => (
        <li key={i}>
          <span class="key small">{label}</span> {value !== "" && <span class="mono">{value}</span>}
        </li>
      ))}
    </ul>
  );
}

/** A condition no rule can match on, with the one it most likely meant. */
function conditionText(b: UnknownKey, t: ReturnType<typeof useI18n>["t"]): string {
  return b.nearest ? t("rules.conditionNearest", { key: b.key, nearest: b.nearest }) : t("rules.conditionUnknown", { key: b.key });
}

interface Editing {
  /** null while creating a new rule. */
  original: RuleSummary | null;
  text: string;
  error: string | null;
  saving: boolean;
}

export function RulesPage({ config, active }: { config: AppConfig | null; active: boolean }) {
  const { t } = useI18n();
  const errTexts = { network: t("error.network"), http: t("error.http") };
  const readonly = config?.rules_readonly ?? false;
  const [rules, setRules] = useState<RuleSummary[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const unknownRuleKeys = useUnknownKeys(editing ? ruleOverrideKeys(editing.text) : []);
  const badConditions = editing ? unknownMatchKeys(editing.text) : [];
  const tabLeaves = useRef(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ kind: "success" | "error"; text: string } | null>(null);
  const [testFile, setTestFile] = useState<File | null>(null);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<TestMatchResult | null>(null);
  const [testError, setTestError] = useState<string | null>(null);
  // The settings the matched rules would set that the printer does not know: a test must not pass over them.
  const testedKeys = testResult ? [...new Set(testResult.matches.flatMap((m) => Object.keys(m.overrides ?? {})))] : [];
  const unknownTested = useUnknownKeys(testedKeys, 0);
  const unknownTestedNames = new Set(unknownTested.map((u) => u.key));

  const load = () => {
    setListError(null);
    api
      .rules()
      .then(setRules)
      .catch((err) => setListError(errorMessage(err, errTexts)));
  };

  useEffect(() => {
    if (active) load();
  }, [active]);

  const startEdit = (rule: RuleSummary) => {
    setNotice(null);
    setConfirming(null);
    api
      .rule(rule.file_key)
      .then((r) => setEditing({ original: rule, text: r.yaml_text, error: null, saving: false }))
      .catch((err) => setNotice({ kind: "error", text: errorMessage(err, errTexts) }));
  };

  const startNew = () => {
    setNotice(null);
    setConfirming(null);
    setEditing({ original: null, text: NEW_RULE_TEMPLATE, error: null, saving: false });
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (!editing) return;
    // The service refuses these too; saying so here keeps the maker's text as typed.
    const bad = unknownMatchKeys(editing.text);
    if (bad.length > 0) {
      setEditing({ ...editing, error: bad.map((b) => conditionText(b, t)).join("\n") });
      return;
    }
    setEditing({ ...editing, saving: true, error: null });
    try {
      if (!editing.original) {
        await api.createRule(editing.text);
        setNotice({ kind: "success", text: t("rules.created") });
      } else {
        const plan = savePlan(editing.original.name, editing.original.file_key, editing.text);
        if (plan.kind === "put") {
          await api.putRule(plan.name, editing.text);
        } else {
          // A new name means a new file: create it first so a refusal leaves the old rule intact.
          await api.createRule(editing.text);
          await api.deleteRule(plan.deleteKey);
        }
        setNotice({ kind: "success", text: t("rules.saved") });
      }
      setEditing(null);
      load();
    } catch (err) {
      setEditing({ ...editing, saving: false, error: errorMessage(err, errTexts) });
    }
  };

  const remove = (rule: RuleSummary) => {
    api
      .deleteRule(rule.file_key)
      .then(() => {
        setConfirming(null);
        setNotice({ kind: "success", text: t("rules.deleted") });
        if (editing?.original?.file_key === rule.file_key) setEditing(null);
        load();
      })
      .catch((err) => {
        setConfirming(null);
        setNotice({ kind: "error", text: errorMessage(err, errTexts) });
      });
  };

  const runTest = (event: Event) => {
    event.preventDefault();
    if (!testFile) return;
    setTesting(true);
    setTestError(null);
    setTestResult(null);
    api
      .testMatch(testFile)
      .then(setTestResult)
      .catch((err) => setTestError(errorMessage(err, errTexts)))
      .finally(() => setTesting(false));
  };

  const editorId = "rule-yaml";
  const errorId = "rule-yaml-error";

  return (
    <div class="page" data-testid="page-rules">
      <div class="page-head row spread">
        <div>
          <h1>{t("rules.title")}</h1>
          <p class="lead">{t("rules.intro")}</p>
        </div>
        <button type="button" class="button primary" disabled={readonly} onClick={startNew} data-testid="rule-new">
          + {t("rules.new")}
        </button>
      </div>
      {readonly && <Notice kind="info">{t("rules.readonly")}</Notice>}
      {notice && (
        <Notice kind={notice.kind} testId="rules-notice">
          {notice.text}
        </Notice>
      )}
      {listError && (
        <Notice kind="error" action={{ label: t("common.retry"), onClick: load }}>
          {listError}
        </Notice>
      )}

      {editing && (
        <form class="card editor" onSubmit={save} data-testid="rule-editor">
          <h2 class="card-title">{editing.original ? t("rules.editorTitle", { name: editing.original.name }) : t("rules.editorNew")}</h2>
          <div class="editor-grid">
            <div class="field">
              <label for={editorId}>{t("rules.yamlLabel")}</label>
              <textarea
                id={editorId}
                class="code"
                rows={14}
                spellcheck={false}
                value={editing.text}
                aria-invalid={editing.error ? true : undefined}
                aria-describedby={editing.error ? errorId : undefined}
                disabled={readonly}
                onInput={(e) => setEditing({ ...editing, text: (e.currentTarget as HTMLTextAreaElement).value, error: null })}
                onKeyDown={(e) => {
                  // Tab indents, as YAML needs; Escape first lets Tab leave the editor.
                  if (e.key === "Escape") {
                    tabLeaves.current = true;
                    return;
                  }
                  if (e.key !== "Tab" || tabLeaves.current || e.ctrlKey || e.altKey || e.metaKey) {
                    tabLeaves.current = false;
                    return;
                  }
                  e.preventDefault();
                  const area = e.currentTarget as HTMLTextAreaElement;
                  const next = indentText(area.value, area.selectionStart, area.selectionEnd, e.shiftKey);
                  area.value = next.text;
                  area.setSelectionRange(next.start, next.end);
                  setEditing({ ...editing, text: next.text, error: null });
                }}
              />
              <p class="hint small">{t("rules.tabHint")}</p>
              {badConditions.length > 0 && (
                <div class="hint warn" role="status" data-testid="unknown-conditions">
                  <strong>{t("rules.unknownConditions")}</strong>
                  <ul>
                    {badConditions.map((b) => (
                      <li key={b.key}>{conditionText(b, t)}</li>
                    ))}
                  </ul>
                </div>
              )}
              <UnknownKeys unknown={unknownRuleKeys} />
            </div>
            {editing.error && (
              <div class="editor-error" id={errorId} role="alert" data-testid="rule-error">
                <div class="editor-error-title">
                  <span aria-hidden="true">⚠ </span>
                  {t("rules.refused")}
                </div>
                <pre>{editing.error}</pre>
              </div>
            )}
          </div>
          <div class="actions">
            <button type="submit" class="button primary" disabled={readonly || editing.saving} data-testid="rule-save">
              {t("rules.save")}
            </button>
            <button type="button" class="button ghost" onClick={() => setEditing(null)}>
              {t("rules.close")}
            </button>
          </div>
        </form>
      )}

      <section class="card" aria-label={t("rules.title")}>
        {rules === null && !listError && <p class="muted">{t("common.loading")}</p>}
        {rules && rules.length === 0 && <p class="muted">{t("rules.empty")}</p>}
        {rules && rules.length > 0 && (
          <ul class="rule-list" data-testid="rule-list">
            {rules.map((rule) => (
              <li key={rule.file_key + rule.source_path} class={`rule${rule.enabled ? "" : " off"}`} data-rule={rule.name}>
                <div class="rule-head">
                  <div>
                    <span class="rule-name">{rule.name}</span>
                    <span class={`badge ${rule.enabled ? "on" : ""}`}>{rule.enabled ? t("rules.enabled") : t("rules.disabled")}</span>
                    <span class="badge">{t("rules.priority", { n: rule.priority })}</span>
                  </div>
                  <div class="row gap">
                    <button type="button" class="button small" onClick={() => startEdit(rule)}>
                      {t("rules.edit")}
                      <span class="visually-hidden"> {rule.name}</span>
                    </button>
                    {confirming === rule.file_key ? (
                      <>
                        <span class="small">{t("rules.confirmDelete", { name: rule.name })}</span>
                        <button type="button" class="button small danger" onClick={() => remove(rule)}>
                          {t("rules.confirm")}
                        </button>
                        <button type="button" class="button small ghost" onClick={() => setConfirming(null)}>
                          {t("common.cancel")}
                        </button>
                      </>
                    ) : (
                      <button type="button" class="button small ghost" disabled={readonly} onClick={() => setConfirming(rule.file_key)}>
                        {t("rules.delete")}
                        <span class="visually-hidden"> {rule.name}</span>
                      </button>
                    )}
                  </div>
                </div>
                {rule.description && <p class="muted small">{rule.description}</p>}
                <div class="rule-body">
                  <div>
                    <div class="label-small">{t("rules.conditions")}</div>
                    <Pairs map={rule.match} empty={t("rules.always")} />
                  </div>
                  <div>
                    <div class="label-small">{t("rules.overrides")}</div>
                    <Pairs map={rule.overrides} empty={t("rules.noOverrides")} />
                  </div>
                </div>
              </li>
            ))}
          </ul>
        )}
      </section>

      <form class="card" onSubmit={runTest} data-testid="rule-test">
        <h2 class="card-title">{t("rules.test")}</h2>
        <p class="muted small">{t("rules.testIntro")}</p>
        <div class="row gap wrap">
          <span class="label-strong">{t("rules.testPick")}</span>
          {/* Our own button and file name: the browser's file input speaks the browser's language, not the page's. */}
          <input
            id="rule-test-file"
            class="visually-hidden"
            type="file"
            accept=".3mf"
            onChange={(e) => {
              setTestFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null);
              setTestResult(null);
              setTestError(null);
            }}
          />
          <label for="rule-test-file" class="button ghost file-button">
            {testFile ? t("rules.testChange") : t("rules.testChoose")}
          </label>
          <span class={testFile ? "file-name" : "file-name muted"} data-testid="rule-test-name">
            {testFile ? testFile.name : t("rules.testNone")}
          </span>
          <button type="submit" class="button" disabled={!testFile || testing}>
            {testing ? t("rules.testing") : t("rules.test")}
          </button>
        </div>
        {testError && <Notice kind="error">{testError}</Notice>}
        {testResult && (
          <div class="test-result" data-testid="test-result">
            <h3 class="subhead">{t("rules.context")}</h3>
            <dl class="fact-grid">
              <div>
                <dt>{t("rules.ctxSettings")}</dt>
                <dd>{testResult.context.settings_ids.join(", ") || "—"}</dd>
              </div>
              <div>
                <dt>{t("rules.ctxVendors")}</dt>
                <dd>{testResult.context.vendors.join(", ") || "—"}</dd>
              </div>
              <div>
                <dt>{t("rules.ctxTypes")}</dt>
                <dd>{testResult.context.types.join(", ") || "—"}</dd>
              </div>
              <div>
                <dt>{t("rules.ctxBase")}</dt>
                <dd>{testResult.context.base_profile || "—"}</dd>
              </div>
            </dl>
            <h3 class="subhead">{t("rules.matches")}</h3>
            <UnknownKeys unknown={unknownTested} id="rule-test-unknown" />
            {testResult.matches.length === 0 ? (
              <p class="muted">{t("rules.noMatches")}</p>
            ) : (
              <ul class="rule-list">
                {testResult.matches.map((m) => (
                  <li key={m.rule_name} class="rule">
                    <div class="rule-head">
                      <div>
                        <span class="rule-name">{m.rule_name}</span>
                        <span class="badge">{t("rules.priority", { n: m.priority })}</span>
                      </div>
                    </div>
                    <div class="rule-body">
                      <div>
                        <div class="label-small">{t("rules.evidence")}</div>
                        <Evidence evidence={m.evidence} />
                      </div>
                      <div>
                        <div class="label-small">{t("rules.overrides")}</div>
                        <Pairs map={m.overrides} empty={t("rules.noOverrides")} flagged={unknownTestedNames} />
                      </div>
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </form>
    </div>
  );
}
