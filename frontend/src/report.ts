// How the conversion report reads to a person: section titles, summaries, columns and values in the interface's words.
import settingTable from "../../data/settings.json";
import type { MessageKey, Translate } from "./i18n";
import type { Locale } from "./locale";
import { TOOLHEADS } from "./slotmap";
import type { ReportWarning, Section } from "./types";

/** U1 targets are toolheads T1–T4; a Bambu target keeps numbered filament slots. */
export type ReportMode = "u1" | "bambu";

/** The ids an older service, which sent titles only, means by its English titles. */
const ID_OF_TITLE: Record<string, string> = {
  "Check before printing": "check",
  "Values clamped": "clamped",
  "Filament rules applied": "rules",
  "Filament slots": "slots",
  "Unused filaments": "unused-filaments",
  "Advanced overrides": "overrides",
  Placement: "placement",
  "Filament swap pauses": "pauses",
  "Settings carried over": "carried",
  "Per-height G-code": "height-gcode",
  "Left at the profile's value": "not-carried",
  "Printer identity": "identity",
  "Custom G-code": "gcode",
  "Keys dropped": "keys-dropped",
  "Model settings filtered": "model-keys",
  "Slice caches stripped": "slice-files",
};

/** The section's stable id, which the page keys on rather than on its English title. */
export function sectionId(section: Pick<Section, "id" | "title">): string {
  return section.id ?? ID_OF_TITLE[section.title] ?? section.title;
}

/** Section titles in the interface's words, by the section's id. */
const TITLES: Record<string, MessageKey> = {
  "identity": "section.identity",
  "gcode": "section.gcode",
  "keys-dropped": "section.keysDropped",
  "clamped": "section.clamped",
  "rules": "section.rules",
  "slots": "section.slots",
  "model-keys": "section.modelKeys",
  "slice-files": "section.sliceFiles",
  "overrides": "section.overrides",
  "pauses": "section.pauses",
  "check": "section.check",
  "carried": "section.carried",
  "placement": "section.placement",
  "unused-filaments": "section.unused",
  "not-carried": "section.notCarried",
  "height-gcode": "section.heightGcode",
};

/**
 * How the report is read, by what happened: what to check, what the conversion changed, what it kept from the
 * maker's project, what it took from the target printer, and what it removed.
 */
export type ReportGroup = "check" | "changed" | "carried" | "target" | "removed" | "other";
const GROUP_ORDER: ReportGroup[] = ["check", "changed", "carried", "target", "removed", "other"];

/** Where each known section belongs, by id; the service's coarser groups only place ids this page does not know. */
const ID_GROUPS: Record<string, ReportGroup> = {
  "check": "check",
  "clamped": "changed",
  "rules": "changed",
  "slots": "changed",
  "overrides": "changed",
  "pauses": "changed",
  "placement": "changed",
  "carried": "carried",
  "height-gcode": "carried",
  "identity": "target",
  "gcode": "target",
  "not-carried": "target",
  "keys-dropped": "removed",
  "model-keys": "removed",
  "slice-files": "removed",
  "unused-filaments": "removed",
};

/** The service's own group names, as this page's groups. */
const SERVICE_GROUPS: Record<string, ReportGroup> = { check: "check", changed: "changed", carried: "carried", profile: "target" };

function groupOf(section: Section): ReportGroup {
  return ID_GROUPS[sectionId(section)] ?? SERVICE_GROUPS[section.group ?? ""] ?? "other";
}

/** The sections in reading order under their group, each group once and only when it has sections. */
export function groupSections(sections: Section[]): { group: ReportGroup; sections: Section[] }[] {
  return GROUP_ORDER.map((group) => ({ group, sections: sections.filter((s) => groupOf(s) === group) })).filter((g) => g.sections.length > 0);
}

/** A group's heading; what was taken from the target names the U1 or, for a retarget, the target printer. */
export function groupTitle(group: ReportGroup, t: Translate, mode: ReportMode): string {
  if (group === "target") return t(mode === "u1" ? "group.target" : "group.targetBambu");
  return t(`group.${group}` as MessageKey);
}

const SETTINGS = (settingTable as { settings: Record<string, { label?: { en: string; fr: string } }> }).settings;

/** The slicer's name for a setting in the interface's language; null for a key it does not name. */
export function settingLabel(key: string, locale: Locale): string | null {
  const entry = SETTINGS[key.replace(/\[\d+\]$/, "")]?.label;
  return entry ? entry[locale] : null;
}

