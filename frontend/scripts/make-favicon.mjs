// Draws the Plyvane icon (four toolhead dots on a dark plate) and writes public/favicon.ico with 16, 32 and 48 px PNG images.
import { deflateSync } from "node:zlib";
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const PLATE = [30, 41, 59];
const EDGE = [71, 85, 105];
const DOTS = [
  { cx: 0.34, cy: 0.34, rgb: [56, 189, 248] },
  { cx: 0.66, cy: 0.34, rgb: [244, 114, 182] },
  { cx: 0.34, cy: 0.66, rgb: [250, 204, 21] },
  { cx: 0.66, cy: 0.66, rgb: [74, 222, 128] },
];

/** Coverage of a pixel by a shape, sampled 4 × 4 so edges are smooth at 16 px. */
function coverage(size, px, py, inside) {
  let hits = 0;
  for (let sy = 0; sy < 4; sy++)
    for (let sx = 0; sx < 4; sx++) if (inside((px + (sx + 0.5) / 4) / size, (py + (sy + 0.5) / 4) / size)) hits++;
  return hits / 16;
}

function roundedSquare(inset, radius) {
  return (x, y) => {
    const lo = inset;
    const hi = 1 - inset;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    const cx = Math.min(Math.max(x, lo + radius), hi - radius);
    const cy = Math.min(Math.max(y, lo + radius), hi - radius);
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
  };
}

function draw(size) {
  const rgba = new Uint8Array(size * size * 4);
  const outer = roundedSquare(0.03, 0.22);
  const inner = roundedSquare(0.03 + 1.2 / size, 0.22 - 1.2 / size);
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++) {
      const a = coverage(size, x, y, outer);
      const plate = coverage(size, x, y, inner);
      let colour = EDGE.map((e, i) => e * (1 - plate) + PLATE[i] * plate);
      for (const dot of DOTS) {
        const r = 0.125;
        const c = coverage(size, x, y, (u, v) => (u - dot.cx) ** 2 + (v - dot.cy) ** 2 <= r * r);
        colour = colour.map((v, i) => v * (1 - c) + dot.rgb[i] * c);
      }
      const o = (y * size + x) * 4;
      rgba.set([...colour.map(Math.round), Math.round(a * 255)], o);
    }
  return rgba;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  Buffer.from(data).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA, no interlace
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0; // filter: none
    Buffer.from(rgba.subarray(y * size * 4, (y + 1) * size * 4)).copy(raw, y * (size * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const sizes = [16, 32, 48];
const images = sizes.map((s) => png(s, draw(s)));
const dir = Buffer.alloc(6 + 16 * sizes.length);
dir.writeUInt16LE(0, 0);
dir.writeUInt16LE(1, 2); // icon
dir.writeUInt16LE(sizes.length, 4);
let offset = dir.length;
sizes.forEach((s, i) => {
  const e = 6 + 16 * i;
  dir[e] = s;
  dir[e + 1] = s;
  dir.writeUInt16LE(1, e + 4); // planes
  dir.writeUInt16LE(32, e + 6); // bits per pixel
  dir.writeUInt32LE(images[i].length, e + 8);
  dir.writeUInt32LE(offset, e + 12);
  offset += images[i].length;
});
const target = fileURLToPath(new URL("../public/favicon.ico", import.meta.url));
writeFileSync(target, Buffer.concat([dir, ...images]));
if (process.argv.includes("--png")) writeFileSync(target.replace(/\.ico$/, "-preview.png"), png(256, draw(256)));
console.log(`wrote ${target}`);
