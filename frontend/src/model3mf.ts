// Reads the build plate of a .3mf in the browser: where each build item sits, the source bed, and where the converter will put them.
import { unzipSync, strFromU8 } from "fflate";

/** The converter leaves a project alone when its build items spread wider than this (several plates). */
export const MULTIPLATE_SPAN_MM = 400;
/** Added by the converter to the bed-origin difference on each axis. */
export const BED_MARGIN_MM = 3;
/** The Snapmaker U1's printable area. */
export const U1_BED = { minX: 0, minY: 0, maxX: 270, maxY: 270 };

export interface Rect {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

export interface BuildItem {
  objectId: string;
  x: number;
  y: number;
  /** Top-view outline of the placed object, when its mesh could be read. */
  footprint: Rect | null;
}

export interface ProjectGeometry {
  items: BuildItem[];
  sourceBed: Rect | null;
  multiplate: boolean;
}

const TRANSFORM_RE = /transform="([^"]+)"/g;

/** The twelve numbers of a 3MF affine matrix, or null when the text holds any other count. */
export function parseTransform(text: string): number[] | null {
  const parts = text.trim().split(/\s+/);
  if (parts.length !== 12) return null;
  const numbers = parts.map(Number);
  return numbers.every(Number.isFinite) ? numbers : null;
}

function attribute(tag: string, name: string): string | null {
  const match = new RegExp(`(?:^|\\s)${name}="([^"]*)"`).exec(tag);
  return match ? match[1]! : null;
}

/** The build items of a model document: x and y are the 10th and 11th numbers of each item's transform. */
export function extractBuildItems(modelXml: string): { objectId: string; x: number; y: number; matrix: number[] }[] {
  const build = /<build\b[^>]*>([\s\S]*?)<\/build>/.exec(modelXml);
  if (!build) return [];
  const items: { objectId: string; x: number; y: number; matrix: number[] }[] = [];
  for (const match of build[1]!.matchAll(/<item\b([^>]*?)\/?>/g)) {
    const tag = match[1]!;
    const transform = attribute(tag, "transform");
    const matrix = transform === null ? null : parseTransform(transform);
    if (!matrix) continue;
    items.push({ objectId: attribute(tag, "objectid") ?? "", x: matrix[9]!, y: matrix[10]!, matrix });
  }
  return items;
}

/** The converter's multi-plate test: every 12-number transform of the document, spread over 400 mm. */
export function isMultiplate(modelXml: string): boolean {
  const xs: number[] = [];
  const ys: number[] = [];
  for (const match of modelXml.matchAll(TRANSFORM_RE)) {
    const m = parseTransform(match[1]!);
    if (!m) continue;
    xs.push(m[9]!);
    ys.push(m[10]!);
  }
  if (xs.length === 0) return false;
  const spread = (v: number[]) => Math.max(...v) - Math.min(...v);
  return spread(xs) > MULTIPLATE_SPAN_MM || spread(ys) > MULTIPLATE_SPAN_MM;
}

/** A printable_area list ("0x0", "256x0", ...) as its bounding rectangle; null when unreadable. */
export function parsePrintableArea(area: unknown): Rect | null {
  if (!Array.isArray(area) || area.length === 0) return null;
  const xs: number[] = [];
  const ys: number[] = [];
  for (const point of area) {
    if (typeof point !== "string") return null;
    const [xText, yText] = point.split("x");
    const x = Number(xText);
    const y = Number(yText);
    if (yText === undefined || !Number.isFinite(x) || !Number.isFinite(y)) return null;
    xs.push(x);
    ys.push(y);
  }
  return { minX: Math.min(...xs), minY: Math.min(...ys), maxX: Math.max(...xs), maxY: Math.max(...ys) };
}

/** The offset the converter adds to every transform; null when it leaves the project where it is. */
export function bedShift(source: Rect | null, target: Rect, multiplate: boolean): { dx: number; dy: number } | null {
  if (multiplate) return null;
  const src = source ?? { minX: 0, minY: 0, maxX: 0, maxY: 0 };
  const dx = target.minX - src.minX + BED_MARGIN_MM;
  const dy = target.minY - src.minY + BED_MARGIN_MM;
  if (Math.abs(dx) < 1e-6 && Math.abs(dy) < 1e-6) return null;
  return { dx, dy };
}

export function shiftItems(items: BuildItem[], shift: { dx: number; dy: number } | null): BuildItem[] {
  if (!shift) return items;
  const move = (r: Rect | null) =>
    r && { minX: r.minX + shift.dx, maxX: r.maxX + shift.dx, minY: r.minY + shift.dy, maxY: r.maxY + shift.dy };
  return items.map((item) => ({ ...item, x: item.x + shift.dx, y: item.y + shift.dy, footprint: move(item.footprint) }));
}

interface Box3 {
  min: [number, number, number];
  max: [number, number, number];
}

