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

export type Point = [number, number];

/** One printed volume of a build item: its top-view outline where it is placed and its filament. */
export interface Part {
  name: string;
  /** 1-based filament number, as the project's own settings count them. */
  filament: number;
  /** Convex top-view outline, counter-clockwise; empty when the mesh could not be read. */
  outline: Point[];
  /** Enclosed volume in mm³ (0 for an open or unreadable mesh). */
  volume: number;
}

export interface BuildItem {
  objectId: string;
  name: string;
  x: number;
  y: number;
  /** Top-view outline of the placed object, when its mesh could be read. */
  footprint: Rect | null;
  parts: Part[];
}

export interface ProjectGeometry {
  items: BuildItem[];
  sourceBed: Rect | null;
  multiplate: boolean;
  /** The model holds per-triangle colour paint (paint_color or mmu_segmentation attributes). */
  painted: boolean;
  /** Every model document was read; when false, paint and shares may be incomplete. */
  complete: boolean;
  /** The project's plate picture as a data: URL, when it has one. */
  thumbnail: string | null;
  /** Nozzle temperature of each filament, from the settings, for the toolhead conflict check. */
  temperatures: (number | null)[];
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
export function extractBuildItems(modelXml: string): { objectId: string; x: number; y: number; matrix: number[]; path: string }[] {
  const build = /<build\b[^>]*>([\s\S]*?)<\/build>/.exec(modelXml);
  if (!build) return [];
  const items: { objectId: string; x: number; y: number; matrix: number[]; path: string }[] = [];
  for (const match of build[1]!.matchAll(/<item\b([^>]*?)\/?>/g)) {
    const tag = match[1]!;
    const transform = attribute(tag, "transform");
    const matrix = transform === null ? null : parseTransform(transform);
    if (!matrix) continue;
    // Bambu Studio may keep the object itself in another model document, named by the item.
    const path = (attribute(tag, "p:path") ?? "").replace(/^\//, "") || "3D/3dmodel.model";
    items.push({ objectId: attribute(tag, "objectid") ?? "", x: matrix[9]!, y: matrix[10]!, matrix, path });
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
  const movePoints = (points: Point[]) => points.map(([x, y]) => [x + shift.dx, y + shift.dy] as Point);
  return items.map((item) => ({
    ...item,
    x: item.x + shift.dx,
    y: item.y + shift.dy,
    footprint: move(item.footprint),
    parts: item.parts.map((p) => ({ ...p, outline: movePoints(p.outline) })),
  }));
}

interface Mesh {
  points: Point[];
  volume: number;
}

const IDENTITY = [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0];

/** 3MF matrices act on row vectors: p' = p · M, translation in the last row. */
function apply(m: number[], x: number, y: number, z: number): [number, number, number] {
  return [
    x * m[0]! + y * m[3]! + z * m[6]! + m[9]!,
    x * m[1]! + y * m[4]! + z * m[7]! + m[10]!,
    x * m[2]! + y * m[5]! + z * m[8]! + m[11]!,
  ];
}

/** a · b: first a, then b, for row-vector matrices. */
function compose(a: number[], b: number[]): number[] {
  const out = new Array<number>(12);
  for (let r = 0; r < 4; r++)
    for (let c = 0; c < 3; c++) {
      const base = r < 3 ? 0 : b[9 + c]!;
      out[r * 3 + c] = a[r * 3]! * b[c]! + a[r * 3 + 1]! * b[3 + c]! + a[r * 3 + 2]! * b[6 + c]! + base;
    }
  return out;
}

function determinant(m: number[]): number {
  return m[0]! * (m[4]! * m[8]! - m[5]! * m[7]!) - m[1]! * (m[3]! * m[8]! - m[5]! * m[6]!) + m[2]! * (m[3]! * m[7]! - m[4]! * m[6]!);
}

/** Andrew's monotone chain: the convex outline of the points, counter-clockwise, without repeats. */
export function convexHull(points: Point[]): Point[] {
  const sorted = points.slice().sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  if (sorted.length < 3) return sorted;
  const cross = (o: Point, a: Point, b: Point) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  const lower: Point[] = [];
  for (const p of sorted) {
    while (lower.length >= 2 && cross(lower[lower.length - 2]!, lower[lower.length - 1]!, p) <= 0) lower.pop();
    lower.push(p);
  }
  const upper: Point[] = [];
  for (let i = sorted.length - 1; i >= 0; i--) {
    const p = sorted[i]!;
    while (upper.length >= 2 && cross(upper[upper.length - 2]!, upper[upper.length - 1]!, p) <= 0) upper.pop();
    upper.push(p);
  }
  return lower.slice(0, -1).concat(upper.slice(0, -1));
}

const NUMBER_ATTR = (name: string) => new RegExp(`\\s${name}="([^"]*)"`);
const X_RE = NUMBER_ATTR("x");
const Y_RE = NUMBER_ATTR("y");
const Z_RE = NUMBER_ATTR("z");
const V_RE = [NUMBER_ATTR("v1"), NUMBER_ATTR("v2"), NUMBER_ATTR("v3")];

/** A mesh's vertices under the matrix (top view only) and its enclosed volume. */
function readMesh(objectBody: string, m: number[]): Mesh | null {
  const vertices: [number, number, number][] = [];
  for (const match of objectBody.matchAll(/<vertex\b([^>]*)\/?>/g)) {
    const tag = match[1]!;
    const v = [X_RE, Y_RE, Z_RE].map((re) => Number(re.exec(tag)?.[1]));
    vertices.push(v.every(Number.isFinite) ? (v as [number, number, number]) : [NaN, NaN, NaN]);
  }
  if (vertices.length === 0) return null;
  let signed = 0;
  for (const match of objectBody.matchAll(/<triangle\b([^>]*)\/?>/g)) {
    const idx = V_RE.map((re) => Number(re.exec(match[1]!)?.[1]));
    const [a, b, c] = idx.map((i) => vertices[i]);
    if (!a || !b || !c) continue;
    // Signed tetrahedron volumes against the origin add up to the enclosed volume of a closed mesh.
    const term = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
    if (Number.isFinite(term)) signed += term / 6;
  }
  // A grid of 0.05 mm keeps the outline exact enough while large meshes give the hull fewer points.
  const seen = new Set<string>();
  const points: Point[] = [];
  for (const [x, y, z] of vertices) {
    if (!Number.isFinite(x)) continue;
    const p = apply(m, x, y, z);
    const key = `${Math.round(p[0] * 20)},${Math.round(p[1] * 20)}`;
    if (seen.has(key)) continue;
    seen.add(key);
    points.push([p[0], p[1]]);
  }
  return { points, volume: Math.abs(signed * determinant(m)) };
}

interface RawPart {
  /** The id the slicer's per-part settings name: the mesh object's own id. */
  id: string;
  name: string;
  mesh: Mesh;
}

function objectRegex(id: string): RegExp {
  return new RegExp(`<object\\b([^>]*)\\sid="${id.replace(/[^0-9A-Za-z_-]/g, "")}"([^>]*)>([\\s\\S]*?)</object>`);
}

/** The meshes of an object, following components into the other model files of the archive. */
function objectParts(documents: Map<string, string>, path: string, id: string, m: number[], depth = 0): RawPart[] {
  if (depth > 8) return []; // component loops would never end
  const xml = documents.get(path);
  if (!xml) return [];
  const match = objectRegex(id).exec(xml);
  if (!match) return [];
  const tag = `${match[1]} ${match[2]}`;
  const body = match[3]!;
  const parts: RawPart[] = [];
  if (/<mesh\b/.test(body)) {
    const mesh = readMesh(body, m);
    if (mesh) parts.push({ id, name: attribute(tag, "name") ?? "", mesh });
  }
  for (const component of body.matchAll(/<component\b([^>]*?)\/?>/g)) {
    const ctag = component[1]!;
    const childId = attribute(ctag, "objectid");
    if (childId === null) continue;
    const childPath = (attribute(ctag, "p:path") ?? "").replace(/^\//, "") || path;
    const transform = attribute(ctag, "transform");
    const local = (transform && parseTransform(transform)) || IDENTITY;
    parts.push(...objectParts(documents, childPath, childId, compose(local, m), depth + 1));
  }
  return parts;
}

interface ObjectSettings {
  name: string | null;
  filament: number | null;
  parts: Map<string, { name: string | null; filament: number | null }>;
}

function metadataValue(block: string, key: string): string | null {
  const match = new RegExp(`<metadata\\b[^>]*\\skey="${key}"[^>]*\\svalue="([^"]*)"`).exec(block);
  return match ? match[1]! : null;
}

function filamentNumber(text: string | null): number | null {
  const n = text === null ? NaN : Number(text);
  return Number.isInteger(n) && n >= 1 ? n : null;
}

/** Per-object and per-part filament and names from Bambu/Orca's Metadata/model_settings.config. */
export function readObjectSettings(text: string | null): Map<string, ObjectSettings> {
  const out = new Map<string, ObjectSettings>();
  if (!text) return out;
  for (const object of text.matchAll(/<object\b[^>]*\sid="([^"]*)"[^>]*>([\s\S]*?)<\/object>/g)) {
    const body = object[2]!;
    const head = body.split(/<part\b/)[0]!;
    const parts = new Map<string, { name: string | null; filament: number | null }>();
    for (const part of body.matchAll(/<part\b[^>]*\sid="([^"]*)"[^>]*>([\s\S]*?)<\/part>/g)) {
      parts.set(part[1]!, { name: metadataValue(part[2]!, "name"), filament: filamentNumber(metadataValue(part[2]!, "extruder")) });
    }
    out.set(object[1]!, { name: metadataValue(head, "name"), filament: filamentNumber(metadataValue(head, "extruder")), parts });
  }
  return out;
}

/** Paint data of either slicer family: per-triangle colour states. */
export function holdsPaint(modelXml: string): boolean {
  return /\s(paint_color|slic3rpe:mmu_segmentation)="[^"]/.test(modelXml);
}

function numberList(value: unknown): (number | null)[] {
  if (!Array.isArray(value)) return [];
  return value.map((v) => {
    const n = Number(v);
    return v !== "" && v !== null && Number.isFinite(n) ? n : null;
  });
}

function boundsOf(points: Point[]): Rect | null {
  if (points.length === 0) return null;
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const [x, y] of points) {
    minX = Math.min(minX, x);
    minY = Math.min(minY, y);
    maxX = Math.max(maxX, x);
    maxY = Math.max(maxY, y);
  }
  return { minX, minY, maxX, maxY };
}

