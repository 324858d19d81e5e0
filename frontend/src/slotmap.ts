// The slot map editor's model: source filament slots assigned to the U1's four toolheads.

export const TOOLHEADS = 4;

/** 0-based toolhead for a source slot, or null when the slot gets no toolhead (only slots past T4). */
export type Assignment = number | null;

export interface SlotColour {
  index: number;
  colour: string | null;
}

/** The editor's starting point: slot i on toolhead i. Left as it is, the converter plans the slots itself. */
export function defaultAssignments(count: number): Assignment[] {
  return Array.from({ length: count }, (_, i) => (i < TOOLHEADS ? i : null));
}

/** Whether the map is where the editor started: the converter's own plan (see plannedAssignments). */
export function isDefault(assignments: Assignment[], usage?: FilamentUsage | null): boolean {
  const planned = plannedAssignments(assignments.length, usage);
  return assignments.every((t, i) => t === planned[i]);
}

/**
 * The slot_map form value: {} while the user keeps the converter's own mapping, so the converter
 * keeps choosing its slot count; otherwise every assigned slot spelled out, keys as decimal text.
 * Slots without a toolhead are left out, which makes the converter drop them.
 */
export function buildSlotMap(assignments: Assignment[], usage?: FilamentUsage | null): Record<string, number> {
  if (isDefault(assignments, usage)) return {};
  const map: Record<string, number> = {};
  assignments.forEach((toolhead, slot) => {
    if (toolhead !== null) map[String(slot)] = toolhead;
  });
  return map;
}

export function slotMapJson(assignments: Assignment[], usage?: FilamentUsage | null): string {
  return JSON.stringify(buildSlotMap(assignments, usage));
}

/** For each toolhead, the source slots it prints, in slot order. */
export function toolheadGroups(assignments: Assignment[]): number[][] {
  const groups: number[][] = Array.from({ length: TOOLHEADS }, () => []);
  assignments.forEach((toolhead, slot) => {
    if (toolhead !== null && toolhead >= 0 && toolhead < TOOLHEADS) groups[toolhead]!.push(slot);
  });
  return groups;
}

/** Toolheads that receive more than one source slot: these need a spool swap to show every colour. */
export function sharedToolheads(assignments: Assignment[]): number[] {
  return toolheadGroups(assignments)
    .map((slots, toolhead) => ({ slots, toolhead }))
    .filter((g) => g.slots.length > 1)
    .map((g) => g.toolhead);
}

/**
 * Whether a filament may be left without a toolhead: one past the fourth, or one the model does not print with.
 * A used filament among the first four always has a head, so the map never drops a colour the model shows.
 */
export function mayGoWithoutToolhead(slot: number, count: number, usage: FilamentUsage | null | undefined): boolean {
  return slot >= TOOLHEADS || !usedSlots(count, usage).includes(slot);
}

export function unassignedSlots(assignments: Assignment[]): number[] {
  return assignments.flatMap((t, slot) => (t === null ? [slot] : []));
}

/** "#RGB", "#RRGGBB" or "#RRGGBBAA" as red, green, blue; null when the text is no such colour. */
export function parseColour(text: string | null | undefined): [number, number, number] | null {
  if (!text) return null;
  const hex = text.trim().replace(/^#/, "");
  if (/^[0-9a-f]{3}$/i.test(hex)) {
    return [0, 1, 2].map((i) => parseInt(hex[i]! + hex[i]!, 16)) as [number, number, number];
  }
  if (/^[0-9a-f]{6}([0-9a-f]{2})?$/i.test(hex)) {
    return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
  }
  return null;
}

/** CSS colour for a swatch: the project's colour without its alpha, or null when unreadable. */
export function cssColour(text: string | null | undefined): string | null {
  const rgb = parseColour(text);
  return rgb ? `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})` : null;
}

/** sRGB (0–255) to CIE L*a*b* under D65. */
export function rgbToLab([r, g, b]: [number, number, number]): [number, number, number] {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const [R, G, B] = [lin(r), lin(g), lin(b)];
  const x = (0.4124564 * R + 0.3575761 * G + 0.1804375 * B) / 0.95047;
  const y = 0.2126729 * R + 0.7151522 * G + 0.072175 * B;
  const z = (0.0193339 * R + 0.119192 * G + 0.9503041 * B) / 1.08883;
  const f = (t: number) => (t > 216 / 24389 ? Math.cbrt(t) : (24389 / 27 * t + 16) / 116);
  return [116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))];
}

