// Retargeting a Bambu project to another Bambu printer: the target printer and the shared options only.
import { useEffect } from "preact/hooks";
import { useI18n } from "../i18n";
import { bambuTargetLabel, isBambuSource, nozzleShortfall, pickBambuTarget } from "../profiles";
import type { AppConfig } from "../types";
import { Notice } from "../components/Notice";
import { ProjectFacts } from "../components/ProjectFacts";
import { useConversion, useConvertOptions, useProjectReading, useTargets } from "./convertHooks";
import { CommonOptions, PageHead, ProfileStep, ProjectCard, ResultCard } from "./convertParts";

const PREFIX = "bambu";

export function BambuConvertPage({ config }: { config: AppConfig | null }) {
  const { t, locale } = useI18n();
  const { targets, targetsError, loadTargets } = useTargets("bambu");
  const options = useConvertOptions();
  const { profileId, setProfileId } = options;
  const maxMb = config?.max_upload_mb ?? null;
  const conversion = useConversion("bambu", maxMb);
  const { file, facts, factsError, reading, chooseFile, retry } = useProjectReading("bambu", maxMb, conversion.clear, () => {});

  // Preselect the first printer other than the project's own, by nozzles and diameter.
  useEffect(() => {
    if (!targets || targets.length === 0) return;
    if (targets.some((o) => o.id === profileId) && !facts) return;
    let pick = targets[0]!.id;
    if (facts) {
      const profiles = targets.map((o) => ({ id: o.id, name: o.label, nozzles: o.nozzles, nozzle_diameter: o.nozzle_diameter }));
      pick = pickBambuTarget(profiles, facts)?.id ?? pick;
    }
    setProfileId(pick);
  }, [targets, facts]);

  // This page retargets Bambu projects only: the service refuses the others, the page says so first.
  const notBambu = facts !== null && !isBambuSource(facts);
  const selected = targets?.find((o) => o.id === profileId) ?? null;
  const shortfall = facts && selected && !notBambu ? nozzleShortfall({ id: selected.id, name: selected.label, nozzles: selected.nozzles }, facts.filaments.length) : 0;
  let why: string | null = null;
  if (facts?.source_printer && !notBambu) {
    why = selected && selected.label === facts.source_printer ? t("profile.sameAsSource") : t("profile.whyBambu", { printer: facts.source_printer });
  }
  const choices = JSON.stringify([profileId, options.applyRules, options.clampSpeeds, options.overrides]);
  const stale = conversion.staleFor(choices);

  const convert = (event?: Event) => {
    event?.preventDefault();
    const profileName = targets?.find((o) => o.id === profileId)?.label ?? profileId;
    conversion.convert({
      file,
      facts,
      profileId,
      profileName: bambuTargetLabel({ id: profileId, name: profileName }, t, locale),
      choices,
      fill: options.fill,
    });
  };

  return (
    <PageHead prefix={PREFIX} title={t("bambu.title")} intro={t("bambu.intro")}>
      <ProjectCard prefix={PREFIX} file={file} maxMb={maxMb} busy={conversion.busy} reading={reading} factsError={factsError} retry={retry} chooseFile={chooseFile}>
        {notBambu && facts && (
          <Notice kind="error" testId="not-bambu">
            {t("bambu.notBambu", { printer: facts.source_printer || facts.source_slicer || t("facts.unknownPrinter") })}
          </Notice>
        )}
        {facts && (
          <div>
            <ProjectFacts facts={facts} mode="bambu" painted={false} />
          </div>
        )}
      </ProjectCard>

      <ProfileStep
        prefix={PREFIX}
        onSubmit={convert}
        options={options}
        field={{
          label: t("profile.bambuLabel"),
          targets,
          targetsError,
          loadTargets,
          profileId,
          setProfileId,
          optionText: (o) => `${bambuTargetLabel({ id: o.id, name: o.label }, t, locale)}${o.detail ? ` (${o.detail})` : ""}`,
          why,
          children: shortfall > 0 && selected && facts && (
            <p class="hint warn" data-testid="nozzle-warning" role="alert">
              {t(selected.nozzles === undefined || selected.nozzles === 1 ? "bambu.sharedNozzle.one" : "bambu.sharedNozzle", {
                printer: selected.label,
                nozzles: selected.nozzles ?? 1,
                filaments: facts.filaments.length,
              })}
            </p>
          ),
        }}
        conversion={conversion}
        facts={facts}
        held={!file || !facts || !profileId || notBambu}
      >
        <CommonOptions options={options} />
      </ProfileStep>

      {conversion.result && (
        <ResultCard
          prefix={PREFIX}
          result={conversion.result}
          mode="bambu"
          profile={conversion.resultProfile}
          stale={stale}
          fixTarget={`${PREFIX}-profile`}
          onConvertAgain={() => convert()}
        />
      )}
    </PageHead>
  );
}
