// Slot map editor model: what is sent as slot_map and which colours end up sharing a toolhead.
import { describe, expect, it } from "vitest";
import {
  deltaE2000,
  rgbToLab,
  toolheadConflicts,
  buildSlotMap,
  defaultAssignments,
  fitByColour,
  mergesOf,
  parseColour,
  plannedAssignments,
  type FilamentUsage,
  sharedToolheads,
  slotMapJson,
  toolheadGroups,
  unassignedSlots,
  mayGoWithoutToolhead,
} from "./slotmap";

describe("slot_map sent to the service", () => {
  it.each([
    ["three filaments left alone", defaultAssignments(3), "{}"],
    ["six filaments left alone (extras dropped by the converter)", defaultAssignments(6), "{}"],
    ["two slots on one toolhead", [1, 1], '{"0":1,"1":1}'],
    ["a fifth filament put on T2", [0, 1, 2, 3, 1], '{"0":0,"1":1,"2":2,"3":3,"4":1}'],
    ["extras partly assigned: the unassigned one is left out", [0, 1, 2, 3, null, 0], '{"0":0,"1":1,"2":2,"3":3,"5":0}'],
    ["swapped first two", [1, 0, 2], '{"0":1,"1":0,"2":2}'],
    ["no filaments", [], "{}"],
  ])("%s", (_name, assignments, json) => {
    expect(slotMapJson(assignments)).toBe(json);
  });

  it("keeps every value within the four toolheads the service accepts", () => {
    const map = buildSlotMap(fitByColour(Array.from({ length: 9 }, (_, i) => ({ index: i, colour: `#${(i * 28).toString(16).padStart(2, "0")}0000` }))));
    expect(Object.values(map).every((v) => v >= 0 && v <= 3)).toBe(true);
    expect(Object.keys(map)).toHaveLength(9);
  });
});

describe("toolhead sharing", () => {
  it("groups slots per toolhead and names the shared ones", () => {
    const assignments = [0, 1, 2, 3, 1, 1, null];
    expect(toolheadGroups(assignments)).toEqual([[0], [1, 4, 5], [2], [3]]);
    expect(sharedToolheads(assignments)).toEqual([1]);
    expect(unassignedSlots(assignments)).toEqual([6]);
  });

  it("reports no sharing for the default mapping", () => {
    expect(sharedToolheads(defaultAssignments(6))).toEqual([]);
    expect(unassignedSlots(defaultAssignments(6))).toEqual([4, 5]);
  });
});

describe("fitting extra filaments by colour", () => {
  it("puts each extra on the toolhead with the nearest colour", () => {
    const filaments = ["#FF0000", "#00FF00", "#0000FF", "#FFFFFF", "#EE1111", "#F0F0F0FF", "#0011DD"].map((colour, index) => ({ index, colour }));
    expect(fitByColour(filaments)).toEqual([0, 1, 2, 3, 0, 3, 2]);
  });

  it("never puts more than needed on one head and keeps unreadable colours within that limit", () => {
    const filaments = [{ index: 0, colour: "#000000" }, { index: 1, colour: null }, { index: 2, colour: "" }, { index: 3, colour: "#fff" }, { index: 4, colour: "plum" }, { index: 5, colour: null }];
    const fitted = fitByColour(filaments);
    expect(toolheadGroups(fitted).map((g) => g.length).sort()).toEqual([1, 1, 2, 2]);
  });

  it("groups a twelve-colour project by look, three to a head", () => {
    // Brown, grey, orange, yellow, green and teal must not end on one head.
    const colours = ["#FF0000", "#CC0000", "#FF6600", "#FFCC00", "#00AA00", "#008080", "#0000FF", "#000080", "#804000", "#808080", "#FFFFFF", "#000000"];
    const fitted = fitByColour(colours.map((colour, index) => ({ index, colour, filament_type: "PLA" })));
    const groups = toolheadGroups(fitted).map((g) => g.map((s) => colours[s]));
    expect(groups.every((g) => g.length === 3)).toBe(true);
    const together = (a: string, b: string) => groups.some((g) => g.includes(a) && g.includes(b));
    expect(together("#FF0000", "#CC0000")).toBe(true);
    expect(together("#0000FF", "#000080")).toBe(true);
    expect(together("#FFFFFF", "#000000")).toBe(false);
  });

  it("keeps a flexible filament off a head of rigid ones when a head of its own is possible", () => {
    // The coin: four PLA and a black TPU at 240 °C; the TPU's look-alike is the black PLA.
    const coin = [
      { index: 0, colour: "#0000FF", filament_type: "PLA", temperature: 220 },
      { index: 1, colour: "#FFFFFF", filament_type: "PLA", temperature: 220 },
      { index: 2, colour: "#8E9089", filament_type: "PLA", temperature: 220 },
      { index: 3, colour: "#000000", filament_type: "PLA", temperature: 220 },
      { index: 4, colour: "#000000", filament_type: "TPU", temperature: 240 },
    ];
    const fitted = fitByColour(coin);
    expect(fitted[4]).not.toBe(fitted[3]);
    expect(toolheadConflicts(fitted, coin)).toEqual([]);
    // Five filaments, four heads: two PLA share, which is the least harm.
    expect(toolheadGroups(fitted).filter((g) => g.length === 2).map((g) => g.map((s) => coin[s]!.filament_type))).toEqual([["PLA", "PLA"]]);
  });
});