/** CIEDE2000 colour difference: about 1 is the smallest a person sees, above 50 two colours look unrelated. */
export function deltaE2000(lab1: [number, number, number], lab2: [number, number, number]): number {
  const [L1, a1, b1] = lab1;
  const [L2, a2, b2] = lab2;
  const rad = Math.PI / 180;
  const C1 = Math.hypot(a1, b1);
  const C2 = Math.hypot(a2, b2);
  const Cm = (C1 + C2) / 2;
  const G = 0.5 * (1 - Math.sqrt(Cm ** 7 / (Cm ** 7 + 25 ** 7)));
  const a1p = (1 + G) * a1;
  const a2p = (1 + G) * a2;
  const C1p = Math.hypot(a1p, b1);
  const C2p = Math.hypot(a2p, b2);
  const hue = (b: number, a: number) => {
    if (a === 0 && b === 0) return 0;
    const h = Math.atan2(b, a) / rad;
    return h < 0 ? h + 360 : h;
  };
  const h1p = hue(b1, a1p);
  const h2p = hue(b2, a2p);
  const dLp = L2 - L1;
  const dCp = C2p - C1p;
  let dhp = 0;
  if (C1p * C2p !== 0) {
    dhp = h2p - h1p;
    if (dhp > 180) dhp -= 360;
    else if (dhp < -180) dhp += 360;
  }
  const dHp = 2 * Math.sqrt(C1p * C2p) * Math.sin((dhp / 2) * rad);
  const Lpm = (L1 + L2) / 2;
  const Cpm = (C1p + C2p) / 2;
  let hpm = h1p + h2p;
  if (C1p * C2p !== 0) {
    if (Math.abs(h1p - h2p) > 180) hpm = h1p + h2p < 360 ? (h1p + h2p + 360) / 2 : (h1p + h2p - 360) / 2;
    else hpm = (h1p + h2p) / 2;
  }
  const T = 1 - 0.17 * Math.cos((hpm - 30) * rad) + 0.24 * Math.cos(2 * hpm * rad) + 0.32 * Math.cos((3 * hpm + 6) * rad) - 0.2 * Math.cos((4 * hpm - 63) * rad);
  const dTheta = 30 * Math.exp(-(((hpm - 275) / 25) ** 2));
  const Rc = 2 * Math.sqrt(Cpm ** 7 / (Cpm ** 7 + 25 ** 7));
  const Sl = 1 + (0.015 * (Lpm - 50) ** 2) / Math.sqrt(20 + (Lpm - 50) ** 2);
  const Sc = 1 + 0.045 * Cpm;
  const Sh = 1 + 0.015 * Cpm * T;
  const Rt = -Math.sin(2 * dTheta * rad) * Rc;
  return Math.sqrt((dLp / Sl) ** 2 + (dCp / Sc) ** 2 + (dHp / Sh) ** 2 + Rt * (dCp / Sc) * (dHp / Sh));
}

export interface SpoolFacts extends SlotColour {
  filament_type?: string | null;
  /** Nozzle temperature in °C, when the project states it. */
  temperature?: number | null;
}

/** Materials that print alike share a family; a flexible and a rigid one never do. */
export function materialFamily(type: string | null | undefined): string | null {
  const t = (type ?? "").trim().toUpperCase();
  if (t === "") return null;
  if (/^(TPU|TPE|FLEX|PEBA)/.test(t)) return "flexible";
  if (/^(ABS|ASA)/.test(t)) return "ABS";
  if (/^(PETG|PET|PCTG)/.test(t)) return "PETG";
  if (/^(PA|PAHT|PPA|NYLON)/.test(t)) return "PA";
  if (/^PC/.test(t)) return "PC";
  if (/^(PVA|BVOH)/.test(t)) return "support";
  if (/^PLA/.test(t)) return "PLA";
  return t;
}

