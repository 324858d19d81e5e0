// Which typed names are settings to check: the top-level keys of overrides, the keys under a rule's overrides.
import { describe, expect, it } from "vitest";
import { indentText, overrideKeys, ruleOverrideKeys, unknownMatchKeys } from "./keycheck";

describe("overrideKeys", () => {
  it.each([
    ["YAML lines", "layer_heigth: 0.16\nbrim_width: \"5\"", ["layer_heigth", "brim_width"]],
    ["a one-line JSON object", '{"brim_width": 5, "wall_loops": 3}', ["brim_width", "wall_loops"]],
    ["quoted YAML keys and comments", "'seam_position': back # why\n# note: none", ["seam_position"]],
    ["nothing typed", "", []],
    ["a value holding a colon is not a key", 'machine_start_gcode: "G28 ; home: all"', ["machine_start_gcode"]],
  ])("%s", (_name, text, expected) => {
    expect(overrideKeys(text)).toEqual(expected);
  });
});

describe("ruleOverrideKeys", () => {
  it("takes the keys under overrides only, not the rule's own fields or its match", () => {
    const yaml = "name: Silk\nmatch:\n  filament_type: PLA\noverrides:\n  outer_wall_sped: \"40\"\n  # slower\n  fan_max_speed: 80\npriority: 5\n";
    expect(ruleOverrideKeys(yaml)).toEqual(["outer_wall_sped", "fan_max_speed"]);
  });
  it("reads a flow mapping on the overrides line", () => {
    expect(ruleOverrideKeys('overrides: {"brim_width": 5}\n')).toEqual(["brim_width"]);
  });
});

describe("a rule's conditions", () => {
  it.each([
    ["a misspelt type", "name: r\nmatch:\n  filament_typ: PLA\noverrides:\n  fan_max_speed: 80\n", [{ key: "filament_typ", nearest: "filament_type" }]],
    ["a condition that is no condition", "name: r\nmatch:\n  colour: red\n", [{ key: "colour", nearest: null }]],
    ["braces on the line", 'name: r\nmatch: {"flament_vendor": "Generic"}\n', [{ key: "flament_vendor", nearest: "filament_vendor" }]],
    ["every known condition", "match:\n  filament_settings_id_contains: x\n  filament_vendor: y\n  filament_type: PLA\n  base_profile_contains: z\n", []],
    ["a setting under overrides is not a condition", "match:\n  filament_type: PLA\noverrides:\n  filament_typ: x\n", []],
  ])("%s", (_name, yaml, expected) => {
    expect(unknownMatchKeys(yaml)).toEqual(expected);
  });
});

describe("Tab in the rule editor", () => {
  it("puts two spaces at the caret", () => {
    expect(indentText("a:\nb", 3, 3, false)).toEqual({ text: "a:\n  b", start: 5, end: 5 });
  });
  it("indents and outdents every selected line", () => {
    const text = "match:\nx: 1\ny: 2\n";
    const inward = indentText(text, 7, 16, false);
    expect(inward.text).toBe("match:\n  x: 1\n  y: 2\n");
    const back = indentText(inward.text, inward.start, inward.end, true);
    expect(back.text).toBe(text);
  });
});
