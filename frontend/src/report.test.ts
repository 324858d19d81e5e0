// The conversion report as a person reads it: localised summaries, 1-based slots, lists never shown as JSON.
import { describe, expect, it } from "vitest";
import { translator } from "./i18n";
import { cellValue, columnLabel, evidencePairs, groupSections, groupTitle, isUnsetFill, placementRows, sectionId, sectionSummary, sectionTitle, settingLabel, valueText, warningText, type ReportMode } from "./report";
import type { Section } from "./types";

const en = translator("en");
const fr = translator("fr");

describe("sectionSummary", () => {
  const remaps = [
    { from_index: 0, to_index: 1, filament_id: "Generic PLA" },
    { from_index: 1, to_index: 0, filament_id: null },
    { from_index: 2, to_index: 1, filament_id: "Generic PLA" },
    { from_index: 3, to_index: -1, filament_id: "Generic TPU" },
  ];
  it.each<[string, Section, ReportMode, string]>([
    [
      "the printer_model pair, an absent source printer in words",
      { title: "Printer identity", summary: "Identité échangée : None → Snapmaker U1", details: [
        { key: "printer_settings_id", from_value: "P1S 0.4", to_value: "Snapmaker U1 (0.4 nozzle)" },
        { key: "printer_model", from_value: null, to_value: "Snapmaker U1" },
      ] },
      "u1",
      "Printer: not stated → Snapmaker U1",
    ],
    ["identity without printer keys", { title: "Printer identity", summary: "x", details: [{ key: "version", from_value: "1", to_value: "2" }] }, "u1", "1 printer setting taken from the target"],
    ["toolheads named, dropped slot counted", { title: "Filament slots", summary: "4 filaments réassignés", details: remaps }, "u1", "4 filaments on T1, T2; 1 without a toolhead"],
    ["Bambu slots numbered from 1", { title: "Filament slots", summary: "x", details: remaps }, "bambu", "4 filaments in slots 1, 2; 1 dropped"],
    ["rule names listed", { title: "Filament rules applied", summary: "x", details: [{ rule_name: "ABS" }, { rule_name: "TPU" }] }, "u1", "2 rules applied: ABS, TPU"],
    ["overrides counted as map keys", { title: "Advanced overrides", summary: "x", details: { layer_height: "0.16" } }, "u1", "1 of your overrides applied"],
    ["an unset value raised to the limit is not called reduced", { title: "Values clamped", summary: "x", details: [
      { key: "inner_wall_acceleration", from_value: 0, to_value: 10000, ceiling: 10000 },
      { key: "travel_speed", from_value: "500", to_value: "300", ceiling: "300" },
    ] }, "u1", "1 value brought down to the target's maximum, 1 setting the project left unset now takes the profile's value"],
    ["a title the interface does not know keeps the service's text", { title: "Something new", summary: "3 choses", details: [] }, "u1", "3 choses"],
  ])("%s", (_name, section, mode, expected) => {
    expect(sectionSummary(section, en, mode)).toBe(expected);
  });

  it("speaks the interface's language, not the service's", () => {
    const section = { title: "Custom G-code", summary: "9 blocks replaced", details: [{ key: "a" }, { key: "b" }] };
    expect(sectionSummary(section, fr, "u1")).toBe("2 blocs de G-code remplacés");
    expect(sectionTitle({ title: "Custom G-code" }, fr)).toBe("G-code personnalisé");
  });

  // The service writes the placement sentence in its own language; the page reads the record instead.
  const placement = (rule: string) => ({
    title: "Placement",
    summary: "Les objets ont été déplacés de 3.5 mm, 4 mm sur le plateau de la Snapmaker U1 (x 119…144, y 119.5…144.5).",
    group: "changed",
    details: { rule, dx: 3.5, dy: 4, before: "x 115.5…140.5, y 115.5…140.5", after: "x 119…144, y 119.5…144.5", message: "Les objets…" },
  });
  it.each([
    ["shifted", "The objects were moved by 3.5 mm, 4 mm onto the bed (x 119…144, y 119.5…144.5)."],
    ["kept", "The objects keep their position (x 115.5…140.5, y 115.5…140.5)."],
    ["does_not_fit", "The objects were moved by 3.5 mm, 4 mm (x 119…144, y 119.5…144.5) but do not fit the bed."],
  ])("placement %s in the interface's words", (rule, expected) => {
    expect(sectionSummary(placement(rule), en, "u1")).toBe(expected);
    expect(sectionTitle({ title: "Placement" }, fr)).toBe("Placement sur le plateau");
  });

  it("lays the placement record out in words, without the service's sentence, and leaves an unknown rule alone", () => {
    expect(placementRows(placement("shifted").details, fr)).toEqual([
      ["Ce qui a été fait", "déplacés sur le plateau"],
      ["Déplacement", "3.5 mm, 4 mm"],
      ["Avant (mm)", "x 115.5…140.5, y 115.5…140.5"],
      ["Après (mm)", "x 119…144, y 119.5…144.5"],
    ]);
    expect(placementRows({ rule: "rotated", dx: 1 }, en)).toBeNull();
    const unknown = { ...placement("rotated") };
    expect(sectionSummary(unknown, en, "u1")).toBe(unknown.summary);
  });
});

