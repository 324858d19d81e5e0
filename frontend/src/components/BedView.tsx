// Top view of the U1 bed with the project's objects where the converter will put them.
import { useI18n, formatNumber } from "../i18n";
import { U1_BED, bedShift, shiftItems, type ProjectGeometry, type Rect } from "../model3mf";

function outside(r: Rect, bed: Rect): boolean {
  return r.minX < bed.minX - 0.01 || r.minY < bed.minY - 0.01 || r.maxX > bed.maxX + 0.01 || r.maxY > bed.maxY + 0.01;
}

export function BedView({ geometry }: { geometry: ProjectGeometry }) {
  const { t, locale } = useI18n();
  const bed = U1_BED;
  const shift = bedShift(geometry.sourceBed, bed, geometry.multiplate);
  const items = shiftItems(geometry.items, shift);
  const source = geometry.sourceBed;
  const movedSource =
    source && (shift ? { minX: source.minX + shift.dx, maxX: source.maxX + shift.dx, minY: source.minY + shift.dy, maxY: source.maxY + shift.dy } : source);

  const boxes = items.map((item) => item.footprint ?? { minX: item.x - 3, maxX: item.x + 3, minY: item.y - 3, maxY: item.y + 3 });
  const extent = [bed, ...(movedSource ? [movedSource] : []), ...boxes].reduce((a, b) => ({
    minX: Math.min(a.minX, b.minX),
    minY: Math.min(a.minY, b.minY),
    maxX: Math.max(a.maxX, b.maxX),
    maxY: Math.max(a.maxY, b.maxY),
  }));
  const pad = 12;
  const vx = extent.minX - pad;
  const vw = extent.maxX - extent.minX + 2 * pad;
  const vh = extent.maxY - extent.minY + 2 * pad;
  // SVG's y grows downwards while the bed's grows away from the user: mirror about the extent.
  const flipY = (y: number) => extent.maxY + extent.minY - y;
  const rectProps = (r: Rect) => ({ x: r.minX, y: flipY(r.maxY), width: r.maxX - r.minX, height: r.maxY - r.minY });
  const outsideCount = boxes.filter((b) => outside(b, bed)).length;
  const grid = [];
  for (let v = 30; v < 270; v += 30) {
    grid.push(<line key={`x${v}`} x1={v} y1={flipY(0)} x2={v} y2={flipY(270)} class="bed-grid" />);
    grid.push(<line key={`y${v}`} x1={0} y1={flipY(v)} x2={270} y2={flipY(v)} class="bed-grid" />);
  }
  const mm = (v: number) => formatNumber(locale, v, 1);

  return (
    <figure class="bed" data-testid="bed-view">
      <svg
        viewBox={`${vx} ${extent.minY - pad} ${vw} ${vh}`}
        role="img"
        aria-label={t("bed.caption")}
        preserveAspectRatio="xMidYMid meet"
      >
        <rect {...rectProps(bed)} class="bed-plate" rx="4" />
        {grid}
        {movedSource && <rect {...rectProps(movedSource)} class="bed-source" />}
        {items.map((item, i) => {
          const box = boxes[i]!;
          const bad = outside(box, bed);
          return (
            <g key={i} class={bad ? "bed-item outside" : "bed-item"}>
              {item.footprint ? <rect {...rectProps(item.footprint)} rx="1.5" /> : <circle cx={item.x} cy={flipY(item.y)} r="4" />}
              <title>
                {t("bed.object", { id: item.objectId })} — {mm(item.x)}, {mm(item.y)} mm
              </title>
            </g>
          );
        })}
        <text x={bed.minX + 4} y={flipY(bed.minY) - 4} class="bed-label">
          0,0
        </text>
        <text x={bed.maxX} y={flipY(bed.maxY) - 3} class="bed-label" text-anchor="end">
          U1 270 × 270
        </text>
      </svg>
      <figcaption class="small muted">
        {items.length === 0
          ? t("bed.noItems")
          : geometry.multiplate
            ? t("bed.multiplate")
            : shift
              ? t("bed.shift", { dx: mm(shift.dx), dy: mm(shift.dy) })
              : t("bed.noShift")}
        {source && ` · ${t("bed.sourceBed", { w: mm(source.maxX - source.minX), h: mm(source.maxY - source.minY) })}`}
        {outsideCount > 0 && <span class="warn-text"> · {t("bed.outside", { n: outsideCount })}</span>}
      </figcaption>
    </figure>
  );
}
