// Names of target printers in the pickers: a Bambu target's name is only its printer model, so the nozzle is added when the profile's id tells it.
import { formatNumber, type Translate } from "./i18n";
import type { Locale } from "./locale";
import type { BambuProfile, Suggestion } from "./types";

/** The nozzle diameter in a profile id made from a file name such as "Bambu Lab A1 0.2 nozzle - Cube". */
export function nozzleFromId(id: string): number | null {
  const match = /(?:^|[-_ ])(\d+(?:\.\d+)?)[-_ ]nozzle(?:$|[-_ ])/i.exec(id);
  if (!match) return null;
  const value = Number(match[1]);
  return Number.isFinite(value) && value > 0 ? value : null;
}

/** "Bambu Lab A1 (0.2 mm nozzle)": two profiles of one printer with different nozzles stay apart. */
export function bambuTargetLabel(profile: BambuProfile, t: Translate, locale: Locale): string {
  const nozzle = nozzleFromId(profile.id);
  if (nozzle === null || /nozzle|buse/i.test(profile.name)) return profile.name;
  return t("profile.withNozzle", { name: profile.name, nozzle: formatNumber(locale, nozzle, 2) });
}

/** A project the Bambu tab can retarget: one saved for a Bambu Lab printer, by an Orca-family slicer. */
export function isBambuSource(facts: Pick<Suggestion, "source_printer" | "source_slicer">): boolean {
  return facts.source_slicer === null && facts.source_printer.trim().toLowerCase().startsWith("bambu lab");
}

function sameNozzle(a: number | null | undefined, b: number | null | undefined): boolean {
  return typeof a === "number" && typeof b === "number" && Math.abs(a - b) < 1e-6;
}

/**
 * The target to preselect: another printer with the project's nozzle, else any with that nozzle, else another
 * printer. A profile without a stated nozzle is judged by the one its id names.
 */
export function pickBambuTarget(targets: BambuProfile[], facts: Pick<Suggestion, "source_printer" | "nozzle_diameter">): BambuProfile | null {
  const nozzle = (p: BambuProfile) => p.nozzle_diameter ?? nozzleFromId(p.id);
  const other = (p: BambuProfile) => p.name !== facts.source_printer;
  const fits = (p: BambuProfile) => sameNozzle(nozzle(p), facts.nozzle_diameter);
  return targets.find((p) => fits(p) && other(p)) ?? targets.find(fits) ?? targets.find(other) ?? targets[0] ?? null;
}

/** How many filaments share a nozzle short: 0 when the target has a nozzle for each. */
export function nozzleShortfall(target: BambuProfile, filaments: number): number {
  return Math.max(0, filaments - (target.nozzles ?? 1));
}
