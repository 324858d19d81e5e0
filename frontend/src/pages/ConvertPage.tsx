// Both conversion flows: for the U1 (reference profiles, slot map, bed view) and Bambu to Bambu (target printer only).
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { errorMessage } from "../errors";
import { useI18n, formatNumber } from "../i18n";
import { volumeByFilament } from "../model3mf";
import { useProjectReading, useTargets, type Mode } from "./convertHooks";
import { ApiError } from "../errors";
import { bambuTargetLabel, isBambuSource, nozzleShortfall, pickBambuTarget } from "../profiles";
import { mergesOf, plannedAssignments, slotMapJson, type Assignment, type Merge } from "../slotmap";
import type { AppConfig, ConvertResult } from "../types";
import { BedView } from "../components/BedView";
import { DropZone } from "../components/DropZone";
import { Notice } from "../components/Notice";
import { ProjectFacts } from "../components/ProjectFacts";
import { ResultView } from "../components/ResultView";
import { SlotMapEditor } from "../components/SlotMapEditor";
import { UnknownKeys } from "../components/UnknownKeys";
import { overrideKeys, useUnknownKeys } from "../keycheck";

type Phase = { kind: "idle" } | { kind: "uploading"; percent: number } | { kind: "working" };

function textOf(value: unknown): string | null {
  if (value === null || value === undefined || value === "") return null;
  return typeof value === "string" ? value : String(value);
}