describe("cellValue", () => {
  it.each([
    ["source slot counted from 1", "from_index", 0, "u1", "1"],
    ["target slot as a toolhead", "to_index", 3, "u1", "T4"],
    ["a dropped slot", "to_index", -1, "u1", "no toolhead"],
    ["a painted project's fifth slot", "to_index", 4, "u1", "slot 5 (past T4)"],
    ["a Bambu target slot", "to_index", 2, "bambu", "3"],
    ["a swap toolhead, already 1-based", "toolhead", 2, "u1", "T2"],
    ["a list of values", "to_value", ["0.4", "0.4", "0.4", "0.4"], "u1", "0.4, 0.4, 0.4, 0.4"],
    ["the drop reason in words", "reason", "not-in-target-schema", "u1", "not known to the target"],
    ["a key the source lacked", "from_value", null, "u1", "not set"],
    ["a rule's filaments counted from 1", "slots", [4, 0], "u1", "5, 1"],
    ["a rule for every filament", "slots", [], "u1", "all"],
  ] as const)("%s", (_name, field, value, mode, expected) => {
    expect(cellValue(field, value, en, mode)).toEqual({ text: expected });
  });

  it("shows a rule's evidence and overrides as labelled pairs", () => {
    expect(cellValue("matched_on", { filament_index: 4, filament_type: "TPU" }, en, "u1")).toEqual({
      pairs: [
        ["Filament", "5"],
        ["Type", "TPU"],
      ],
    });
    expect(cellValue("overrides_applied", { retraction_speed: ["20", "20"] }, en, "u1")).toEqual({ pairs: [["retraction_speed", "20, 20"]] });
  });
});

describe("valueText and evidencePairs", () => {
  it.each([
    [["10", "10"], "10, 10"],
    [[], "—"],
    [{ a: 1, b: [true, false] }, "a: 1; b: true, false"],
    ["", "“”"],
    [null, "—"],
  ])("%j reads as %s", (value, expected) => {
    expect(valueText(value)).toBe(expected);
  });

  it("words an unconditional match", () => {
    expect(evidencePairs({ matched: "unconditional" }, fr)).toEqual([["tout projet", ""]]);
  });

  it("numbers every tuned filament from 1", () => {
    expect(evidencePairs({ filament_index: 0, filament_indexes: [0, 3] }, fr)).toEqual([
      ["Filament", "1"],
      ["Filaments réglés", "1, 4"],
    ]);
  });
});

describe("warningText", () => {
  it("words the service's known warnings in the interface's language", () => {
    const beyond = { code: "slots.beyond_toolheads", message: "service text", evidence: { filaments: [5, 6], toolheads: 4 } };
    expect(warningText(beyond, fr)).toContain("Les filaments 5, 6 n'ont pas de tête sur cette imprimante (4 têtes)");
    expect(warningText(beyond, en)).toContain("Filaments 5, 6 have no toolhead on this printer (4 toolheads)");
    const conflict = {
      code: "rules.conflict",
      message: "service text",
      evidence: { key: "fan_max_speed", slot: 1, winner: "PETG tuned", overridden: "PETG" },
    };
    expect(warningText(conflict, fr)).toBe("Deux règles règlent fan_max_speed du filament 2 : « PETG tuned » l'emporte sur « PETG ».");
  });

  it("falls back to the service's text for a kind it does not know", () => {
    expect(warningText({ code: "check.new", message: "Le texte du service", evidence: {} }, en)).toBe("Le texte du service");
  });
});

