// Converting a project for the Snapmaker U1: reference profile, options, slot map and bed view.
import { useEffect, useState } from "preact/hooks";
import { useI18n } from "../i18n";
import { volumeByFilament } from "../model3mf";
import { mergesOf, plannedAssignments, slotMapJson, type Assignment, type Merge } from "../slotmap";
import type { AppConfig } from "../types";
import { BedView } from "../components/BedView";
import { Notice } from "../components/Notice";
import { ProjectFacts } from "../components/ProjectFacts";
import { SlotMapEditor } from "../components/SlotMapEditor";
import { useConversion, useConvertOptions, useProjectReading, useTargets } from "./convertHooks";
import { CommonOptions, PageHead, ProfileStep, ProjectCard, ResultCard } from "./convertParts";

const PREFIX = "u1";

function textOf(value: unknown): string | null {
  if (value === null || value === undefined || value === "") return null;
  return typeof value === "string" ? value : String(value);
}

export function U1ConvertPage({ config }: { config: AppConfig | null }) {
  const { t } = useI18n();
  const { targets, targetsError, loadTargets } = useTargets("u1");
  const options = useConvertOptions();
  const { profileId, setProfileId } = options;
  const maxMb = config?.max_upload_mb ?? null;
  const conversion = useConversion("u1", maxMb);
  // A project already for the U1: kept as it is unless the maker confirms converting it again.
  const [alreadyChoice, setAlreadyChoice] = useState<"ask" | "keep" | "convert">("ask");
  const [insertPauses, setInsertPauses] = useState(false);
  const [assignments, setAssignments] = useState<Assignment[]>([]);
  // The filaments the shown result merged onto shared toolheads.
  const [resultMerges, setResultMerges] = useState<Merge[]>([]);

  const { file, facts, factsError, reading, geometry, chooseFile, retry } = useProjectReading(
    "u1",
    maxMb,
    () => {
      setAlreadyChoice("ask");
      conversion.clear();
      setAssignments([]);
    },
    (found) => {
      setAssignments(plannedAssignments(found.filaments.length, found.filament_usage));
      if (found.is_painted_model) setInsertPauses(false);
    },
  );

  // Preselect the suggested profile once the project is read, the first one before.
  useEffect(() => {
    if (!targets || targets.length === 0) return;
    if (targets.some((o) => o.id === profileId) && !facts) return;
    const suggested = facts && targets.some((o) => o.id === facts.profile_id) ? facts.profile_id : null;
    setProfileId(suggested ?? targets[0]!.id);
  }, [targets, facts]);

  // Paint is what the model holds; the service's own flag means "several filaments without a colour plan",
  // which is what keeps swap pauses off, since they follow that plan.
  const painted = geometry ? geometry.painted : false;
  const noColourPlan = facts?.is_painted_model ?? false;
  const pausesOff = painted || noColourPlan;
  const pausesOn = insertPauses && !pausesOff;
  // The service measures what each filament prints (PrusaSlicer volumes, painting, colour plans); the page's own
  // reading of the archive is only the fallback of a service that does not say.
  const usage = facts?.filament_usage?.known ? facts.filament_usage : null;
  const volumes = !usage && geometry ? volumeByFilament(geometry) : null;
  const totalVolume = volumes ? [...volumes.values()].reduce((a, b) => a + b, 0) : 0;
  const shares =
    facts?.filaments.map((_, slot) =>
      usage ? (usage.shares?.[String(slot + 1)] ?? 0) : volumes && totalVolume > 0 ? (volumes.get(slot + 1) ?? 0) / totalVolume : null,
    ) ?? [];
  const alreadyU1 = facts !== null && facts.already_converted;
  const heldBack = alreadyU1 && alreadyChoice !== "convert";

  const choices = JSON.stringify([profileId, options.applyRules, options.clampSpeeds, options.overrides, assignments, pausesOn]);
  const stale = conversion.staleFor(choices);

  const convert = (event?: Event) => {
    event?.preventDefault();
    const madeWithMap = assignments;
    conversion.convert({
      file,
      facts,
      profileId,
      profileName: targets?.find((o) => o.id === profileId)?.label ?? profileId,
      choices,
      fill: (form) => {
        options.fill(form);
        form.append("slot_map", slotMapJson(madeWithMap, usage));
        form.append("insert_swap_pauses", pausesOn ? "true" : "false");
      },
      onAnswer: () => setResultMerges(mergesOf(madeWithMap, usage)),
    });
  };

  let why: string | null = null;
  if (facts && profileId === facts.profile_id) {
    const layer = textOf(facts.matched_on?.layer_height);
    const print = textOf(facts.matched_on?.print_settings_id);
    why = layer && print ? t("profile.why", { layer: `${layer} mm`, print }) : t("profile.whyPlain");
  }

  return (
    <PageHead prefix={PREFIX} title={t("convert.title")} intro={t("convert.intro")}>
      <ProjectCard prefix={PREFIX} file={file} maxMb={maxMb} busy={conversion.busy} reading={reading} factsError={factsError} retry={retry} chooseFile={chooseFile}>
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
        {facts && (
          <div class={geometry ? "split" : ""}>
            <ProjectFacts facts={facts} mode="u1" painted={painted} />
            {geometry && (
              <div>
                <h3 class="subhead">{t("bed.title")}</h3>
                <BedView geometry={geometry} filaments={facts.filaments} />
              </div>
            )}
          </div>
        )}
      </ProjectCard>

      <ProfileStep
        prefix={PREFIX}
        onSubmit={convert}
        options={options}
        field={{
          label: t("profile.label"),
          targets,
          targetsError,
          loadTargets,
          profileId,
          setProfileId,
          optionText: (o) => `${o.label}${o.detail ? ` (${o.detail})` : ""}${o.id === facts?.profile_id ? ` — ${t("profile.suggested")}` : ""}`,
          why,
        }}
        conversion={conversion}
        facts={facts}
        held={!file || !facts || !profileId || heldBack}
      >
        <CommonOptions options={options}>
          <label class={`check${pausesOff ? " disabled" : ""}`}>
            <input
              type="checkbox"
              checked={pausesOn}
              disabled={pausesOff}
              aria-describedby={`${PREFIX}-pauses-hint`}
              onChange={(e) => setInsertPauses((e.currentTarget as HTMLInputElement).checked)}
            />
            <span>
              {t("options.pauses")}{" "}
              <span id={`${PREFIX}-pauses-hint`} class="muted small">
                {painted ? t("options.pausesPainted") : noColourPlan ? t("options.pausesNoPlan") : t("options.pausesHint")}
              </span>
            </span>
          </label>
        </CommonOptions>

        {facts && facts.filaments.length > 0 && (
          <SlotMapEditor
            filaments={facts.filaments}
            assignments={assignments}
            painted={painted}
            pausesOn={pausesOn}
            pausesAvailable={!pausesOff}
            temperatures={geometry?.temperatures ?? []}
            shares={shares}
            usage={usage}
            id={`${PREFIX}-slotmap`}
            onChange={setAssignments}
          />
        )}

      </ProfileStep>

      {conversion.result && (
        <ResultCard
          prefix={PREFIX}
          result={conversion.result}
          mode="u1"
          profile={conversion.resultProfile}
          stale={stale}
          merges={resultMerges}
          filaments={facts?.filaments ?? []}
          fixTarget={`${PREFIX}-slotmap`}
          onConvertAgain={() => convert()}
        />
      )}
    </PageHead>
  );
}