export function ConvertPage({ mode, config }: { mode: Mode; config: AppConfig | null }) {
  const { t, locale } = useI18n();
  const errTexts = { network: t("error.network"), http: t("error.http") };
  const prefix = mode === "u1" ? "u1" : "bambu";

  const { targets, targetsError, loadTargets } = useTargets(mode);
  // A project already for the U1: kept as it is unless the maker confirms converting it again.
  const [alreadyChoice, setAlreadyChoice] = useState<"ask" | "keep" | "convert">("ask");
  const [profileId, setProfileId] = useState("");
  const [applyRules, setApplyRules] = useState(true);
  const [clampSpeeds, setClampSpeeds] = useState(true);
  const [insertPauses, setInsertPauses] = useState(false);
  const [overrides, setOverrides] = useState("");
  const [assignments, setAssignments] = useState<Assignment[]>([]);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [result, setResult] = useState<ConvertResult | null>(null);
  const [resultProfile, setResultProfile] = useState<string | null>(null);
  // The choices the shown result was made with, and the filaments it merged onto shared toolheads.
  const [resultChoices, setResultChoices] = useState<string | null>(null);
  const [resultMerges, setResultMerges] = useState<Merge[]>([]);
  const [convertError, setConvertError] = useState<string | null>(null);

  const maxMb = config?.max_upload_mb ?? null;
  const { file, facts, factsError, reading, geometry, chooseFile, retry } = useProjectReading(
    mode,
    maxMb,
    () => {
      setAlreadyChoice("ask");
      setResult(null);
      setConvertError(null);
      setAssignments([]);
    },
    (found) => {
      setAssignments(plannedAssignments(found.filaments.length, found.filament_usage));
      if (found.is_painted_model) setInsertPauses(false);
    },
  );

  // Preselect: the suggestion for the U1, the first printer other than the source one for Bambu.
  useEffect(() => {
    if (!targets || targets.length === 0) return;
    if (targets.some((o) => o.id === profileId) && !facts) return;
    let pick = targets[0]!.id;
    if (facts && mode === "u1" && targets.some((o) => o.id === facts.profile_id)) pick = facts.profile_id;
    if (facts && mode === "bambu") {
      const profiles = targets.map((o) => ({ id: o.id, name: o.label, nozzles: o.nozzles, nozzle_diameter: o.nozzle_diameter }));
      pick = pickBambuTarget(profiles, facts)?.id ?? pick;
    }
    setProfileId(pick);
  }, [targets, facts]);

  // Paint is what the model holds; the service's own flag means "several filaments without a colour plan",
  // which is what keeps swap pauses off, since they follow that plan.
  const painted = geometry ? geometry.painted : false;
  const noColourPlan = facts?.is_painted_model ?? false;
  const pausesOff = painted || noColourPlan;
  // The service measures what each filament prints (PrusaSlicer volumes, painting, colour plans); the page's own
  // reading of the archive is only the fallback of a service that does not say.
  const usage = facts?.filament_usage?.known ? facts.filament_usage : null;
  const volumes = !usage && geometry ? volumeByFilament(geometry) : null;
  const totalVolume = volumes ? [...volumes.values()].reduce((a, b) => a + b, 0) : 0;
  const shares =
    facts?.filaments.map((_, slot) =>
      usage ? (usage.shares?.[String(slot + 1)] ?? 0) : volumes && totalVolume > 0 ? (volumes.get(slot + 1) ?? 0) / totalVolume : null,
    ) ?? [];
  const busy = phase.kind !== "idle";
  const unknownOverrides = useUnknownKeys(overrideKeys(overrides));
  // The Bambu tab retargets Bambu projects only: the service refuses the others, the page says so first.
  const notBambu = mode === "bambu" && facts !== null && !isBambuSource(facts);
  const alreadyU1 = mode === "u1" && facts !== null && facts.already_converted;
  const heldBack = alreadyU1 && alreadyChoice !== "convert";

  const choices = JSON.stringify([profileId, applyRules, clampSpeeds, overrides, mode === "u1" ? assignments : [], mode === "u1" && insertPauses && !pausesOff]);
  const stale = result !== null && resultChoices !== null && resultChoices !== choices;

  const convert = (event?: Event) => {
    event?.preventDefault();
    setConvertError(null);
    if (!file) return setConvertError(t("convert.needFile"));
    if (!facts) return setConvertError(t("convert.needFacts"));
    if (!profileId) return setConvertError(t("convert.needProfile"));
    if (maxMb !== null && file.size > maxMb * 1024 * 1024) {
      return setConvertError(t("error.tooLarge", { size: formatNumber(locale, file.size / (1024 * 1024), 1), max: maxMb }));
    }
    const form = (withFile: boolean) => {
      const f = new FormData();
      if (withFile || !facts.upload_token) f.append("file", file, file.name);
      else f.append("upload_token", facts.upload_token);
      fill(f);
      return f;
    };
    const fill = (form: FormData) => {
    form.append("reference_profile", profileId);
    form.append("apply_rules", applyRules ? "true" : "false");
    form.append("clamp_speeds", clampSpeeds ? "true" : "false");
    form.append("advanced_overrides", overrides.trim() === "" ? "{}" : overrides);
    if (mode === "u1") {
      form.append("slot_map", slotMapJson(assignments, usage));
      form.append("insert_swap_pauses", insertPauses && !pausesOff ? "true" : "false");
    }
    };
    const madeWith = choices;
    const madeWithMap = assignments;
    setResult(null);
    setPhase({ kind: "uploading", percent: 0 });
    const profileName = targets?.find((o) => o.id === profileId)?.label ?? profileId;
    const send = (withFile: boolean) =>
      api.convert(mode === "u1" ? "/api/convert" : "/api/convert-bambu", form(withFile), {
        onProgress: ({ loaded, total }) => setPhase({ kind: "uploading", percent: total > 0 ? Math.round((loaded / total) * 100) : 0 }),
        onUploaded: () => setPhase({ kind: "working" }),
      });
    send(false)
      // The kept upload is swept after a few minutes: then the file goes again.
      .catch((err) => (err instanceof ApiError && err.status === 410 && facts.upload_token ? send(true) : Promise.reject(err)))
      .then((answer) => {
        setResult(answer);
        setResultChoices(madeWith);
        setResultMerges(mode === "u1" ? mergesOf(madeWithMap, usage) : []);
        setResultProfile(mode === "bambu" ? bambuTargetLabel({ id: profileId, name: profileName }, t, locale) : profileName);
        window.setTimeout(() => document.getElementById(`${prefix}-result`)?.scrollIntoView({ behavior: "smooth", block: "start" }), 50);
      })
      .catch((err) => setConvertError(errorMessage(err, errTexts)))
      .finally(() => setPhase({ kind: "idle" }));
  };

  const selected = targets?.find((o) => o.id === profileId) ?? null;
  const suggestedId = mode === "u1" ? facts?.profile_id : undefined;
  let why: string | null = null;
  if (facts && mode === "u1" && profileId === facts.profile_id) {
    const layer = textOf(facts.matched_on?.layer_height);
    const print = textOf(facts.matched_on?.print_settings_id);
    why = layer && print ? t("profile.why", { layer: `${layer} mm`, print }) : t("profile.whyPlain");
  }
  const shortfall =
    mode === "bambu" && facts && selected && !notBambu
      ? nozzleShortfall({ id: selected.id, name: selected.label, nozzles: selected.nozzles }, facts.filaments.length)
      : 0;
  if (facts && mode === "bambu" && facts.source_printer) {
    why = selected && selected.label === facts.source_printer ? t("profile.sameAsSource") : t("profile.whyBambu", { printer: facts.source_printer });
  }

  return (
    <div class="page" data-testid={`page-${prefix}`}>
      <div class="page-head">
        <h1>{mode === "u1" ? t("convert.title") : t("bambu.title")}</h1>
        <p class="lead">{mode === "u1" ? t("convert.intro") : t("bambu.intro")}</p>
      </div>

      <section class="card" aria-labelledby={`${prefix}-step1`}>
        <h2 id={`${prefix}-step1`} class="card-title">
          {t("step.project")}
        </h2>
        <DropZone
          id={`${prefix}-file`}
          file={file}
          maxMb={maxMb}
          disabled={busy || reading !== null}
          failure={factsError}
          onRetry={retry}
          onFile={chooseFile}
        />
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
        {alreadyU1 && file && alreadyChoice === "ask" && (
          <div class="notice notice-info already" role="status" data-testid="already-u1">
            <span>{t("already.ask", { name: file.name })}</span>
            <span class="row gap">
              <button type="button" class="button small primary" data-testid="already-keep" onClick={() => setAlreadyChoice("keep")}>
                {t("already.keep")}
              </button>
              <button type="button" class="button small ghost" data-testid="already-convert" onClick={() => setAlreadyChoice("convert")}>
                {t("already.convert")}
              </button>
            </span>
          </div>
        )}
        {alreadyU1 && file && alreadyChoice === "keep" && (
          <Notice kind="success" testId="already-kept" action={{ label: t("already.convert"), onClick: () => setAlreadyChoice("convert") }}>
            {t("already.kept", { name: file.name })}
          </Notice>
        )}
        {notBambu && facts && (
          <Notice kind="error" testId="not-bambu">
            {t("bambu.notBambu", { printer: facts.source_printer || facts.source_slicer || t("facts.unknownPrinter") })}
          </Notice>
        )}
        {facts && (
          <div class={mode === "u1" && geometry ? "split" : ""}>
            <ProjectFacts facts={facts} mode={mode} painted={painted} />
            {mode === "u1" && geometry && (
              <div>
                <h3 class="subhead">{t("bed.title")}</h3>
                <BedView geometry={geometry} filaments={facts.filaments} />
              </div>
            )}
          </div>
        )}
      </section>

      <form class="card" aria-labelledby={`${prefix}-step2`} onSubmit={convert}>
        <h2 id={`${prefix}-step2`} class="card-title">
          {t("step.profile")}
        </h2>
        {targetsError && (
          <Notice kind="error" action={{ label: t("common.retry"), onClick: loadTargets }}>
            {targetsError}
          </Notice>
        )}
        {targets && targets.length === 0 && <Notice kind="warning">{t("profile.empty")}</Notice>}
        <div class="field">
          <label for={`${prefix}-profile`}>{mode === "u1" ? t("profile.label") : t("profile.bambuLabel")}</label>
          <select
            id={`${prefix}-profile`}
            value={profileId}
            disabled={!targets || targets.length === 0 || busy}
            onChange={(e) => setProfileId((e.currentTarget as HTMLSelectElement).value)}
          >
            {!targets && <option value="">{t("common.loading")}</option>}
            {targets?.map((o) => (
              <option key={o.id} value={o.id}>
                {mode === "bambu" ? bambuTargetLabel({ id: o.id, name: o.label }, t, locale) : o.label}
                {o.detail ? ` (${o.detail})` : ""}
                {o.id === suggestedId ? ` — ${t("profile.suggested")}` : ""}
              </option>
            ))}
          </select>
          {why && !notBambu && (
            <p class="hint" data-testid="profile-why">
              {why}
            </p>
          )}
          {shortfall > 0 && selected && facts && (
            <p class="hint warn" data-testid="nozzle-warning" role="alert">
              {t(selected.nozzles === undefined || selected.nozzles === 1 ? "bambu.sharedNozzle.one" : "bambu.sharedNozzle", {
                printer: selected.label,
                nozzles: selected.nozzles ?? 1,
                filaments: facts.filaments.length,
              })}
            </p>
          )}
        </div>

        <fieldset class="options">
          <legend>{t("options.title")}</legend>
          <label class="check">
            <input type="checkbox" checked={applyRules} onChange={(e) => setApplyRules((e.currentTarget as HTMLInputElement).checked)} />
            <span>
              {t("options.applyRules")} <span class="muted small">{t("options.applyRulesHint")}</span>
            </span>
          </label>
          <label class="check">
            <input type="checkbox" checked={clampSpeeds} onChange={(e) => setClampSpeeds((e.currentTarget as HTMLInputElement).checked)} />
            <span>{t("options.clamp")}</span>
          </label>
          {mode === "u1" && (
            <label class={`check${pausesOff ? " disabled" : ""}`}>
              <input
                type="checkbox"
                checked={insertPauses && !pausesOff}
                disabled={pausesOff}
                aria-describedby={`${prefix}-pauses-hint`}
                onChange={(e) => setInsertPauses((e.currentTarget as HTMLInputElement).checked)}
              />
              <span>
                {t("options.pauses")}{" "}
                <span id={`${prefix}-pauses-hint`} class="muted small">
                  {painted ? t("options.pausesPainted") : noColourPlan ? t("options.pausesNoPlan") : t("options.pausesHint")}
                </span>
              </span>
            </label>
          )}
        </fieldset>

        {mode === "u1" && facts && facts.filaments.length > 0 && (
          <SlotMapEditor
            filaments={facts.filaments}
            assignments={assignments}
            painted={painted}
            pausesOn={insertPauses && !pausesOff}
            pausesAvailable={!pausesOff}
            temperatures={geometry?.temperatures ?? []}
            shares={shares}
            usage={usage}
            id={`${prefix}-slotmap`}
            onChange={setAssignments}
          />
        )}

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
              value={overrides}
              onInput={(e) => setOverrides((e.currentTarget as HTMLTextAreaElement).value)}
            />
            <p class="hint">{t("options.advancedHint")}</p>
            <UnknownKeys unknown={unknownOverrides} />
          </div>
        </details>

        {convertError && (
          <Notice kind="error" testId="convert-error">
            {convertError}
          </Notice>
        )}

        <div class={facts ? "actions sticky" : "actions"} data-testid="convert-bar">
          <button type="submit" class="button primary large" disabled={busy || !file || !facts || !profileId || notBambu || heldBack} data-testid="convert">
            {result ? t("convert.again") : t("convert.button")}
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
      </form>

      {result && (
        <section class="card" id={`${prefix}-result`} aria-labelledby={`${prefix}-step3`}>
          <h2 id={`${prefix}-step3`} class="card-title">
            {t("step.result")}
          </h2>
          <ResultView
            result={result}
            mode={mode}
            profile={resultProfile}
            stale={stale}
            merges={resultMerges}
            filaments={facts?.filaments ?? []}
            fixTarget={mode === "u1" ? `${prefix}-slotmap` : `${prefix}-profile`}
            onConvertAgain={() => convert()}
          />
        </section>
      )}
    </div>
  );
}