export interface ArchiveExtras {
  modelSettings?: string | null;
  thumbnail?: string | null;
  complete?: boolean;
}

/** Geometry of the build plate from the archive's members (model documents and settings, already decoded). */
export function geometryFromDocuments(documents: Map<string, string>, settingsText: string | null, extras: ArchiveExtras = {}): ProjectGeometry {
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
  const objectSettings = readObjectSettings(extras.modelSettings ?? null);
  const items = extractBuildItems(root).map(({ objectId, x, y, matrix, path }) => {
    const own = objectSettings.get(objectId);
    const raw = objectParts(documents, path, objectId, matrix);
    const parts: Part[] = raw.map((p) => {
      const set = own?.parts.get(p.id);
      return {
        name: set?.name ?? p.name,
        filament: set?.filament ?? own?.filament ?? 1,
        outline: convexHull(p.mesh.points),
        volume: p.mesh.volume,
      };
    });
    const found = objectRegex(objectId).exec(documents.get(path) ?? "");
    const objectName = own?.name ?? (found ? attribute(`${found[1]} ${found[2]}`, "name") : null) ?? "";
    return { objectId, name: objectName, x, y, footprint: boundsOf(raw.flatMap((p) => p.mesh.points)), parts };
  });
  return {
    items,
    sourceBed: parsePrintableArea(settings["printable_area"]),
    multiplate: isMultiplate(root),
    painted: [...documents.values()].some(holdsPaint),
    complete: extras.complete ?? true,
    thumbnail: extras.thumbnail ?? null,
    temperatures: numberList(settings["nozzle_temperature"]),
  };
}