/** Column names of the report's event records. */
const COLUMNS: Record<string, MessageKey> = {
  key: "col.key",
  from_value: "col.before",
  to_value: "col.after",
  from_bytes: "col.bytesBefore",
  to_bytes: "col.bytesAfter",
  reason: "col.reason",
  ceiling: "col.ceiling",
  rule_name: "col.rule",
  priority: "col.priority",
  matched_on: "col.because",
  overrides_applied: "col.sets",
  from_index: "col.filament",
  filament_id: "col.filamentProfile",
  z: "col.height",
  toolhead: "col.toolhead",
  from_slot: "col.fromFilament",
  to_slot: "col.toFilament",
  from_colour: "col.fromColour",
  to_colour: "col.toColour",
  label: "col.label",
  change: "col.change",
  slots: "col.ruleSlots",
  replaced: "col.replaced",
  unused: "col.unused",
};

const CHANGES: Record<string, MessageKey> = {
  added: "change.added",
  replaced: "change.replaced",
  removed: "change.removed",
};

const EVIDENCE: Record<string, MessageKey> = {
  base_profile: "evidence.baseProfile",
  filament_index: "evidence.filament",
  filament_indexes: "evidence.filaments",
  filament_settings_id: "evidence.settingsId",
  filament_vendor: "evidence.vendor",
  filament_type: "evidence.type",
};

/** Why a setting was left at the profile's value, in words. */
const REASONS: Record<string, MessageKey> = {
  "not-in-target-schema": "reason.notInTarget",
  "no-equivalent": "reason.noEquivalent",
  "printer-setting": "reason.printerSetting",
  "not-set": "reason.notSet",
  "unmapped-value": "reason.unmappedValue",
  "unreadable-value": "reason.unreadableValue",
  formula: "reason.formula",
  "out-of-range": "reason.outOfRange",
  "no-part": "reason.noPart",
};

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** A setting's value as text: lists as their elements separated by commas, never as JSON. */
export function valueText(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "string") return value === "" ? "“”" : value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value)) return value.length === 0 ? "—" : value.map(valueText).join(", ");
  if (isRecord(value))
    return Object.entries(value)
      .map(([k, v]) => `${k}: ${valueText(v)}`)
      .join("; ");
  return String(value);
}

/** Why a rule matched, as labelled pairs; the filament is counted from 1 as everywhere else on screen. */
export function evidencePairs(evidence: Record<string, unknown>, t: Translate): [string, string][] {
  if (evidence["matched"] === "unconditional") return [[t("evidence.always"), ""]];
  return Object.entries(evidence).map(([key, value]) => {
    const label = EVIDENCE[key] ? t(EVIDENCE[key]) : key;
    if (key === "filament_index" && typeof value === "number") return [label, String(value + 1)];
    // Every filament the rule tunes, numbered from 1 as the interface shows filaments.
    if (key === "filament_indexes" && Array.isArray(value)) return [label, value.map((i) => String(Number(i) + 1)).join(", ")];
    return [label, valueText(value)];
  });
}

export function sectionTitle(section: Pick<Section, "id" | "title">, t: Translate): string {
  const key = TITLES[sectionId(section)];
  return key ? t(key) : section.title;
}

export function columnLabel(field: string, t: Translate, mode: ReportMode): string {
  if (field === "to_index") return mode === "u1" ? t("col.toToolhead") : t("col.targetSlot");
  const key = COLUMNS[field];
  return key ? t(key) : field.replace(/_/g, " ");
}

/**
 * A target slot as the user knows it: T1–T4 on the U1, slot numbers from 1 elsewhere, "none" when
 * dropped. A painted U1 project keeps all its slots, so a fifth one is a slot with no toolhead of its own.
 */
export function targetSlotText(index: number, t: Translate, mode: ReportMode): string {
  if (index < 0) return mode === "u1" ? t("report.noToolhead") : t("report.dropped");
  if (mode === "bambu") return String(index + 1);
  return index < TOOLHEADS ? `T${index + 1}` : t("report.extraSlot", { n: index + 1 });
}

/** One table cell: plain text, or labelled pairs for the records a rule match carries. */
export type Cell = { text: string } | { pairs: [string, string][] };

/**
 * A limited value that went up: the project left it unset (0 or -1 means "use the default") and it took the
 * profile's value. Read as "0 → 10000" it would look like a raise the maker asked for.
 */
