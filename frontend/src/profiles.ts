// Names of target printers in the pickers: a Bambu target's name is only its printer model, so the nozzle is added when the profile's id tells it.
import { formatNumber, type Translate } from "./i18n";
import type { Locale } from "./locale";
import type { BambuProfile } from "./types";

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