/** Nozzle temperatures further apart than this cannot both print well from one toolhead. */
export const TEMPERATURE_GAP_C = 15;
/** Added to the colour difference of two different materials: fitting keeps materials apart first. */
const MATERIAL_PENALTY = 200;
/** Stands in for the colour difference when either colour is unreadable. */
const UNKNOWN_COLOUR_DISTANCE = 60;

function spoolDistance(a: SpoolFacts, b: SpoolFacts): number {
  const ca = parseColour(a.colour);
  const cb = parseColour(b.colour);
  let d = ca && cb ? deltaE2000(rgbToLab(ca), rgbToLab(cb)) : UNKNOWN_COLOUR_DISTANCE;
  const fa = materialFamily(a.filament_type);
  const fb = materialFamily(b.filament_type);
  if (fa && fb && fa !== fb) d += MATERIAL_PENALTY;
  if (a.temperature != null && b.temperature != null && Math.abs(a.temperature - b.temperature) > TEMPERATURE_GAP_C) d += MATERIAL_PENALTY / 2;
  return d;
}

/** What the service read of the model: which filaments print, how much, and which print at one height. */
export interface FilamentUsage {
  /** False when the project does not say which filament each part prints with. */
  known: boolean;
  /** 1-based filament numbers the model prints with. */
  used?: number[];
  /** 1-based filament number (as text) -> share of the model, 0 to 1. */
  shares?: Record<string, number>;
  /** Pairs of 1-based filament numbers that print at the same height on some plate. */
  together?: [number, number][];
  /** The most filaments printing at one height on any plate. */
  most_at_once?: number;
}

/** 0-based slots the model prints with; every slot when the service could not tell. */
export function usedSlots(count: number, usage: FilamentUsage | null | undefined): number[] {
  const all = Array.from({ length: count }, (_, i) => i);
  if (!usage?.known || !usage.used) return all;
  const used = new Set(usage.used);
  return all.filter((slot) => used.has(slot + 1));
}

/** Whether two 0-based slots print at one height; unknown usage counts as yes. */
export function printTogether(a: number, b: number, usage: FilamentUsage | null | undefined): boolean {
  if (!usage?.known || !usage.together) return true;
  return usage.together.some(([x, y]) => (x === a + 1 && y === b + 1) || (x === b + 1 && y === a + 1));
}

/** Added to the distance of two filaments that print at one height: their merge loses a colour. */
const TOGETHER_PENALTY = 1000;

/**
 * Puts the filaments the model prints with onto the four toolheads; the unused ones get none. Each used
 * filament keeps its own head while four or fewer print; past that, filaments that never print at one
 * height share first (a spool swap keeps both colours), then the closest in colour and material: seeds
 * spread far apart, each filament joins the group it is nearest to, the ones with most to lose first, and no
 * head takes more than ceil(used / 4). Groups take the toolheads in the order of their first filament.
 */
