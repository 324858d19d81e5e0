// The slot map editor's model: source filament slots assigned to the U1's four toolheads.

export const TOOLHEADS = 4;

/** 0-based toolhead for a source slot, or null when the slot gets no toolhead (only slots past T4). */
export type Assignment = number | null;

export interface SlotColour {
  index: number;
  colour: string | null;
}

/** What the converter does by itself: slot i on toolhead i, slots past the fourth left without one. */
export function defaultAssignments(count: number): Assignment[] {
  return Array.from({ length: count }, (_, i) => (i < TOOLHEADS ? i : null));
}

export function isDefault(assignments: Assignment[]): boolean {
  return assignments.every((t, i) => (i < TOOLHEADS ? t === i : t === null));
}

/**
 * The slot_map form value: {} while the user keeps the converter's own mapping, so the converter
 * keeps choosing its slot count; otherwise every assigned slot spelled out, keys as decimal text.
 * Slots without a toolhead are left out, which makes the converter drop them.
 */
export function buildSlotMap(assignments: Assignment[]): Record<string, number> {
  if (isDefault(assignments)) return {};
  const map: Record<string, number> = {};
  assignments.forEach((toolhead, slot) => {
    if (toolhead !== null) map[String(slot)] = toolhead;
  });
  return map;
}

export function slotMapJson(assignments: Assignment[]): string {
  return JSON.stringify(buildSlotMap(assignments));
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

function distance(a: [number, number, number], b: [number, number, number]): number {
  // Weighted RGB distance: cheap and close enough to how different two spools look.
  const dr = a[0] - b[0];
  const dg = a[1] - b[1];
  const db = a[2] - b[2];
  return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
}

/**
 * Puts every slot past the fourth on the toolhead whose first filament looks most alike, so a
 * six-colour project prints on four toolheads with the nearest colours instead of losing two.
 */
export function fitByColour(filaments: SlotColour[]): Assignment[] {
  const base = filaments.slice(0, TOOLHEADS).map((f) => parseColour(f.colour));
  return filaments.map((f, slot) => {
    if (slot < TOOLHEADS) return slot;
    const own = parseColour(f.colour);
    if (!own) return slot % TOOLHEADS;
    let best = slot % TOOLHEADS;
    let bestDistance = Number.POSITIVE_INFINITY;
    base.forEach((rgb, toolhead) => {
      if (!rgb) return;
      const d = distance(own, rgb);
      if (d < bestDistance) {
        bestDistance = d;
        best = toolhead;
      }
    });
    return best;
  });
}
