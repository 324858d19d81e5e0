// The pieces both conversion pages are built of: the project card, the target list, the shared options, the Convert bar and the result.
import type { ComponentChildren } from "preact";
import { useI18n } from "../i18n";
import { overrideKeys, useUnknownKeys } from "../keycheck";
import type { Suggestion } from "../types";
import { DropZone } from "../components/DropZone";
import { Notice } from "../components/Notice";
import { ResultView, type ResultViewProps } from "../components/ResultView";
import { UnknownKeys } from "../components/UnknownKeys";
import type { Phase, Reading, TargetOption, useConversion, useConvertOptions } from "./convertHooks";

export function PageHead({ prefix, title, intro, children }: { prefix: string; title: string; intro: string; children: ComponentChildren }) {
  return (
    <div class="page" data-testid={`page-${prefix}`}>
      <div class="page-head">
        <h1>{title}</h1>
        <p class="lead">{intro}</p>
      </div>
      {children}
    </div>
  );
}

export interface ProjectCardProps {
  prefix: string;
  file: File | null;
  maxMb: number | null;
  busy: boolean;
  reading: Reading;
  factsError: string | null;
  retry?: () => void;
  chooseFile: (file: File) => void;
  /** What the flow says about the project once read: notices, then its facts. */
  children?: ComponentChildren;
}

/** Step 1: the drop zone, the reading's progress and what went wrong reading it. */
export function ProjectCard({ prefix, file, maxMb, busy, reading, factsError, retry, chooseFile, children }: ProjectCardProps) {
  const { t } = useI18n();
  return (
    <section class="card" aria-labelledby={`${prefix}-step1`}>
      <h2 id={`${prefix}-step1`} class="card-title">
        {t("step.project")}
      </h2>
      <DropZone id={`${prefix}-file`} file={file} maxMb={maxMb} disabled={busy || reading !== null} failure={factsError} onRetry={retry} onFile={chooseFile} />
      {reading && (
        <div class="progress" role="status" data-testid="facts-progress">
          {reading.kind === "sending" ? (
            <>
              <progress max={100} value={reading.percent} aria-label={t("facts.sending", { percent: reading.percent })} />
              <span>{t("facts.sending", { percent: reading.percent })}</span>
            </>
          ) : (
            <>
              <progress aria-label={t("facts.serverReading")} />
              <span>{t("facts.serverReading")}</span>
            </>
          )}
        </div>
      )}
      {factsError && !file && (
        <Notice kind="error" testId="facts-error">
          {factsError}
        </Notice>
      )}
      {children}
    </section>
  );
}

export interface TargetFieldProps {
  prefix: string;
  label: string;
  targets: TargetOption[] | null;
  targetsError: string | null;
  loadTargets: () => void;
  profileId: string;
  setProfileId: (id: string) => void;
  busy: boolean;
  /** How an entry of the list reads. */
  optionText: (option: TargetOption) => string;
  /** Why the preselected entry fits, under the list. */
  why: string | null;
  children?: ComponentChildren;
}

/** The list of targets, with a way to ask again when it could not be had. */
export function TargetField({ prefix, label, targets, targetsError, loadTargets, profileId, setProfileId, busy, optionText, why, children }: TargetFieldProps) {
  const { t } = useI18n();
  return (
    <>
      {targetsError && (
        <Notice kind="error" action={{ label: t("common.retry"), onClick: loadTargets }}>
          {targetsError}
        </Notice>
      )}
      {targets && targets.length === 0 && <Notice kind="warning">{t("profile.empty")}</Notice>}
      <div class="field">
        <label for={`${prefix}-profile`}>{label}</label>
        <select
          id={`${prefix}-profile`}
          value={profileId}
          disabled={!targets || targets.length === 0 || busy}
          onChange={(e) => setProfileId((e.currentTarget as HTMLSelectElement).value)}
        >
          {!targets && <option value="">{t("common.loading")}</option>}
          {targets?.map((o) => (
            <option key={o.id} value={o.id}>
              {optionText(o)}
            </option>
          ))}
        </select>
        {why && (
          <p class="hint" data-testid="profile-why">
            {why}
          </p>
        )}
        {children}
      </div>
    </>
  );
}

type Options = ReturnType<typeof useConvertOptions>;

