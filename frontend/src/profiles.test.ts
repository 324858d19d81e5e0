// Target printer names: the nozzle read from a Bambu profile's id, and only when the name lacks it.
import { describe, expect, it } from "vitest";
import { translator } from "./i18n";
import { bambuTargetLabel, nozzleFromId } from "./profiles";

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
