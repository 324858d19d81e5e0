// Assigns each source filament to a U1 toolhead and shows, per toolhead, which colours end up sharing it.
import { useI18n } from "../i18n";
import {
  TOOLHEADS,
  fitByColour,
  defaultAssignments,
  isDefault,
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
  onChange: (next: Assignment[]) => void;
}

export function SlotMapEditor({ filaments, assignments, painted, pausesOn, onChange }: SlotMapEditorProps) {
  const { t } = useI18n();
  const groups = toolheadGroups(assignments);
  const shared = sharedToolheads(assignments);
  const dropped = unassignedSlots(assignments);
  const colourOf = (slot: number) => filaments[slot]?.colour ?? null;

  const set = (slot: number, value: string) => {
    const next = assignments.slice();
    next[slot] = value === "" ? null : Number(value);
    onChange(next);
  };

  return (
    <fieldset class="slotmap" data-testid="slot-map">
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
                {slot >= TOOLHEADS && <option value="">{t("slots.none")}</option>}
              </select>
            </li>
          ))}
        </ul>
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
      </div>
      {shared.length > 0 && painted && <p class="hint">{t("slots.sharedHintPainted")}</p>}
      {shared.length > 0 && !painted && !pausesOn && <p class="hint">{t("slots.sharedHintPauses")}</p>}
      {dropped.length > 0 && <p class="hint warn">{t("slots.dropped", { list: dropped.map((s) => s + 1).join(", ") })}</p>}
      <div class="row gap">
        {filaments.length > TOOLHEADS && (
          <button type="button" class="button small" onClick={() => onChange(fitByColour(filaments))}>
            {t("slots.fit")}
          </button>
        )}
        {!isDefault(assignments) && (
          <button type="button" class="button small ghost" onClick={() => onChange(defaultAssignments(filaments.length))}>
            {t("slots.reset")}
          </button>
        )}
      </div>
    </fieldset>
  );
}
