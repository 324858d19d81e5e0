// Slot map editor model: what is sent as slot_map and which colours end up sharing a toolhead.
import { describe, expect, it } from "vitest";
import {
  buildSlotMap,
  defaultAssignments,
  fitByColour,
  parseColour,
  sharedToolheads,
  slotMapJson,
  toolheadGroups,
  unassignedSlots,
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

  it("falls back to cycling through the toolheads when a colour is unreadable", () => {
    const filaments = [{ index: 0, colour: "#000000" }, { index: 1, colour: null }, { index: 2, colour: "" }, { index: 3, colour: "#fff" }, { index: 4, colour: "plum" }, { index: 5, colour: null }];
    expect(fitByColour(filaments)).toEqual([0, 1, 2, 3, 0, 1]);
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
