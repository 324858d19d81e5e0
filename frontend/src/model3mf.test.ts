// Build plate geometry read in the browser: build items, the multi-plate test, the bed shift and object outlines.
import { describe, expect, it } from "vitest";
import { zipSync, strToU8 } from "fflate";
import {
  bedShift,
  convexHull,
  holdsPaint,
  volumeByFilament,
  extractBuildItems,
  geometryFromDocuments,
  isMultiplate,
  parsePrintableArea,
  readProjectGeometry,
  shiftItems,
  U1_BED,
} from "./model3mf";

const model = (build: string, resources = "") => `<?xml version="1.0" encoding="UTF-8"?>
<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" xmlns:p="http://schemas.microsoft.com/3dmanufacturing/production/2015/06">
 <resources>${resources}</resources>
 <build p:UUID="b">${build}</build>
</model>`;

describe("extractBuildItems", () => {
  it("takes x and y from the 10th and 11th numbers of each item's transform", () => {
    const xml = model(`
  <item objectid="9" p:UUID="u9" transform="1 0 0 0 1 0 0 0 1 128 128 2.5" printable="1" />
  <item printable="1" objectid="12" transform="0 1 0 -1 0 0 0 0 1 -10.5 300 0"/>`);
    expect(extractBuildItems(xml).map(({ objectId, x, y }) => ({ objectId, x, y }))).toEqual([
      { objectId: "9", x: 128, y: 128 },
      { objectId: "12", x: -10.5, y: 300 },
    ]);
  });

  it("skips items without a twelve-number transform and ignores transforms outside the build", () => {
    const xml = model(
      `<item objectid="1" transform="1 0 0 0 1 0 0 0 1 5 5"/><item objectid="2"/><item objectid="3" transform="1 0 0 0 1 0 0 0 1 7 8 0"/>`,
      `<object id="1"><components><component objectid="4" transform="1 0 0 0 1 0 0 0 1 99 99 0"/></components></object>`,
    );
    expect(extractBuildItems(xml).map((i) => [i.objectId, i.x, i.y])).toEqual([["3", 7, 8]]);
  });

  it("finds nothing in a document without a build", () => {
    expect(extractBuildItems("<model></model>")).toEqual([]);
  });
});

describe("isMultiplate", () => {
  const at = (x: number, y: number) => `<item objectid="1" transform="1 0 0 0 1 0 0 0 1 ${x} ${y} 0"/>`;
  it.each([
    ["two items 500 mm apart along x", at(0, 0) + at(500, 0), true],
    ["two items exactly 400 mm apart", at(0, 0) + at(400, 0), false],
    ["spread along y", at(10, -200) + at(10, 250), true],
    ["one item", at(1000, 1000), false],
    ["no transforms", "", false],
  ])("%s", (_name, build, expected) => {
    expect(isMultiplate(model(build))).toBe(expected);
  });
});

describe("bed shift", () => {
  it("moves a 256 mm bed at the origin by the 3 mm margin", () => {
    const bed = parsePrintableArea(["0x0", "256x0", "256x256", "0x256"]);
    expect(bed).toEqual({ minX: 0, minY: 0, maxX: 256, maxY: 256 });
    expect(bedShift(bed, U1_BED, false)).toEqual({ dx: 3, dy: 3 });
  });

  it("follows a source bed whose origin is off zero", () => {
    expect(bedShift(parsePrintableArea(["-5x-10", "300x-10", "300x310", "-5x310"]), U1_BED, false)).toEqual({ dx: 8, dy: 13 });
  });

  it("leaves a multi-plate project where it is", () => {
    expect(bedShift(parsePrintableArea(["0x0", "256x256"]), U1_BED, true)).toBeNull();
  });

  it("treats an unknown source bed as one at the origin", () => {
    expect(bedShift(null, U1_BED, false)).toEqual({ dx: 3, dy: 3 });
  });

  it.each([[[]], [["10"]], [["ax3"]], ["0x0"], [null]])("reads %j as no bed", (area) => {
    expect(parsePrintableArea(area)).toBeNull();
  });

  it("shifts positions and outlines alike", () => {
    const part = { name: "a", filament: 2, volume: 1, outline: [[5, 15], [15, 25]] as [number, number][] };
    const moved = shiftItems([{ objectId: "1", name: "", x: 10, y: 20, footprint: { minX: 5, minY: 15, maxX: 15, maxY: 25 }, parts: [part] }], { dx: 3, dy: 3 });
    expect(moved[0]).toEqual({
      objectId: "1",
      name: "",
      x: 13,
      y: 23,
      footprint: { minX: 8, minY: 18, maxX: 18, maxY: 28 },
      parts: [{ ...part, outline: [[8, 18], [18, 28]] }],
    });
  });
});