export function fitByColour(filaments: SpoolFacts[], usage?: FilamentUsage | null): Assignment[] {
  const out: Assignment[] = new Array(filaments.length).fill(null);
  const used = usedSlots(filaments.length, usage);
  const n = used.length;
  if (n <= TOOLHEADS) {
    used.forEach((slot, toolhead) => (out[slot] = toolhead));
    return out;
  }
  const cap = Math.ceil(n / TOOLHEADS);
  const d = used.map((a) =>
    used.map((b) => (a === b ? 0 : spoolDistance(filaments[a]!, filaments[b]!) + (usage?.known && printTogether(a, b, usage) ? TOGETHER_PENALTY : 0))),
  );
  const seeds = [0];
  while (seeds.length < TOOLHEADS) {
    let best = -1;
    let bestScore = -1;
    for (let i = 0; i < n; i++) {
      if (seeds.includes(i)) continue;
      const score = Math.min(...seeds.map((s) => d[i]![s]!));
      if (score > bestScore + 1e-9) {
        bestScore = score;
        best = i;
      }
    }
    seeds.push(best);
  }
  const groups = seeds.map((s) => [s]);
  const groupDistance = (i: number, g: number[]) => Math.max(...g.map((j) => d[i]![j]!));
  const left = new Set(Array.from({ length: n }, (_, i) => i).filter((i) => !seeds.includes(i)));
  while (left.size > 0) {
    let pick = -1;
    let pickGroup = -1;
    let pickRegret = -Infinity;
    for (const i of left) {
      const options = groups
        .map((g, gi) => ({ gi, dist: g.length < cap ? groupDistance(i, g) : Infinity }))
        .sort((a, b) => a.dist - b.dist || a.gi - b.gi);
      const regret = (options[1]?.dist ?? Infinity) - options[0]!.dist;
      const r = Number.isFinite(regret) ? regret : Number.MAX_VALUE;
      if (r > pickRegret + 1e-9) {
        pickRegret = r;
        pick = i;
        pickGroup = options[0]!.gi;
      }
    }
    groups[pickGroup]!.push(pick);
    left.delete(pick);
  }
  const ordered = groups.map((g) => g.map((k) => used[k]!).sort((a, b) => a - b)).sort((a, b) => a[0]! - b[0]!);
  ordered.forEach((g, toolhead) => g.forEach((slot) => (out[slot] = toolhead)));
  return out;
}

/** Two filaments on one toolhead: the second prints with the first one's spool unless it is swapped in. */
export interface Merge {
  toolhead: number;
  /** 0-based slots; `kept` is the head's first filament, whose spool is loaded. */
  kept: number;
  merged: number;
  /** They print at one height, so no swap can keep both colours. */
  together: boolean;
}

/** Every used filament that shares a toolhead with an earlier one, for the list of things to check. */
export function mergesOf(assignments: Assignment[], usage: FilamentUsage | null | undefined): Merge[] {
  const used = new Set(usedSlots(assignments.length, usage));
  const out: Merge[] = [];
  toolheadGroups(assignments).forEach((slots, toolhead) => {
    const printing = slots.filter((s) => used.has(s));
    for (const merged of printing.slice(1)) {
      out.push({ toolhead, kept: printing[0]!, merged, together: printTogether(printing[0]!, merged, usage) });
    }
  });
  return out;
}

/**
 * Where the editor starts: the used filaments on the toolheads in order and the unused ones on none, as the
 * converter plans it by itself; past four used filaments, the first four on T1–T4.
 */
export function plannedAssignments(count: number, usage: FilamentUsage | null | undefined): Assignment[] {
  const used = usedSlots(count, usage);
  if (used.length > TOOLHEADS || used.length === count) return defaultAssignments(count);
  const out: Assignment[] = new Array(count).fill(null);
  used.forEach((slot, toolhead) => (out[slot] = toolhead));
  return out;
}

export type Conflict =
  | { kind: "material"; toolhead: number; slots: number[]; types: string[] }
  | { kind: "temperature"; toolhead: number; slots: number[]; low: number; high: number };

/** What one toolhead cannot print well: two families of material, or nozzle temperatures far apart. */
export function toolheadConflicts(assignments: Assignment[], filaments: SpoolFacts[]): Conflict[] {
  const out: Conflict[] = [];
  toolheadGroups(assignments).forEach((slots, toolhead) => {
    if (slots.length < 2) return;
    const families = new Map<string, string>();
    for (const s of slots) {
      const family = materialFamily(filaments[s]?.filament_type);
      if (family && !families.has(family)) families.set(family, (filaments[s]!.filament_type ?? "").trim());
    }
    if (families.size > 1) {
      out.push({ kind: "material", toolhead, slots, types: [...families.values()] });
      return;
    }
    const temps = slots.map((s) => filaments[s]?.temperature).filter((t): t is number => typeof t === "number");
    if (temps.length > 1 && Math.max(...temps) - Math.min(...temps) > TEMPERATURE_GAP_C) {
      out.push({ kind: "temperature", toolhead, slots, low: Math.min(...temps), high: Math.max(...temps) });
    }
  });
  return out;
}
