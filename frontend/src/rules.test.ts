// The rule editor's save plan: update in place, or create under a new name and remove the old file.
import { describe, expect, it } from "vitest";
import { ruleFileKey, savePlan, yamlRuleName } from "./rules";

describe("yamlRuleName", () => {
  it.each([
    ["name: PLA tuning\npriority: 1", "PLA tuning"],
    ['description: x\nname: "Quoted: name"\n', "Quoted: name"],
    ["name: 'single'  # comment", "single"],
    ["  name: nested only\n", null],
    ["priority: 3", null],
    ["name:\n", null],
  ])("%j", (text, expected) => {
    expect(yamlRuleName(text)).toBe(expected);
  });
});

describe("savePlan", () => {
  it("updates in place when the name still gives the same file", () => {
    expect(savePlan("My Rule", "My_Rule", "name: My Rule\n")).toEqual({ kind: "put", name: "My Rule" });
  });
  it("renames when the YAML gives a new name", () => {
    expect(savePlan("Old", "Old", "name: New one\n")).toEqual({ kind: "rename", deleteKey: "Old" });
  });
  it("moves a rule whose file stem differs from its name to the file the service would choose", () => {
    expect(savePlan("PLA tuning", "pla", "name: PLA tuning\n")).toEqual({ kind: "rename", deleteKey: "pla" });
  });
  it("lets the service judge a text whose name it cannot read", () => {
    expect(savePlan("Old", "Old", "{name: flow}\n")).toEqual({ kind: "put", name: "Old" });
  });
  it("stores names the way the service does", () => {
    expect(ruleFileKey("  two words here ")).toBe("two_words_here");
  });
});