describe("toolhead conflicts", () => {
  const spools = [
    { index: 0, colour: "#000", filament_type: "PLA", temperature: 215 },
    { index: 1, colour: "#000", filament_type: "TPU 95A", temperature: 230 },
    { index: 2, colour: "#000", filament_type: "PLA Silk", temperature: 235 },
    { index: 3, colour: "#000", filament_type: "PLA", temperature: 220 },
    { index: 4, colour: "#000", filament_type: null, temperature: null },
  ];
  it.each([
    ["TPU with PLA", [0, 0, 1, 2, 3], [{ kind: "material", toolhead: 0, slots: [0, 1], types: ["PLA", "TPU 95A"] }]],
    ["PLA at 215 and 235 °C", [0, 1, 0, 2, 3], [{ kind: "temperature", toolhead: 0, slots: [0, 2], low: 215, high: 235 }]],
    ["PLA at 215 and 220 °C, an unknown type", [0, 1, 2, 0, 0], []],
    ["nothing shared", [0, 1, 2, 3, null], []],
  ])("%s", (_name, assignments, expected) => {
    expect(toolheadConflicts(assignments as (number | null)[], spools)).toEqual(expected);
  });
});

describe("colour difference", () => {
  // Reference pairs of Sharma, Wu and Dalal's CIEDE2000 test data.
  it.each([
    [[50, 2.6772, -79.7751], [50, 0, -82.7485], 2.0425],
    [[50, -1.3802, -84.2814], [50, 0, -82.7485], 1.0],
    [[50, 2.5, 0], [73, 25, -18], 27.1492],
    [[60.2574, -34.0099, 36.2677], [60.4626, -34.1751, 39.4387], 1.2644],
    [[22.7233, 20.0904, -46.694], [23.0331, 14.973, -42.5619], 2.0373],
  ])("%j against %j", (a, b, expected) => {
    expect(deltaE2000(a as [number, number, number], b as [number, number, number])).toBeCloseTo(expected, 3);
  });

  it("sees white and black far apart and two near reds close", () => {
    expect(deltaE2000(rgbToLab([255, 255, 255]), rgbToLab([0, 0, 0]))).toBeCloseTo(100, 0);
    expect(deltaE2000(rgbToLab([255, 0, 0]), rgbToLab([238, 17, 17]))).toBeLessThan(5);
  });
});

describe("parseColour", () => {
  it.each([
    ["#FF8000", [255, 128, 0]],
    ["#ff800080", [255, 128, 0]],
    ["#f80", [255, 136, 0]],
    [" 00FF00 ", [0, 255, 0]],
    ["#GG0000", null],
    ["", null],
    [null, null],
  ])("%s", (text, rgb) => {
    expect(parseColour(text)).toEqual(rgb);
  });
});

