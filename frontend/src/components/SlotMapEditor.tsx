// Assigns each source filament to a U1 toolhead and shows, per toolhead, which colours end up sharing it.
import { useEffect, useRef, useState } from "preact/hooks";
import { useI18n } from "../i18n";
import { formatNumber } from "../i18n";
import {
  TOOLHEADS,
  cssColour,
  fitByColour,
  toolheadConflicts,
  type Conflict,
  type SpoolFacts,
  type FilamentUsage,
  isDefault,
  plannedAssignments,
  usedSlots,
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

/** Each source spool on the left, an arrow to the U1 head that prints it on the right. */
function SpoolPicture({ filaments, assignments, shares, conflicts }: { filaments: FilamentFact[]; assignments: Assignment[]; shares: (number | null)[]; conflicts: Conflict[] }) {
  const { t, locale } = useI18n();
  const rowH = 40;
  const anyNone = assignments.some((a, slot) => slot < filaments.length && (a === null || a === undefined));
  const rows = Math.max(filaments.length, TOOLHEADS);
  // Filaments without a toolhead go to a lane of their own under the heads, never across an arrow.
  const headsH = rows * rowH;
  const height = headsH + (anyNone ? rowH + 8 : 0) + 8;
  const headY = (h: number) => 4 + (headsH / TOOLHEADS) * (h + 0.5);
  const noneY = headsH + 4 + (rowH + 8) / 2;
  // Text keeps its size in CSS pixels however narrow the picture is drawn.
  const svg = useRef<SVGSVGElement>(null);
  const [textScale, setTextScale] = useState(1);
  useEffect(() => {
    const el = svg.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const width = el.getBoundingClientRect().width;
      if (width > 0) setTextScale(Math.min(1.6, 360 / width));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const spoolY = (s: number) => 4 + rowH * (s + 0.5) + ((Math.max(filaments.length, TOOLHEADS) - filaments.length) * rowH) / 2;
  const badHeads = new Set(conflicts.map((c) => c.toolhead));
  return (
    <svg
      ref={svg}
      class="spool-picture"
      viewBox={`0 0 360 ${height}`}
      role="img"
      aria-label={t("slots.pictureLabel")}
      data-testid="spool-picture"
      style={{ "--text-scale": String(textScale) }}
    >
      <defs>
        <marker id="spool-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
          <path d="M0,0 L10,5 L0,10 z" class="spool-arrowhead" />
        </marker>
      </defs>
      {filaments.map((f, slot) => {
        const y = spoolY(slot);
        const head = assignments[slot];
        const share = shares[slot];
        return (
          <g key={`s${slot}`} class="spool" data-slot={slot + 1} data-head={head === null || head === undefined ? "" : head + 1}>
            <circle cx={16} cy={y} r={11} style={{ fill: cssColour(f.colour) ?? "transparent" }} class="spool-swatch" />
            <text x={34} y={y - 3} class="spool-text">
              {slot + 1} · {f.filament_type ?? "?"}
            </text>
            <text x={34} y={y + 13} class="spool-share">
              {share === null || share === undefined ? "" : share === 0 ? t("slots.unused") : t("slots.share", { pct: formatNumber(locale, share * 100, share < 0.1 ? 1 : 0) })}
            </text>
            {head === null || head === undefined ? (
              <line x1={208} y1={y} x2={266} y2={noneY} class="spool-line none" marker-end="url(#spool-arrow)" />
            ) : (
              <line x1={208} y1={y} x2={266} y2={headY(head)} class={badHeads.has(head) ? "spool-line conflict" : "spool-line"} marker-end="url(#spool-arrow)" />
            )}
          </g>
        );
      })}
      {anyNone && (
        <g class="head none" data-testid="no-toolhead-lane">
          <rect x={270} y={noneY - 13} width={84} height={26} rx={6} class="head-box none" />
          <text x={312} y={noneY + 4} text-anchor="middle" class="head-text none">
            {t("slots.none")}
          </text>
        </g>
      )}
      {Array.from({ length: TOOLHEADS }, (_, h) => (
        <g key={`h${h}`} class={badHeads.has(h) ? "head conflict" : "head"}>
          <rect x={270} y={headY(h) - 13} width={84} height={26} rx={6} class="head-box" />
          <text x={312} y={headY(h) + 4} text-anchor="middle" class="head-text">
            {t("slots.head", { n: h + 1 })}
          </text>
        </g>
      ))}
    </svg>
  );
}

export function conflictText(c: Conflict, t: ReturnType<typeof useI18n>["t"]): string {
  const list = c.slots.map((s) => s + 1).join(", ");
  return c.kind === "material"
    ? t("slots.conflictMaterial", { t: c.toolhead + 1, list, types: c.types.join(", ") })
    : t("slots.conflictTemperature", { t: c.toolhead + 1, list, low: c.low, high: c.high });
}

export function SlotMapEditor({ filaments, assignments, painted, pausesOn, pausesAvailable = true, temperatures = [], shares = [], usage = null, id, onChange }: SlotMapEditorProps) {
  const { t } = useI18n();
  const spools: SpoolFacts[] = filaments.map((f, slot) => ({ ...f, temperature: temperatures[slot] ?? null }));
  const conflicts = toolheadConflicts(assignments, spools);
  const groups = toolheadGroups(assignments);
  const shared = sharedToolheads(assignments);
  const dropped = unassignedSlots(assignments);
  const colourOf = (slot: number) => filaments[slot]?.colour ?? null;
  const used = new Set(usedSlots(filaments.length, usage));

  const set = (slot: number, value: string) => {
    const next = assignments.slice();
    next[slot] = value === "" ? null : Number(value);
    onChange(next);
  };

  return (
    <fieldset class="slotmap" data-testid="slot-map" id={id} tabIndex={-1}>
      <legend>{t("slots.title")}</legend>
      <p class="muted small">{t("slots.intro")}</p>
      <div class="slotmap-body">
        <ul class="slot-rows">
          {filaments.map((f, slot) => (
            <li key={slot} class="slot-row">
              <Swatch colour={f.colour} />
              <label class="slot-label" for={`slot-${slot}`}>
                {t("slots.filament", { n: slot + 1 })}
                <span class="muted"> {f.filament_type ?? ""}</span>
              </label>
              <select
                id={`slot-${slot}`}
                value={assignments[slot] === null || assignments[slot] === undefined ? "" : String(assignments[slot])}
                onChange={(e) => set(slot, (e.currentTarget as HTMLSelectElement).value)}
              >
                {Array.from({ length: TOOLHEADS }, (_, toolhead) => (
                  <option key={toolhead} value={String(toolhead)}>
                    T{toolhead + 1}
                  </option>
                ))}
                {(slot >= TOOLHEADS || !used.has(slot)) && <option value="">{t("slots.none")}</option>}
              </select>
            </li>
          ))}
        </ul>
        <SpoolPicture filaments={filaments} assignments={assignments} shares={shares} conflicts={conflicts} />
      </div>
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
      <div class="toolheads" aria-live="polite">
          {groups.map((slots, toolhead) => (
            <div key={toolhead} class={`toolhead${shared.includes(toolhead) ? " shared" : ""}`} data-testid={`toolhead-${toolhead + 1}`}>
              <div class="toolhead-name">T{toolhead + 1}</div>
              <div class="toolhead-swatches">
                {slots.length === 0 ? (
                  <span class="muted small">{t("slots.empty")}</span>
                ) : (
                  slots.map((slot) => <Swatch key={slot} colour={colourOf(slot)} label={t("slots.filament", { n: slot + 1 })} />)
                )}
              </div>
              {slots.length > 1 && <div class="toolhead-note">{t("slots.shared", { n: slots.length, t: toolhead + 1 })}</div>}
            </div>
          ))}
      </div>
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
