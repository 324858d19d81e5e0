// The model as a maker knows it: the project's own plate picture, and top views of the source bed and of
// the U1 bed with each part's outline in its filament's colour, then which part prints with which filament.
import { useState } from "preact/hooks";
import { useI18n, formatNumber } from "../i18n";
import { U1_BED, bedShift, shiftItems, type BuildItem, type Point, type ProjectGeometry, type Rect } from "../model3mf";
import { cssColour } from "../slotmap";
import type { FilamentFact } from "../types";
import { Swatch } from "./Swatch";

function outside(r: Rect, bed: Rect): boolean {
  return r.minX < bed.minX - 0.01 || r.minY < bed.minY - 0.01 || r.maxX > bed.maxX + 0.01 || r.maxY > bed.maxY + 0.01;
}

function boxOf(item: BuildItem): Rect {
  return item.footprint ?? { minX: item.x - 3, maxX: item.x + 3, minY: item.y - 3, maxY: item.y + 3 };
}

const UNKNOWN_FILL = "rgba(148, 163, 184, 0.55)";

function Plate({
  bed,
  items,
  filaments,
  label,
  title,
  testId,
}: {
  bed: Rect;
  items: BuildItem[];
  filaments: FilamentFact[];
  label: string;
  title: string;
  testId: string;
}) {
  const { t, locale } = useI18n();
  const boxes = items.map(boxOf);
  const extent = [bed, ...boxes].reduce((a, b) => ({
    minX: Math.min(a.minX, b.minX),
    minY: Math.min(a.minY, b.minY),
    maxX: Math.max(a.maxX, b.maxX),
    maxY: Math.max(a.maxY, b.maxY),
  }));
  const pad = 12;
  // SVG's y grows downwards while the bed's grows away from the user: mirror about the extent.
  const flipY = (y: number) => extent.maxY + extent.minY - y;
  const rectProps = (r: Rect) => ({ x: r.minX, y: flipY(r.maxY), width: r.maxX - r.minX, height: r.maxY - r.minY });
  const points = (outline: Point[]) => outline.map(([x, y]) => `${x.toFixed(2)},${flipY(y).toFixed(2)}`).join(" ");
  const grid = [];
  for (let v = bed.minX + 30; v < bed.maxX; v += 30) grid.push(<line key={`x${v}`} x1={v} y1={flipY(bed.minY)} x2={v} y2={flipY(bed.maxY)} class="bed-grid" />);
  for (let v = bed.minY + 30; v < bed.maxY; v += 30) grid.push(<line key={`y${v}`} x1={bed.minX} y1={flipY(v)} x2={bed.maxX} y2={flipY(v)} class="bed-grid" />);
  const mm = (v: number) => formatNumber(locale, v, 1);
  const fill = (filament: number) => cssColour(filaments[filament - 1]?.colour) ?? UNKNOWN_FILL;

  return (
    <figure class="bed" data-testid={testId}>
      <figcaption class="bed-title small">{title}</figcaption>
      <svg
        viewBox={`${extent.minX - pad} ${extent.minY - pad} ${extent.maxX - extent.minX + 2 * pad} ${extent.maxY - extent.minY + 2 * pad}`}
        role="img"
        aria-label={label}
        preserveAspectRatio="xMidYMid meet"
      >
        <rect {...rectProps(bed)} class="bed-plate" rx="4" />
        {grid}
        {items.map((item, i) => {
          const bad = outside(boxes[i]!, bed);
          const drawn = item.parts.filter((p) => p.outline.length >= 3);
          return (
            <g key={i} class={bad ? "bed-item outside" : "bed-item"}>
              {drawn.length > 0 ? (
                drawn.map((part, j) => <polygon key={j} points={points(part.outline)} style={{ fill: fill(part.filament) }} data-filament={part.filament} class="bed-part" />)
              ) : item.footprint ? (
                <rect {...rectProps(item.footprint)} rx="1.5" />
              ) : (
                <circle cx={item.x} cy={flipY(item.y)} r="4" />
              )}
              <title>
                {item.name || t("bed.object", { id: item.objectId })} — {mm(item.x)}, {mm(item.y)} mm
              </title>
            </g>
          );
        })}
        <text x={bed.minX + 4} y={flipY(bed.minY) - 4} class="bed-label">
          0,0
        </text>
        <text x={bed.maxX} y={flipY(bed.maxY) - 3} class="bed-label" text-anchor="end">
          {mm(bed.maxX - bed.minX)} × {mm(bed.maxY - bed.minY)}
        </text>
      </svg>
    </figure>
  );
}