describe("the report in words", () => {
  const s = (title: string, group?: string): Section => ({ title, summary: "", details: [], ...(group ? { group } : {}) });

  it("reads in groups by what happened: changed, kept from the project, taken from the target, removed; an unknown title last", () => {
    // As the service sends them: everything it did not change in one "profile" group.
    const groups = groupSections([
      s("Printer identity", "profile"),
      s("Something new"),
      s("Keys dropped", "profile"),
      s("Settings carried over", "carried"),
      s("Filament rules applied", "changed"),
      s("Unused filaments", "changed"),
      s("Slice caches stripped", "profile"),
      s("Custom G-code", "profile"),
      s("Left at the profile's value", "profile"),
    ]);
    expect(groups.map((g) => [g.group, g.sections.map((x) => x.title)])).toEqual([
      ["changed", ["Filament rules applied"]],
      ["carried", ["Settings carried over"]],
      ["target", ["Printer identity", "Custom G-code", "Left at the profile's value"]],
      ["removed", ["Keys dropped", "Unused filaments", "Slice caches stripped"]],
      ["other", ["Something new"]],
    ]);
  });

  it("places a title it does not know by the service's group, an unknown group as no group", () => {
    expect(groupSections([s("Something new", "changed")])[0]!.group).toBe("changed");
    expect(groupSections([s("Something new", "profile")])[0]!.group).toBe("target");
    expect(groupSections([s("Something new", "later")])[0]!.group).toBe("other");
  });

  it("names the target's group after the printer it converts for", () => {
    expect(groupTitle("target", fr, "u1")).toBe("Pris de la U1");
    expect(groupTitle("target", en, "bambu")).toBe("Taken from the target printer");
    expect(groupTitle("removed", en, "u1")).toBe("Removed");
  });

  it("says in words whether the model prints a filament", () => {
    expect(columnLabel("unused", fr, "u1")).toBe("Dans le modèle");
    expect(cellValue("unused", true, en, "u1")).toEqual({ text: "not used by the model" });
    expect(cellValue("unused", false, en, "u1")).toEqual({ text: "—" });
  });

  it("reads a limited value the project left unset as unset, not as a raise", () => {
    const filled = { key: "inner_wall_acceleration", from_value: "0", to_value: "10000", ceiling: "10000" };
    expect(cellValue("from_value", filled.from_value, en, "u1", filled)).toEqual({ text: "not set (0: the default)" });
    expect(cellValue("to_value", filled.to_value, en, "u1", filled)).toEqual({ text: "10000, the profile's value" });
    expect(cellValue("from_value", "-1", fr, "u1", { ...filled, from_value: "-1" })).toEqual({ text: "non renseigné (-1 : la valeur par défaut)" });
    // Brought down to the limit: the two values as they are.
    const lowered = { key: "travel_speed", from_value: "500", to_value: "300", ceiling: "300" };
    expect(cellValue("from_value", lowered.from_value, en, "u1", lowered)).toEqual({ text: "500" });
    // A raise from a set value, or an identity row without a limit, is no unset value.
    expect(isUnsetFill({ from_value: 5, to_value: 300, ceiling: 300 })).toBe(false);
    expect(isUnsetFill({ key: "printable_height", from_value: 0, to_value: 270 })).toBe(false);
  });

  it("names settings as the slicer does, in the interface's language, per element too", () => {
    expect(settingLabel("outer_wall_speed", "en")).toBe("Outer wall speed");
    expect(settingLabel("nozzle_temperature[2]", "fr")).toBe("Température de la buse");
    expect(settingLabel("no_such_setting", "en")).toBeNull();
    expect(sectionTitle({ title: "Settings carried over" }, fr)).toBe("Réglages repris du projet");
  });

  it("says what happened to a G-code block instead of its size", () => {
    expect(cellValue("change", "added", en, "u1")).toEqual({ text: "added: the profile's" });
    expect(cellValue("change", "replaced", fr, "u1")).toEqual({ text: "remplacé par celui du profil" });
    expect(columnLabel("change", en, "u1")).toBe("What happened");
  });
});

describe("the unused filaments' section", () => {
  it("reads in the page's language from its records", () => {
    const section = { title: "Unused filaments", summary: "Filaments qu'aucune pièce n'utilise, retirés du projet : 5 (Generic TPU)", details: [{ from_index: 4, to_index: -1, filament_id: "Generic TPU", unused: true }] };
    expect(sectionSummary(section, en, "u1")).toBe("Left out, nothing in the model prints with them: 5 (Generic TPU)");
    expect(sectionTitle(section, en)).toBe("Filaments the model does not use");
  });
});

describe("why a setting was left at the profile's value", () => {
  it.each([
    ["no-equivalent", "Snapmaker Orca has no such setting"],
    ["printer-setting", "a fact of your old printer: the U1's own value stands"],
    ["formula", "a formula, which Snapmaker Orca does not compute"],
  ])("%s reads in words", (code, words) => {
    expect(cellValue("reason", code, en, "u1")).toEqual({ text: words });
  });
});

describe("sections by id", () => {
  it("keys titles, groups and summaries on the id, whatever the title says", () => {
    const fr = translator("fr");
    const renamed = { id: "gcode", title: "Custom G-code blocks", summary: "2 blocs", details: [{}, {}], group: "profile" };
    expect(sectionId(renamed)).toBe("gcode");
    expect(sectionTitle(renamed, fr)).toBe("G-code personnalisé");
    expect(sectionSummary(renamed, fr, "u1")).toBe(sectionSummary({ ...renamed, title: "Custom G-code" }, fr, "u1"));
    // An older service's titles still find their section; an unknown one keeps its own words.
    expect(sectionId({ title: "Printer identity" })).toBe("identity");
    expect(sectionTitle({ id: "new-thing", title: "New thing" }, fr)).toBe("New thing");
  });
});