describe("fitting with what the model prints", () => {
  // The coin as the service reads it: blue, white, grey and black PLA print, the black TPU does not.
  const coin = [
    { index: 0, colour: "#0000FF", filament_type: "PLA" },
    { index: 1, colour: "#FFFFFF", filament_type: "PLA" },
    { index: 2, colour: "#8E9089", filament_type: "PLA" },
    { index: 3, colour: "#000000", filament_type: "PLA" },
    { index: 4, colour: "#000000", filament_type: "TPU" },
  ];
  const coinUsage: FilamentUsage = { known: true, used: [1, 2, 3, 4], shares: { "1": 0.3, "2": 0.2, "3": 0.25, "4": 0.25 }, together: [[1, 2], [1, 3], [1, 4], [2, 3], [2, 4], [3, 4]], most_at_once: 4 };

  it("gives each used filament its own head and the unused one none", () => {
    expect(fitByColour(coin, coinUsage)).toEqual([0, 1, 2, 3, null]);
    expect(mergesOf(fitByColour(coin, coinUsage), coinUsage)).toEqual([]);
  });

  it("starts the editor where the converter plans, and sends nothing for it", () => {
    expect(plannedAssignments(5, coinUsage)).toEqual([0, 1, 2, 3, null]);
    expect(slotMapJson(plannedAssignments(5, coinUsage), coinUsage)).toBe("{}");
    // An unused filament in the middle: the used ones after it move up a head.
    const usage: FilamentUsage = { known: true, used: [1, 3], together: [[1, 3]] };
    expect(plannedAssignments(3, usage)).toEqual([0, null, 1]);
    expect(slotMapJson([0, 1, 2], usage)).toBe('{"0":0,"1":1,"2":2}');
  });

  it("shares a head first between filaments that never print at one height", () => {
    // Five used; 5 (dark red) prints only above the others, so it joins a head instead of red joining red.
    const five = ["#FF0000", "#00FF00", "#0000FF", "#FFFFFF", "#EE1111"].map((colour, index) => ({ index, colour, filament_type: "PLA" }));
    const all: [number, number][] = [[1, 2], [1, 3], [1, 4], [2, 3], [2, 4], [3, 4]];
    const layered: FilamentUsage = { known: true, used: [1, 2, 3, 4, 5], together: [...all, [1, 5]] };
    const fitted = fitByColour(five, layered);
    expect(fitted.slice(0, 4)).toEqual([0, 1, 2, 3]);
    expect(fitted[4]).not.toBe(0); // red and dark red print together: a merge would lose one
    const merges = mergesOf(fitted, layered);
    expect(merges).toHaveLength(1);
    expect(merges[0]).toMatchObject({ merged: 4, together: false });
  });

  it("merges the closest colours of one material when five print at once, and lists the merge", () => {
    const five = [
      { index: 0, colour: "#FF0000", filament_type: "PLA" },
      { index: 1, colour: "#FFFFFF", filament_type: "PLA" },
      { index: 2, colour: "#F2F2F2", filament_type: "PETG" },
      { index: 3, colour: "#EEEEEE", filament_type: "PLA" },
      { index: 4, colour: "#0000FF", filament_type: "PLA" },
    ];
    const pairs: [number, number][] = [];
    for (let a = 1; a <= 5; a++) for (let b = a + 1; b <= 5; b++) pairs.push([a, b]);
    const crowded: FilamentUsage = { known: true, used: [1, 2, 3, 4, 5], together: pairs, most_at_once: 5 };
    const fitted = fitByColour(five, crowded);
    // White and off-white PLA share; the off-white PETG keeps a head of its own.
    expect(fitted[1]).toBe(fitted[3]);
    expect(new Set(fitted).size).toBe(4);
    expect(mergesOf(fitted, crowded)).toEqual([{ toolhead: fitted[1], kept: 1, merged: 3, together: true }]);
  });

  it("lists no merge for an unused filament that sits on a used one's head", () => {
    expect(mergesOf([0, 1, 2, 3, 3], coinUsage)).toEqual([]);
    expect(mergesOf([0, 1, 2, 2, null], coinUsage)).toEqual([{ toolhead: 2, kept: 2, merged: 3, together: true }]);
  });
});

describe("which filaments the grid lets go without a toolhead", () => {
  const usage = { known: true, used: [1, 2, 4, 5, 6] };
  it.each([
    ["a used filament among the first four keeps a head", 0, usage, false],
    ["an unused one among the first four may go", 2, usage, true],
    ["a used one past the fourth may go (it is merged or dropped)", 4, usage, true],
    ["unknown usage: the first four keep their heads", 3, null, false],
    ["unknown usage: past the fourth may go", 5, null, true],
  ] as const)("%s", (_name, slot, u, expected) => {
    expect(mayGoWithoutToolhead(slot, 6, u)).toBe(expected);
  });
});