/** The model's volume per filament (1-based index 0 unused), from every part of every build item. */
export function volumeByFilament(geometry: ProjectGeometry): Map<number, number> {
  const out = new Map<number, number>();
  for (const item of geometry.items) for (const part of item.parts) out.set(part.filament, (out.get(part.filament) ?? 0) + part.volume);
  return out;
}

/** Larger model documents are not scanned for outlines: positions alone are enough to show the plate. */
const MAX_MODEL_BYTES = 80 * 1024 * 1024;
const THUMBNAILS = ["Metadata/plate_1.png", "Metadata/thumbnail.png", "Auxiliaries/.thumbnails/thumbnail_middle.png"];

function dataUrl(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:image/png;base64,${btoa(text)}`;
}

export async function readProjectGeometry(file: File): Promise<ProjectGeometry> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let total = 0;
  let complete = true;
  const members = unzipSync(bytes, {
    filter: (entry) => {
      if (entry.name === "3D/3dmodel.model") return true; // the build items live here, whatever its size
      if (entry.name === "Metadata/project_settings.config" || entry.name === "Metadata/model_settings.config") return true;
      if (THUMBNAILS.includes(entry.name)) return entry.originalSize < 8 * 1024 * 1024;
      const wanted = entry.name.startsWith("3D/") && entry.name.endsWith(".model");
      if (!wanted) return false;
      if (entry.originalSize > MAX_MODEL_BYTES - total) {
        complete = false;
        return false;
      }
      total += entry.originalSize;
      return true;
    },
  });
  const documents = new Map<string, string>();
  let settings: string | null = null;
  let modelSettings: string | null = null;
  let thumbnail: string | null = null;
  for (const name of THUMBNAILS) {
    if (members[name] && !thumbnail) thumbnail = dataUrl(members[name]!);
  }
  for (const [name, data] of Object.entries(members)) {
    if (name === "Metadata/project_settings.config") settings = strFromU8(data);
    else if (name === "Metadata/model_settings.config") modelSettings = strFromU8(data);
    else if (name.endsWith(".model")) documents.set(name, strFromU8(data));
  }
  return geometryFromDocuments(documents, settings, { modelSettings, thumbnail, complete });
}
