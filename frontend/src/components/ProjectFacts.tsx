// What the suggestion found in the uploaded project: its printer, its slicer, its filaments and the warnings.
import { useI18n, type Translate } from "../i18n";
import { TOOLHEADS, usedSlots } from "../slotmap";
import type { Suggestion } from "../types";
import { Swatch } from "./Swatch";

/** painted: the model holds paint data; the service's own flag only says several filaments and no colour plan. */
export function projectWarnings(facts: Suggestion, t: Translate, mode: "u1" | "bambu", painted = false): string[] {
  const warnings: string[] = [];
  // The U1 tab asks what to do with such a project instead.
  if (facts.already_converted && mode !== "u1") warnings.push(t("warn.alreadyConverted", { printer: facts.source_printer || "Snapmaker" }));
  if (mode === "u1") {
    if (painted) warnings.push(t("warn.painted"));
    else if (facts.is_painted_model) warnings.push(t("warn.noPlan"));
    if (facts.is_multiplate) warnings.push(t("warn.multiplate"));
    if (facts.is_oversized) warnings.push(t("warn.oversized"));
    if (facts.is_colour_mixed) warnings.push(t("warn.mixed"));
    // Unused filaments are left out by themselves: only more used ones than toolheads give the maker something to do.
    const used = usedSlots(facts.filaments.length, facts.filament_usage).length;
    if (used > TOOLHEADS) warnings.push(t("warn.tooMany", { n: used }));
  }
  return warnings;
}

export function ProjectFacts({ facts, mode, painted = false }: { facts: Suggestion; mode: "u1" | "bambu"; painted?: boolean }) {
  const { t } = useI18n();
  const warnings = projectWarnings(facts, t, mode, painted);
  const slicer = facts.already_converted ? "Snapmaker Orca" : (facts.source_slicer ?? t("facts.bambuOrca"));
  return (
    <div class="facts" data-testid="project-facts">
      <dl class="fact-grid">
        <div>
          <dt>{t("facts.printer")}</dt>
          <dd>{facts.source_printer || t("facts.unknownPrinter")}</dd>
        </div>
        <div>
          <dt>{t("facts.slicer")}</dt>
          <dd>{slicer}</dd>
        </div>
      </dl>
      <h3 class="subhead">{t("facts.filaments")}</h3>
      {facts.filaments.length === 0 ? (
        <p class="muted">{t("facts.noFilaments")}</p>
      ) : (
        <ul class="filament-list">
          {facts.filaments.map((f) => (
            <li key={f.index} class="filament">
              <Swatch colour={f.colour} size="lg" />
              <div class="filament-text">
                <div class="filament-name">
                  <span class="filament-index">{f.index + 1}</span> {f.filament_type ?? "?"}
                  {f.vendor ? <span class="muted"> · {f.vendor}</span> : null}
                </div>
                <div class="filament-id muted" title={f.settings_id ?? undefined}>
                  {f.settings_id ?? ""} {f.colour ? <span class="mono">{f.colour}</span> : <span>{t("facts.noColour")}</span>}
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
      {warnings.length > 0 && (
        <div class="warnings" role="status" data-testid="warnings">
          <h3 class="subhead">{t("warn.title")}</h3>
          <ul>
            {warnings.map((w) => (
              <li key={w}>
                <span class="warn-icon" aria-hidden="true">
                  !
                </span>
                {w}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