/** Rules and speed limits, which both flows offer; the flow adds its own below them. */
export function CommonOptions({ options, children }: { options: Options; children?: ComponentChildren }) {
  const { t } = useI18n();
  return (
    <fieldset class="options">
      <legend>{t("options.title")}</legend>
      <label class="check">
        <input type="checkbox" checked={options.applyRules} onChange={(e) => options.setApplyRules((e.currentTarget as HTMLInputElement).checked)} />
        <span>
          {t("options.applyRules")} <span class="muted small">{t("options.applyRulesHint")}</span>
        </span>
      </label>
      <label class="check">
        <input type="checkbox" checked={options.clampSpeeds} onChange={(e) => options.setClampSpeeds((e.currentTarget as HTMLInputElement).checked)} />
        <span>{t("options.clamp")}</span>
      </label>
      {children}
    </fieldset>
  );
}

/** The maker's own settings, checked against the names the printer knows as they are typed. */
export function OverridesBox({ prefix, options }: { prefix: string; options: Options }) {
  const { t } = useI18n();
  const unknown = useUnknownKeys(overrideKeys(options.overrides));
  return (
    <details class="advanced">
      <summary>{t("options.advanced")}</summary>
      <div class="field">
        <label for={`${prefix}-overrides`}>{t("options.advancedLabel")}</label>
        <textarea
          id={`${prefix}-overrides`}
          class="code"
          rows={5}
          spellcheck={false}
          placeholder="layer_height: 0.16"
          value={options.overrides}
          onInput={(e) => options.setOverrides((e.currentTarget as HTMLTextAreaElement).value)}
        />
        <p class="hint">{t("options.advancedHint")}</p>
        <UnknownKeys unknown={unknown} />
      </div>
    </details>
  );
}

/** What went wrong converting, then the Convert button and its progress; it stays in view once a project is read. */
export function ConvertBar({ facts, phase, disabled, again, error }: { facts: Suggestion | null; phase: Phase; disabled: boolean; again: boolean; error: string | null }) {
  const { t } = useI18n();
  return (
    <>
      {error && (
        <Notice kind="error" testId="convert-error">
          {error}
        </Notice>
      )}
      <div class={facts ? "actions sticky" : "actions"} data-testid="convert-bar">
        <button type="submit" class="button primary large" disabled={disabled} data-testid="convert">
          {again ? t("convert.again") : t("convert.button")}
        </button>
        {phase.kind === "uploading" && (
          <div class="progress" role="status">
            <progress max={100} value={phase.percent} aria-label={t("convert.uploading", { percent: phase.percent })} />
            <span>{t("convert.uploading", { percent: phase.percent })}</span>
          </div>
        )}
        {phase.kind === "working" && (
          <div class="progress" role="status">
            <progress aria-label={t("convert.working")} />
            <span>{t("convert.working")}</span>
          </div>
        )}
      </div>
    </>
  );
}

/** Step 2: the target, the flow's own fields, the overrides and the Convert bar. */
export function ProfileStep({ prefix, onSubmit, field, options, conversion, facts, held, children }: {
  prefix: string;
  onSubmit: (event: Event) => void;
  field: Omit<TargetFieldProps, "prefix" | "busy">;
  options: Options;
  conversion: ReturnType<typeof useConversion>;
  facts: Suggestion | null;
  /** Why Convert waits besides a conversion under way (no project, no target, the flow's own reason). */
  held: boolean;
  children: ComponentChildren;
}) {
  const { t } = useI18n();
  return (
    <form class="card" aria-labelledby={`${prefix}-step2`} onSubmit={onSubmit}>
      <h2 id={`${prefix}-step2`} class="card-title">
        {t("step.profile")}
      </h2>
      <TargetField prefix={prefix} busy={conversion.busy} {...field} />
      {children}
      <OverridesBox prefix={prefix} options={options} />
      <ConvertBar
        facts={facts}
        phase={conversion.phase}
        error={conversion.convertError}
        again={conversion.result !== null}
        disabled={conversion.busy || held}
      />
    </form>
  );
}

/** Step 3: the result, when there is one. */
export function ResultCard({ prefix, ...view }: { prefix: string } & ResultViewProps) {
  const { t } = useI18n();
  return (
    <section class="card" id={`${prefix}-result`} aria-labelledby={`${prefix}-step3`}>
      <h2 id={`${prefix}-step3`} class="card-title">
        {t("step.result")}
      </h2>
      <ResultView {...view} />
    </section>
  );
}
