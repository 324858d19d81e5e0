// Target printer names: the nozzle read from a Bambu profile's id, and only when the name lacks it.
import { describe, expect, it } from "vitest";
import { translator } from "./i18n";
import { bambuTargetLabel, isBambuSource, nozzleFromId, nozzleShortfall, pickBambuTarget } from "./profiles";

describe("nozzleFromId", () => {
  it.each([
    ["bambu-lab-a1-0.2-nozzle---cube", 0.2],
    ["bambu-lab-x1-carbon-0.4-nozzle---cube", 0.4],
    ["Bambu Lab P1S 0.6 nozzle - Cube", 0.6],
    ["my-a1-profile", null],
    ["0.20mm-standard---cube", null],
  ])("%s gives %s", (id, expected) => {
    expect(nozzleFromId(id)).toBe(expected);
  });
});

describe("bambuTargetLabel", () => {
  it("adds the nozzle in the interface's number format", () => {
    const profile = { id: "bambu-lab-a1-0.2-nozzle---cube", name: "Bambu Lab A1" };
    expect(bambuTargetLabel(profile, translator("fr"), "fr")).toBe("Bambu Lab A1 (buse 0,2 mm)");
    expect(bambuTargetLabel(profile, translator("en"), "en")).toBe("Bambu Lab A1 (0.2 mm nozzle)");
  });

  it("keeps a name that already states its nozzle, and one whose id does not", () => {
    const t = translator("en");
    expect(bambuTargetLabel({ id: "a1-0.2-nozzle", name: "Bambu Lab A1 0.2 nozzle" }, t, "en")).toBe("Bambu Lab A1 0.2 nozzle");
    expect(bambuTargetLabel({ id: "custom", name: "Bambu Lab H2S" }, t, "en")).toBe("Bambu Lab H2S");
  });
});

describe("the Bambu tab", () => {
  const a1 = { id: "bambu-lab-a1-0.2-nozzle---cube", name: "Bambu Lab A1", nozzles: 1, nozzle_diameter: 0.2 };
  const p1s = { id: "bambu-lab-p1s-0.4-nozzle---cube", name: "Bambu Lab P1S", nozzles: 1, nozzle_diameter: 0.4 };
  const x1c = { id: "bambu-lab-x1-carbon-0.4-nozzle---cube", name: "Bambu Lab X1 Carbon", nozzles: 1, nozzle_diameter: 0.4 };

  it.each([
    ["a Bambu Studio project", "Bambu Lab P1S", null, true],
    ["an Orca project for an X1 Carbon", "Bambu Lab X1 Carbon", null, true],
    ["a PrusaSlicer project", "", "PrusaSlicer", false],
    ["a project already for the U1", "Snapmaker U1", null, false],
    ["a Creality project", "Creality K1C", "Creality K1C", false],
  ] as const)("%s", (_name, printer, slicer, expected) => {
    expect(isBambuSource({ source_printer: printer, source_slicer: slicer })).toBe(expected);
  });

  it("preselects another printer with the project's nozzle, never the rarely used 0.2 mm first", () => {
    expect(pickBambuTarget([a1, p1s, x1c], { source_printer: "Bambu Lab P1S", nozzle_diameter: 0.4 })?.id).toBe(x1c.id);
    expect(pickBambuTarget([a1, p1s], { source_printer: "Bambu Lab P1S", nozzle_diameter: 0.4 })?.id).toBe(p1s.id);
    expect(pickBambuTarget([a1, p1s, x1c], { source_printer: "Bambu Lab X1 Carbon", nozzle_diameter: 0.2 })?.id).toBe(a1.id);
    // No nozzle stated: another printer, as before.
    expect(pickBambuTarget([a1, p1s], { source_printer: "Bambu Lab A1", nozzle_diameter: null })?.id).toBe(p1s.id);
  });

  it("counts the filaments beyond the target's nozzles", () => {
    expect(nozzleShortfall(a1, 5)).toBe(4);
    expect(nozzleShortfall(a1, 1)).toBe(0);
    expect(nozzleShortfall({ id: "h2d", name: "Bambu Lab H2D", nozzles: 2 }, 2)).toBe(0);
  });
});