export function isUnsetFill(row: Record<string, unknown>): boolean {
  if (!("ceiling" in row)) return false;
  const from = Number(row["from_value"]);
  const to = Number(row["to_value"]);
  return Number.isFinite(from) && Number.isFinite(to) && from <= 0 && from < to;
}

export function cellValue(field: string, value: unknown, t: Translate, mode: ReportMode, row?: Record<string, unknown>): Cell {
  if (row && isUnsetFill(row)) {
    if (field === "from_value") return { text: t("report.unsetValue", { value: valueText(value) }) };
    if (field === "to_value") return { text: t("report.profileValue", { value: valueText(value) }) };
  }
  if (field === "matched_on" && isRecord(value)) return { pairs: evidencePairs(value, t) };
  if (field === "overrides_applied" && isRecord(value)) return { pairs: Object.entries(value).map(([k, v]) => [k, valueText(v)]) };
  if (typeof value === "number") {
    if (field === "from_index") return { text: String(value + 1) };
    if (field === "to_index") return { text: targetSlotText(value, t, mode) };
    if (field === "toolhead") return { text: `T${value}` };
  }
  if (field === "reason" && typeof value === "string" && REASONS[value]) return { text: t(REASONS[value]) };
  if (field === "from_value" && value === null) return { text: t("report.absent") };
  if (field === "change" && typeof value === "string" && CHANGES[value]) return { text: t(CHANGES[value]) };
  // The filaments a rule tuned, counted from 1 as on screen; none listed means every filament.
  if (field === "slots" && Array.isArray(value)) return { text: value.length === 0 ? t("report.allFilaments") : value.map((v) => String(Number(v) + 1)).join(", ") };
  if (field === "replaced" && Array.isArray(value) && value.length === 0) return { text: "—" };
  if (field === "unused" && typeof value === "boolean") return { text: value ? t("slots.unused") : "—" };
  return { text: valueText(value) };
}

/** A value above the profile's limit went down to it; an unset one (0 or -1) took the profile's value. */
function clampSummary(details: unknown, t: Translate): string {
  const rows = list(details);
  const filled = rows.filter((c) => Number(c["from_value"]) < Number(c["to_value"])).length;
  const reduced = rows.length - filled;
  const parts: string[] = [];
  if (reduced > 0) parts.push(counted(t, "sum.clamped", "sum.clamped.one", reduced));
  if (filled > 0) parts.push(counted(t, "sum.clampFilled", "sum.clampFilled.one", filled));
  return parts.join(", ");
}

function counted(t: Translate, key: MessageKey, one: MessageKey, n: number, vars: Record<string, string | number> = {}): string {
  return t(n === 1 ? one : key, { n, ...vars });
}

function list(details: unknown): Record<string, unknown>[] {
  return Array.isArray(details) ? details.filter(isRecord) : [];
}

function size(details: unknown): number {
  if (Array.isArray(details)) return details.length;
  if (isRecord(details)) return Object.keys(details).length;
  return 0;
}

function identitySummary(details: unknown, t: Translate): string {
  const swaps = list(details);
  const printer = swaps.filter((s) => s["key"] === "printer_model" || s["key"] === "printer_settings_id");
  const shown = printer.find((s) => s["key"] === "printer_model") ?? printer[0];
  if (!shown) return counted(t, "sum.identity", "sum.identity.one", swaps.length);
  const side = (v: unknown) => (v === null || v === undefined || v === "" ? t("facts.unknownPrinter") : valueText(v));
  return t("sum.printer", { from: side(shown["from_value"]), to: side(shown["to_value"]) });
}

function slotSummary(details: unknown, t: Translate, mode: ReportMode): string {
  const remaps = list(details);
  const targets = [...new Set(remaps.map((r) => r["to_index"]).filter((v): v is number => typeof v === "number" && v >= 0))].sort((a, b) => a - b);
  const dropped = remaps.filter((r) => typeof r["to_index"] === "number" && r["to_index"] < 0).length;
  const where = targets.map((i) => targetSlotText(i, t, mode)).join(", ");
  const head =
    mode === "u1"
      ? counted(t, "sum.slotsU1", "sum.slotsU1.one", remaps.length, { where })
      : counted(t, "sum.slotsBambu", "sum.slotsBambu.one", remaps.length, { where });
  if (dropped === 0) return head;
  return head + t(mode === "u1" ? "sum.slotsNoToolhead" : "sum.slotsDropped", { n: dropped });
}

