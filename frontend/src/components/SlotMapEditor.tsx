// Assigns each source filament to a U1 toolhead in one grid: a row per filament, a column per toolhead.
import { useRef, useState } from "preact/hooks";
import { useI18n } from "../i18n";
import { formatNumber } from "../i18n";
import {
  TOOLHEADS,
  fitByColour,
  mayGoWithoutToolhead,
  toolheadConflicts,
  type Conflict,
  type SpoolFacts,
  type FilamentUsage,
  isDefault,
  plannedAssignments,
  sharedToolheads,
  toolheadGroups,
  unassignedSlots,
  type Assignment,
} from "../slotmap";
import type { FilamentFact } from "../types";
import { Swatch } from "./Swatch";

export interface SlotMapEditorProps {
  filaments: FilamentFact[];
  assignments: Assignment[];
  painted: boolean;
  /** Colour-swap pauses are on, so shared toolheads get their swap heights. */
  pausesOn: boolean;
  /** Pauses cannot be had for this project: no advice to turn them on. */
  pausesAvailable?: boolean;
  /** Nozzle temperature of each filament, by 0-based slot, when the project states it. */
  temperatures?: (number | null)[];
  /** Share of the model's volume each filament prints, by 0-based slot; absent when unknown. */
  shares?: (number | null)[];
  /** What the model prints with, as the service read it; null when nobody knows. */
  usage?: FilamentUsage | null;
  /** The fieldset's id, for links that bring the maker here. */
  id?: string;
  onChange: (next: Assignment[]) => void;
}

export function conflictText(c: Conflict, t: ReturnType<typeof useI18n>["t"]): string {
  const list = c.slots.map((s) => s + 1).join(", ");
  return c.kind === "material"
    ? t("slots.conflictMaterial", { t: c.toolhead + 1, list, types: c.types.join(", ") })
    : t("slots.conflictTemperature", { t: c.toolhead + 1, list, low: c.low, high: c.high });
}

/** The column a filament is dropped on or given: a toolhead (0-based) or none. */
type Column = number | null;