/** Which filament prints which object and part, in the project's own names. */
function PartList({ items, filaments }: { items: BuildItem[]; filaments: FilamentFact[] }) {
  const { t } = useI18n();
  const rows = items.filter((item) => item.parts.length > 0);
  if (rows.length === 0) return null;
  return (
    <details class="part-list" data-testid="part-list" open={rows.length <= 3}>
      <summary class="small">{t("bed.partsTitle")}</summary>
      <ul class="plain-list small">
        {rows.map((item, i) => {
          const byFilament = new Map<number, string[]>();
          for (const part of item.parts) byFilament.set(part.filament, [...(byFilament.get(part.filament) ?? []), part.name]);
          return (
            <li key={i}>
              <span class="part-object">{item.name || t("bed.object", { id: item.objectId })}</span>
              <ul class="part-filaments">
                {[...byFilament.entries()]
                  .sort((a, b) => a[0] - b[0])
                  .map(([filament, names]) => (
                    <li key={filament}>
                      <Swatch colour={filaments[filament - 1]?.colour} size="sm" /> {t("slots.filament", { n: filament })}
                      {filaments[filament - 1]?.filament_type ? ` (${filaments[filament - 1]!.filament_type})` : ""}
                      {item.parts.length > 1 && <span class="muted"> — {names.filter(Boolean).join(", ") || t("bed.unnamed")}</span>}
                    </li>
                  ))}
              </ul>
            </li>
          );
        })}
      </ul>
    </details>
  );
}

export function BedView({ geometry, filaments }: { geometry: ProjectGeometry; filaments: FilamentFact[] }) {
  const { t, locale } = useI18n();
  const [view, setView] = useState<"after" | "before">("after");
  const bed = U1_BED;
  const shift = bedShift(geometry.sourceBed, bed, geometry.multiplate);
  const after = shiftItems(geometry.items, shift);
  const source = geometry.sourceBed;
  const outsideCount = after.map(boxOf).filter((b) => outside(b, bed)).length;
  const mm = (v: number) => formatNumber(locale, v, 1);

  return (
    <div class="preview" data-testid="bed-view">
      {geometry.thumbnail && (
        <figure class="thumbnail">
          <img src={geometry.thumbnail} alt={t("bed.thumbnail")} data-testid="plate-thumbnail" />
        </figure>
      )}
      <div class="view-switch" role="group" aria-label={t("bed.title")}>
        <button type="button" class={view === "before" ? "lang active" : "lang"} aria-pressed={view === "before"} onClick={() => setView("before")}>
          {t("bed.before")}
        </button>
        <button type="button" class={view === "after" ? "lang active" : "lang"} aria-pressed={view === "after"} onClick={() => setView("after")}>
          {t("bed.after")}
        </button>
      </div>
      {view === "after" ? (
        <Plate bed={bed} items={after} filaments={filaments} label={t("bed.caption")} title={t("bed.afterTitle")} testId="bed-after" />
      ) : (
        <Plate
          bed={source ?? bed}
          items={geometry.items}
          filaments={filaments}
          label={t("bed.captionBefore")}
          title={t("bed.beforeTitle")}
          testId="bed-before"
        />
      )}
      <p class="small muted bed-note">
        {after.length === 0
          ? t("bed.noItems")
          : geometry.multiplate
            ? t("bed.multiplate")
            : shift
              ? t("bed.shift", { dx: mm(shift.dx), dy: mm(shift.dy) })
              : t("bed.noShift")}
        {source && ` · ${t("bed.sourceBed", { w: mm(source.maxX - source.minX), h: mm(source.maxY - source.minY) })}`}
        {outsideCount > 0 && <span class="warn-text"> · {t("bed.outside", { n: outsideCount })}</span>}
      </p>
      <PartList items={geometry.items} filaments={filaments} />
    </div>
  );
}
