// Which typed names are settings to check: the top-level keys of overrides, the keys under a rule's overrides.
import { describe, expect, it } from "vitest";
import { overrideKeys, ruleOverrideKeys } from "./keycheck";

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