describe("object outlines", () => {
  const cube = (size: number) =>
    `<mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="${size}" y="0" z="0"/><vertex x="${size}" y="${size}" z="${size}"/><vertex x="0" y="${size}" z="0"/></vertices><triangles/></mesh>`;

  it("follows components into another model file and applies every transform", () => {
    const root = model(
      `<item objectid="2" transform="1 0 0 0 1 0 0 0 1 100 50 0"/>`,
      `<object id="2" type="model"><components><component p:path="/3D/Objects/object_1.model" objectid="1" transform="1 0 0 0 1 0 0 0 1 -5 -5 0"/></components></object>`,
    );
    const part = model("", `<object id="1" type="model">${cube(10)}</object>`);
    const geometry = geometryFromDocuments(
      new Map([
        ["3D/3dmodel.model", root],
        ["3D/Objects/object_1.model", part],
      ]),
      JSON.stringify({ printable_area: ["0x0", "256x0", "256x256", "0x256"] }),
    );
    expect(geometry.items).toMatchObject([{ objectId: "2", x: 100, y: 50, footprint: { minX: 95, minY: 45, maxX: 105, maxY: 55 } }]);
    expect(geometry.sourceBed).toEqual({ minX: 0, minY: 0, maxX: 256, maxY: 256 });
    expect(geometry.multiplate).toBe(false);
  });

  it("finds an object the build item places from another model file, the root's resources empty", () => {
    // As Bambu Studio saves some projects: the item names the document, whose object gathers its meshes.
    const root = model(`<item objectid="4" p:path="/3D/Objects/tag.model" transform="1 0 0 0 1 0 0 0 1 130 130 1"/>`);
    const objects = model(
      "",
      `<object id="1" type="model">${cube(10)}</object><object id="2" type="model">${cube(4)}</object>` +
        `<object id="4" name="tag" type="model"><components><component objectid="1"/><component objectid="2" transform="1 0 0 0 1 0 0 0 1 20 0 0"/></components></object>`,
    );
    const [item] = geometryFromDocuments(
      new Map([
        ["3D/3dmodel.model", root],
        ["3D/Objects/tag.model", objects],
      ]),
      null,
    ).items;
    expect(item).toMatchObject({ objectId: "4", name: "tag", footprint: { minX: 130, minY: 130, maxX: 154, maxY: 140 } });
    expect(item!.parts.map((p) => p.outline.length > 0)).toEqual([true, true]);
    // The same object id in the root document is another object: the item's own document wins.
    expect(extractBuildItems(root).map((i) => i.path)).toEqual(["3D/Objects/tag.model"]);
  });

  it("turns the outline with a rotated item", () => {
    const root = model(`<item objectid="1" transform="0 1 0 -1 0 0 0 0 1 50 50 0"/>`, `<object id="1">${cube(10)}</object>`);
    const [item] = geometryFromDocuments(new Map([["3D/3dmodel.model", root]]), null).items;
    expect(item!.footprint).toEqual({ minX: 40, minY: 50, maxX: 50, maxY: 60 });
  });

  it("keeps the position when the object cannot be found", () => {
    const root = model(`<item objectid="7" transform="1 0 0 0 1 0 0 0 1 1 2 3"/>`);
    expect(geometryFromDocuments(new Map([["3D/3dmodel.model", root]]), "not json").items).toEqual([
      { objectId: "7", name: "", x: 1, y: 2, footprint: null, parts: [] },
    ]);
  });
});