function meshBox(objectBody: string): Box3 | null {
  const min: [number, number, number] = [Infinity, Infinity, Infinity];
  const max: [number, number, number] = [-Infinity, -Infinity, -Infinity];
  let seen = false;
  for (const match of objectBody.matchAll(/<vertex\b([^>]*)\/?>/g)) {
    const tag = match[1]!;
    const v = ["x", "y", "z"].map((k) => Number(attribute(tag, k)));
    if (!v.every(Number.isFinite)) continue;
    seen = true;
    for (let i = 0; i < 3; i++) {
      min[i] = Math.min(min[i]!, v[i]!);
      max[i] = Math.max(max[i]!, v[i]!);
    }
  }
  return seen ? { min, max } : null;
}

function transformBox(box: Box3, m: number[]): Box3 {
  const min: [number, number, number] = [Infinity, Infinity, Infinity];
  const max: [number, number, number] = [-Infinity, -Infinity, -Infinity];
  for (const x of [box.min[0], box.max[0]])
    for (const y of [box.min[1], box.max[1]])
      for (const z of [box.min[2], box.max[2]]) {
        // 3MF matrices act on row vectors: p' = p · M, translation in the last row.
        const p = [
          x * m[0]! + y * m[3]! + z * m[6]! + m[9]!,
          x * m[1]! + y * m[4]! + z * m[7]! + m[10]!,
          x * m[2]! + y * m[5]! + z * m[8]! + m[11]!,
        ];
        for (let i = 0; i < 3; i++) {
          min[i] = Math.min(min[i]!, p[i]!);
          max[i] = Math.max(max[i]!, p[i]!);
        }
      }
  return { min, max };
}

function unionBox(a: Box3 | null, b: Box3 | null): Box3 | null {
  if (!a) return b;
  if (!b) return a;
  return {
    min: [Math.min(a.min[0], b.min[0]), Math.min(a.min[1], b.min[1]), Math.min(a.min[2], b.min[2])],
    max: [Math.max(a.max[0], b.max[0]), Math.max(a.max[1], b.max[1]), Math.max(a.max[2], b.max[2])],
  };
}

const IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0];

/** Finds the bounding box of an object, following components into the other model files of the archive. */
function objectBox(documents: Map<string, string>, path: string, id: string, depth = 0): Box3 | null {
  if (depth > 8) return null; // component loops would never end
  const xml = documents.get(path);
  if (!xml) return null;
  const objectRe = new RegExp(`<object\\b[^>]*\\sid="${id.replace(/[^0-9A-Za-z_-]/g, "")}"[^>]*>([\\s\\S]*?)</object>`);
  const match = objectRe.exec(xml);
  if (!match) return null;
  const body = match[1]!;
  let box = /<mesh\b/.test(body) ? meshBox(body) : null;
  for (const component of body.matchAll(/<component\b([^>]*?)\/?>/g)) {
    const tag = component[1]!;
    const childId = attribute(tag, "objectid");
    if (childId === null) continue;
    const childPath = (attribute(tag, "p:path") ?? "").replace(/^\//, "") || path;
    const childBox = objectBox(documents, childPath, childId, depth + 1);
    if (!childBox) continue;
    const transform = attribute(tag, "transform");
    box = unionBox(box, transformBox(childBox, (transform && parseTransform(transform)) || IDENTITY));
  }
  return box;
}

/** Geometry of the build plate from the archive's members (model documents and settings, already decoded). */
export function geometryFromDocuments(documents: Map<string, string>, settingsText: string | null): ProjectGeometry {
  const root = documents.get("3D/3dmodel.model") ?? "";
  let settings: Record<string, unknown> = {};
  if (settingsText) {
    try {
      const parsed: unknown = JSON.parse(settingsText);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) settings = parsed as Record<string, unknown>;
    } catch {
      /* not a JSON settings document (PrusaSlicer, Cura): no source bed */
    }
  }
  const items = extractBuildItems(root).map(({ objectId, x, y, matrix }) => {
    const box = objectBox(documents, "3D/3dmodel.model", objectId);
    const placed = box && transformBox(box, matrix);
    return {
      objectId,
      x,
      y,
      footprint: placed && { minX: placed.min[0], minY: placed.min[1], maxX: placed.max[0], maxY: placed.max[1] },
    };
  });
  return { items, sourceBed: parsePrintableArea(settings["printable_area"]), multiplate: isMultiplate(root) };
}

/** Larger model documents are not scanned for outlines: positions alone are enough to show the plate. */
const MAX_MODEL_BYTES = 80 * 1024 * 1024;

export async function readProjectGeometry(file: File): Promise<ProjectGeometry> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let total = 0;
  const members = unzipSync(bytes, {
    filter: (entry) => {
      if (entry.name === "3D/3dmodel.model") return true; // the build items live here, whatever its size
      const wanted =
        entry.name === "Metadata/project_settings.config" || (entry.name.startsWith("3D/") && entry.name.endsWith(".model"));
      if (!wanted || entry.originalSize > MAX_MODEL_BYTES - total) return false;
      total += entry.originalSize;
      return true;
    },
  });
  const documents = new Map<string, string>();
  let settings: string | null = null;
  for (const [name, data] of Object.entries(members)) {
    if (name === "Metadata/project_settings.config") settings = strFromU8(data);
    else documents.set(name, strFromU8(data));
  }
  return geometryFromDocuments(documents, settings);
}