const PLACEMENT_RULES = ["kept", "shifted", "centred", "does_not_fit"] as const;
type PlacementRule = (typeof PLACEMENT_RULES)[number];

function placementRule(details: unknown): PlacementRule | null {
  const rule = isRecord(details) ? details["rule"] : null;
  return PLACEMENT_RULES.find((r) => r === rule) ?? null;
}

/** Where the objects went, in the interface's words; null for a record this interface does not know. */
function placementSummary(details: unknown, t: Translate): string | null {
  const rule = placementRule(details);
  if (!rule || !isRecord(details)) return null;
  const moved = rule !== "kept";
  const where = valueText(details[moved ? "after" : "before"] ?? details["after"]);
  return t(`sum.placement.${rule}`, { dx: valueText(details["dx"]), dy: valueText(details["dy"]), where });
}

/** The placement record as labelled rows; the service's own sentence only repeats the summary. */
export function placementRows(details: unknown, t: Translate): [string, string][] | null {
  const rule = placementRule(details);
  if (!rule || !isRecord(details)) return null;
  const rows: [string, string][] = [[t("place.rule"), t(`place.rule.${rule}`)]];
  if (rule !== "kept") rows.push([t("place.move"), `${valueText(details["dx"])} mm, ${valueText(details["dy"])} mm`]);
  if (details["before"] !== undefined) rows.push([t("place.before"), valueText(details["before"])]);
  if (details["after"] !== undefined) rows.push([t("place.after"), valueText(details["after"])]);
  return rows;
}

/**
 * The one-line summary in the interface's language. The service writes its own in the language of
 * its settings, which need not be the one on screen; it stands in for titles this interface does not know.
 */
export function sectionSummary(section: Section, t: Translate, mode: ReportMode): string {
  const n = size(section.details);
  switch (sectionId(section)) {
    case "identity":
      return identitySummary(section.details, t);
    case "gcode":
      return counted(t, "sum.gcode", "sum.gcode.one", n);
    case "keys-dropped":
      return counted(t, "sum.keysDropped", "sum.keysDropped.one", n);
    case "clamped":
      return clampSummary(section.details, t);
    case "rules": {
      const names = list(section.details)
        .map((m) => valueText(m["rule_name"]))
        .join(", ");
      return counted(t, "sum.rules", "sum.rules.one", n, { names });
    }
    case "slots":
      return slotSummary(section.details, t, mode);
    case "unused-filaments": {
      const names = list(section.details)
        .map((e) => `${Number(e["from_index"]) + 1}${e["filament_id"] ? ` (${valueText(e["filament_id"])})` : ""}`)
        .join(", ");
      return t("sum.unused", { names });
    }
    case "model-keys":
      return counted(t, "sum.modelKeys", "sum.modelKeys.one", n);
    case "slice-files":
      return counted(t, "sum.sliceFiles", "sum.sliceFiles.one", n);
    case "overrides":
      return counted(t, "sum.overrides", "sum.overrides.one", n);
    case "pauses":
      return counted(t, "sum.pauses", "sum.pauses.one", n);
    case "placement":
      return placementSummary(section.details, t) ?? section.summary;
    case "not-carried":
      return counted(t, "sum.notCarried", "sum.notCarried.one", n);
    case "height-gcode":
      return counted(t, "sum.heightGcode", "sum.heightGcode.one", n);
    default:
      return section.summary;
  }
}

function numbers(value: unknown): string {
  return Array.isArray(value) ? value.map((v) => valueText(v)).join(", ") : valueText(value);
}

/**
 * A warning in the interface's language when this interface knows its kind; otherwise the service's own text,
 * which follows the service's language.
 */
export function warningText(warning: ReportWarning, t: Translate): string {
  const e = warning.evidence ?? {};
  switch (warning.code) {
    case "slots.beyond_toolheads":
      return t("warn.beyondToolheads", { filaments: numbers(e["filaments"]), heads: valueText(e["toolheads"]) });
    case "slots.dropped":
      return t("warn.dropped", { filaments: numbers(e["filaments"]) });
    case "rules.conflict": {
      const slot = e["slot"];
      const where = typeof slot === "number" ? t("warn.onFilament", { n: slot + 1 }) : t("warn.wholeProject");
      return t("warn.ruleConflict", {
        key: valueText(e["key"]),
        where,
        winner: valueText(e["winner"]),
        overridden: valueText(e["overridden"]),
      });
    }
    default:
      return warning.message;
  }
}