export function SlotMapEditor({ filaments, assignments, painted, pausesOn, pausesAvailable = true, temperatures = [], shares = [], usage = null, id, onChange }: SlotMapEditorProps) {
  const { t, locale } = useI18n();
  const spools: SpoolFacts[] = filaments.map((f, slot) => ({ ...f, temperature: temperatures[slot] ?? null }));
  const conflicts = toolheadConflicts(assignments, spools);
  const badHeads = new Set(conflicts.map((c) => c.toolhead));
  const groups = toolheadGroups(assignments);
  const shared = sharedToolheads(assignments);
  const dropped = unassignedSlots(assignments);
  const withoutAllowed = filaments.map((_, slot) => mayGoWithoutToolhead(slot, filaments.length, usage));
  const noneColumn = withoutAllowed.some(Boolean);
  // The filament picked by a click, waiting for the toolhead it goes to.
  const [picked, setPicked] = useState<number | null>(null);
  const [dragOver, setDragOver] = useState<Column | undefined>(undefined);
  // A filament carried by the pointer (mouse, pen or finger): from where it was taken, and whether it moved yet.
  const drag = useRef<{ slot: number; x: number; y: number; moved: boolean } | null>(null);
  const columnAt = (x: number, y: number): Column | undefined => {
    const cell = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-column]");
    if (!cell || !cell.closest(".slot-grid")) return undefined;
    return cell.dataset.column === "none" ? null : Number(cell.dataset.column);
  };

  const name = (slot: number) => t("slots.filament", { n: slot + 1 });
  const headName = (column: Column) => (column === null ? t("slots.none") : `T${column + 1}`);
  const put = (slot: number, column: Column) => {
    if (slot < 0 || slot >= filaments.length) return;
    if (column === null && !withoutAllowed[slot]) return;
    setPicked(null);
    if (assignments[slot] === column) return;
    const next = assignments.slice();
    next[slot] = column;
    onChange(next);
  };
  const shareText = (slot: number) => {
    const share = shares[slot];
    if (share === null || share === undefined) return "";
    return share === 0 ? t("slots.unused") : t("slots.share", { pct: formatNumber(locale, share * 100, share < 0.1 ? 1 : 0) });
  };
  const columns: Column[] = [...Array.from({ length: TOOLHEADS }, (_, h) => h), ...(noneColumn ? [null] : [])];
  // Every cell and heading of a column takes a carried filament.
  const columnProps = (column: Column) => ({ "data-column": column === null ? "none" : String(column) });
  const dragProps = (slot: number) => ({
    onPointerDown: (e: PointerEvent) => {
      if (e.button !== 0) return;
      drag.current = { slot, x: e.clientX, y: e.clientY, moved: false };
      (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    },
    onPointerMove: (e: PointerEvent) => {
      const d = drag.current;
      if (!d || d.slot !== slot) return;
      if (!d.moved && Math.hypot(e.clientX - d.x, e.clientY - d.y) < 6) return;
      d.moved = true;
      setDragOver(columnAt(e.clientX, e.clientY));
    },
    onPointerUp: (e: PointerEvent) => {
      const d = drag.current;
      if (!d || !d.moved) return; // a click: it picks the filament
      const column = columnAt(e.clientX, e.clientY);
      setDragOver(undefined);
      if (column !== undefined) put(slot, column);
    },
    onPointerCancel: () => {
      drag.current = null;
      setDragOver(undefined);
    },
    onClick: () => {
      const carried = drag.current?.moved;
      drag.current = null;
      if (!carried) setPicked(picked === slot ? null : slot);
    },
  });

  return (
    <fieldset
      class="slotmap"
      data-testid="slot-map"
      id={id}
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === "Escape" && picked !== null) setPicked(null);
      }}
    >
      <legend>{t("slots.title")}</legend>
      <p class="muted small">{t("slots.intro")}</p>
      <div class="slot-grid-wrap">
        <table class="slot-grid" data-testid="slot-grid">
          <thead>
            <tr>
              <th scope="col" class="slot-grid-corner">
                {t("slots.column")}
              </th>
              {columns.map((column) => {
                const slots = column === null ? dropped : groups[column]!;
                const isShared = column !== null && shared.includes(column);
                const cls = [
                  "toolhead",
                  column === null ? "none" : "",
                  isShared ? "shared" : "",
                  column !== null && badHeads.has(column) ? "conflict" : "",
                  dragOver === column ? "drop-here" : "",
                ]
                  .filter(Boolean)
                  .join(" ");
                return (
                  <th key={String(column)} scope="col" class={cls} data-testid={column === null ? "toolhead-none" : `toolhead-${column + 1}`} {...columnProps(column)}>
                    <button
                      type="button"
                      class="head-target"
                      aria-disabled={picked === null || (column === null && !withoutAllowed[picked])}
                      aria-label={picked === null ? headName(column) : t("slots.putOn", { filament: name(picked), head: headName(column) })}
                      onClick={() => picked !== null && put(picked, column)}
                    >
                      <span class="toolhead-name">{headName(column)}</span>
                      <span class="toolhead-swatches">
                        {slots.map((slot) => (
                          <Swatch key={slot} colour={filaments[slot]?.colour} size="sm" label={name(slot)} />
                        ))}
                      </span>
                      {isShared && <span class="toolhead-note">{t("slots.sharedShort", { n: slots.length })}</span>}
                    </button>
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {filaments.map((f, slot) => {
              const head = assignments[slot];
              const on: Column = head === null || head === undefined ? null : head;
              return (
                <tr
                  key={slot}
                  class={picked === slot ? "slot-row picked" : "slot-row"}
                  data-testid={`slot-row-${slot + 1}`}
                  data-toolhead={on === null ? "" : String(on)}
                >
                  <th scope="row">
                    <button
                      type="button"
                      class="filament-chip"
                      aria-pressed={picked === slot}
                      aria-label={[name(slot), f.filament_type, shareText(slot)].filter(Boolean).join(", ")}
                      data-testid={`filament-${slot + 1}`}
                      {...dragProps(slot)}
                    >
                      <Swatch colour={f.colour} />
                      <span class="chip-text">
                        <span class="chip-name">
                          {/* A phone shows the number alone; the word is in the button's name all the same. */}
                          <span class="chip-word">{t("slots.column")} </span>
                          {slot + 1}
                          <span class="muted"> {f.filament_type ?? ""}</span>
                        </span>
                        <span class="slot-share">{shareText(slot)}</span>
                      </span>
                    </button>
                  </th>
                  {columns.map((column) => {
                    const allowed = column !== null || withoutAllowed[slot];
                    const here = on === column;
                    const cellId = `slot-${slot}-${column === null ? "none" : `t${column + 1}`}`;
                    return (
                      <td
                        key={String(column)}
                        class={`slot-cell${here ? " on" : ""}${here && column !== null && badHeads.has(column) ? " conflict" : ""}${dragOver === column ? " drop-here" : ""}`}
                        {...columnProps(column)}
                      >
                        {allowed && (
                          <>
                            <input
                              type="radio"
                              id={cellId}
                              name={`slot-${slot}`}
                              value={column === null ? "" : String(column)}
                              checked={here}
                              aria-label={t("slots.cell", { filament: name(slot), head: headName(column) })}
                              onChange={() => put(slot, column)}
                            />
                            <span class="cell-mark" aria-hidden="true">
                              {here && (column === null ? "—" : <Swatch colour={f.colour} size="sm" />)}
                            </span>
                          </>
                        )}
                      </td>
                    );
                  })}
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
      <p class="hint" aria-live="polite" data-testid="slot-picked">
        {picked !== null ? t("slots.picked", { filament: name(picked) }) : ""}
      </p>
      {conflicts.length > 0 && (
        <ul class="conflicts" role="alert" data-testid="slot-conflicts">
          {conflicts.map((c) => (
            <li key={c.toolhead}>
              <span class="warn-icon" aria-hidden="true">
                !
              </span>
              {conflictText(c, t)}
            </li>
          ))}
        </ul>
      )}
      {shared.length > 0 && painted && <p class="hint">{t("slots.sharedHintPainted")}</p>}
      {shared.length > 0 && !painted && pausesAvailable && !pausesOn && <p class="hint">{t("slots.sharedHintPauses")}</p>}
      {dropped.length > 0 && <p class="hint warn">{t("slots.dropped", { list: dropped.map((s) => s + 1).join(", ") })}</p>}
      <div class="row gap">
        {filaments.length > TOOLHEADS && (
          <button type="button" class="button small" data-testid="fit-colour" onClick={() => onChange(fitByColour(spools, usage))}>
            {t("slots.fit")}
          </button>
        )}
        {!isDefault(assignments, usage) && (
          <button type="button" class="button small ghost" data-testid="reset-map" onClick={() => onChange(plannedAssignments(filaments.length, usage))}>
            {t("slots.reset")}
          </button>
        )}
      </div>
    </fieldset>
  );
}