describe("parts, filaments and paint", () => {
  // A closed 10 mm cube: eight vertices, twelve outward triangles.
  const closedCube = `<mesh><vertices>${[[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0], [0, 0, 10], [10, 0, 10], [10, 10, 10], [0, 10, 10]]
    .map(([x, y, z]) => `<vertex x="${x}" y="${y}" z="${z}"/>`)
    .join("")}</vertices><triangles>${[[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]]
    .map(([a, b, c]) => `<triangle v1="${a}" v2="${b}" v3="${c}"/>`)
    .join("")}</triangles></mesh>`;
  const root = model(
    `<item objectid="9" transform="1 0 0 0 1 0 0 0 1 100 100 0"/>`,
    `<object id="9"><components><component objectid="1"/><component objectid="2" transform="2 0 0 0 1 0 0 0 1 20 0 0"/></components></object><object id="1" name="left">${closedCube}</object><object id="2" name="right">${closedCube}</object>`,
  );
  const settings = `<config><object id="9"><metadata key="name" value="coin"/><metadata key="extruder" value="3"/>
    <part id="1"><metadata key="name" value="rim"/><metadata key="extruder" value="2"/></part><part id="2"><metadata key="name" value="face"/></part></object></config>`;

  it("gives each part the filament of its own settings, else its object's, with its outline and volume", () => {
    const geometry = geometryFromDocuments(new Map([["3D/3dmodel.model", root]]), JSON.stringify({ nozzle_temperature: ["220", "240"] }), { modelSettings: settings });
    const [item] = geometry.items;
    expect(item!.name).toBe("coin");
    expect(item!.parts.map((p) => [p.name, p.filament])).toEqual([["rim", 2], ["face", 3]]);
    expect(item!.parts[0]!.volume).toBeCloseTo(1000, 6);
    expect(item!.parts[1]!.volume).toBeCloseTo(2000, 6); // scaled twice along x
    expect(item!.parts[1]!.outline).toEqual([[120, 100], [140, 100], [140, 110], [120, 110]]);
    expect([...volumeByFilament(geometry)]).toEqual([[2, expect.closeTo(1000, 6)], [3, expect.closeTo(2000, 6)]]);
    expect(geometry.temperatures).toEqual([220, 240]);
    expect(geometry.painted).toBe(false);
  });

  it("falls back to filament 1 without per-object settings (PrusaSlicer, plain 3MF)", () => {
    const [item] = geometryFromDocuments(new Map([["3D/3dmodel.model", root]]), null).items;
    expect(item!.parts.map((p) => [p.name, p.filament])).toEqual([["left", 1], ["right", 1]]);
  });

  it("reads paint from either slicer's attribute, not from the word alone", () => {
    expect(holdsPaint(`<triangle v1="0" v2="1" v3="2" paint_color="4"/>`)).toBe(true);
    expect(holdsPaint(`<triangle v1="0" v2="1" v3="2" slic3rpe:mmu_segmentation="8"/>`)).toBe(true);
    expect(holdsPaint(`<triangle v1="0" v2="1" v3="2" paint_color=""/>`)).toBe(false);
    expect(holdsPaint(`<metadata name="Description">paint_color="4" in a text</metadata>`)).toBe(false);
    expect(holdsPaint(`<triangle v1="0" v2="1" v3="2"/>`)).toBe(false);
  });

  it("outlines the convex hull of a concave or degenerate point set", () => {
    const hull = convexHull([[0, 0], [4, 0], [2, 1], [4, 4], [0, 4], [2, 2], [4, 0]]);
    expect(hull).toEqual([[0, 0], [4, 0], [4, 4], [0, 4]]);
    expect(convexHull([[1, 1], [2, 2]])).toEqual([[1, 1], [2, 2]]);
  });
});

describe("readProjectGeometry", () => {
  it("reads the model and the settings from a zipped project", async () => {
    const archive = zipSync({
      "3D/3dmodel.model": strToU8(model(`<item objectid="1" transform="1 0 0 0 1 0 0 0 1 128 128 2.5"/>`, `<object id="1"><mesh><vertices><vertex x="-2" y="-3" z="0"/><vertex x="2" y="3" z="1"/></vertices></mesh></object>`)),
      "Metadata/project_settings.config": strToU8(JSON.stringify({ printable_area: ["0x0", "256x0", "256x256", "0x256"] })),
      "Metadata/plate_1.png": new Uint8Array([1, 2, 3]),
    });
    const file = new File([archive], "coin.3mf");
    const geometry = await readProjectGeometry(file);
    expect(geometry.items).toMatchObject([{ objectId: "1", x: 128, y: 128, footprint: { minX: 126, minY: 125, maxX: 130, maxY: 131 } }]);
    expect(geometry.sourceBed?.maxX).toBe(256);
    expect(geometry.thumbnail).toBe("data:image/png;base64,AQID");
  });

  it("fails on a file that is not a zip archive", async () => {
    await expect(readProjectGeometry(new File(["solid cube"], "cube.stl"))).rejects.toThrow();
  });
});
