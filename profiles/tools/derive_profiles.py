#!/usr/bin/env python3
"""Derives the settings files of the bundled reference profiles from real slicer facts.

Inputs (read in place, never copied): a project that Snapmaker Orca saved for the U1 (its settings map is the
U1's complete key set and value kinds) and the U1 machine, process and filament presets (resolved along their
`inherits` chains). Bambu target settings come from Bambu Studio projects of each printer.

Writes profiles/src/*.json and bambu_profiles/src/*.json; `plyvane profile build` turns each into a .3mf.
Usage: derive_profiles.py FIXTURES_DIR REPO_DIR
"""
import json
import sys
import zipfile
from pathlib import Path


def load_json(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def project_settings(path):
    with zipfile.ZipFile(path) as z:
        return json.loads(z.read("Metadata/project_settings.config").decode("utf-8"), object_pairs_hook=dict)


def resolve_chain(folder, name):
    """A preset with every ancestor's values beneath it (the child wins)."""
    by_name = {}
    for f in Path(folder).glob("*.json"):
        d = load_json(f)
        by_name[d.get("name", f.stem)] = d
    chain = []
    while name and name in by_name:
        chain.append(by_name[name])
        name = by_name[name].get("inherits")
    merged = {}
    for preset in reversed(chain):
        merged.update(preset)
    return merged, [p["name"] for p in chain]


PRESET_META = {"type", "name", "inherits", "from", "instantiation", "setting_id", "description", "renamed_from",
               "compatible_printers", "compatible_printers_condition", "filament_id", "version"}


def shaped_like(base_value, preset_value):
    """The preset value in the form the project stores for that key."""
    if isinstance(base_value, list):
        items = preset_value if isinstance(preset_value, list) else [preset_value]
        if len(items) == len(base_value) or not base_value:
            return [str(v) for v in items]
        if len(items) == 1:
            return [str(items[0])] * len(base_value)
        return [str(v) for v in items[: len(base_value)]] if len(items) > len(base_value) else \
            [str(v) for v in items] + [str(items[-1])] * (len(base_value) - len(items))
    if isinstance(preset_value, list):
        return str(preset_value[0]) if preset_value else ""  # per-nozzle-flow lists: the standard flow comes first
    return str(preset_value)


def repair_mojibake(text):
    """Undoes UTF-8 text that was once decoded as Windows-1252 (seen in the saved start G-code's comments)."""
    def unmangle(line):
        raw = bytearray()
        for ch in line:
            if ord(ch) < 256:
                raw.append(ord(ch))
            else:
                try:
                    raw.extend(ch.encode("cp1252"))
                except UnicodeEncodeError:
                    return line
        try:
            fixed = raw.decode("utf-8")
        except UnicodeDecodeError:
            return line
        return fixed
    return "\n".join(unmangle(l) if any(ord(c) >= 128 for c in l) else l for l in text.split("\n"))


def apply_preset(settings, preset, source, provenance, only=None):
    for key, value in preset.items():
        if key in PRESET_META or key not in settings or (only is not None and key not in only):
            continue
        new = shaped_like(settings[key], value)
        if new != settings[key]:
            settings[key] = new
            provenance.setdefault(source, []).append(key)


GCODE_BLOCKS = ["machine_start_gcode", "machine_end_gcode", "before_layer_change_gcode", "layer_change_gcode",
                "change_filament_gcode", "machine_pause_gcode", "template_custom_gcode", "printing_by_object_gcode",
                "time_lapse_gcode"]


def u1_profiles(fixtures, repo):
    base = project_settings(next((fixtures / "snapmaker_u1").glob("*.3mf")))
    presets = fixtures / "presets" / "Snapmaker"
    machine, machine_chain = resolve_chain(presets / "OrcaSlicer/resources/profiles/Snapmaker/machine",
                                           "Snapmaker U1 (0.4 nozzle)")
    filament, _ = resolve_chain(presets / "snapmaker-profiles/Snapmaker/filament", "Generic PLA @U1 0.4 nozzle")
    process_020, process_chain = resolve_chain(presets / "snapmaker-profiles/Snapmaker/process",
                                               "0.20mm Standard @Snapmaker U1 (0.4 nozzle)")

    def finish(settings, print_name):
        settings["print_settings_id"] = print_name
        # A reference profile is the system presets themselves: no user differences to report.
        settings["different_settings_to_system"] = [""] * len(settings.get("different_settings_to_system", []))
        groups = settings.get("inherits_group", [])
        if groups:
            groups[0] = print_name
        return settings

    out = {}
    for name, process, label in [("0.08mm Extra Fine", None, "0.08 Extra Fine @Snapmaker U1 (0.4 nozzle)"),
                                 ("0.20mm Standard", process_020, "0.20mm Standard @Snapmaker U1 (0.4 nozzle)")]:
        settings = json.loads(json.dumps(base))
        provenance = {}
        # The saved project is Snapmaker Orca's own output for the U1, so its machine and filament values stand;
        # only the machine keys its user changed go back to the machine preset.
        user_machine = set(base["different_settings_to_system"][-1].split(";")) - {"machine_start_gcode"}
        apply_preset(settings, machine, "machine " + " < ".join(machine_chain), provenance, only=user_machine)
        for key in GCODE_BLOCKS:
            if isinstance(settings.get(key), str) and repair_mojibake(settings[key]) != settings[key]:
                settings[key] = repair_mojibake(settings[key])
                provenance.setdefault("project, comments repaired", []).append(key)
        if process:
            apply_preset(settings, process, "process " + " < ".join(process_chain), provenance)
        out[name] = (finish(settings, label), provenance)
    for name, (settings, provenance) in out.items():
        write(repo / "profiles/src" / f"{name} - Cube.json", settings)
        print(f"{name}: {len(settings)} keys")
        for source, keys in provenance.items():
            print(f"  from {source}: {len(keys)} keys ({', '.join(sorted(keys)[:12])}{'…' if len(keys) > 12 else ''})")


FILAMENT_SOURCES = [  # (project, slot) whose per-filament values describe one filament profile
    ("bambu/multicolor-test-coin.3mf", 2),  # Bambu PLA Basic @BBL X1C
    ("bambu/TagCustomization.3mf", 0),      # Bambu PLA Matte @BBL X1C
    ("bambu/multicolor-test-coin.3mf", 0),  # Generic PLA
    ("bambu/multicolor-test-coin.3mf", 1),  # eSUN PLA+ @BBL X1C
    ("bambu/multicolor-test-coin.3mf", 4),  # Generic TPU
]


def filament_catalogue(fixtures, settings):
    """Per-filament lists holding one entry per known filament profile of the printer family."""
    lists = [k for k, v in settings.items() if k.startswith("filament_") and isinstance(v, list)]
    columns = []
    for project, slot in FILAMENT_SOURCES:
        src = project_settings(fixtures / project)
        column = {}
        for key in lists:
            values = src.get(key)
            if isinstance(values, list) and slot < len(values):
                column[key] = values[slot]
        columns.append(column)
    for key in lists:
        fallback = settings[key][0] if settings[key] else ""
        settings[key] = [c.get(key, columns[0].get(key, fallback)) for c in columns]
    return settings


def bambu_profiles(fixtures, repo):
    targets = [("Bambu Lab P1S 0.4 nozzle", "bambu/multicolor-test-coin.3mf", True),
               ("Bambu Lab X1 Carbon 0.4 nozzle", "orca/arc.3mf", True),
               ("Bambu Lab A1 0.2 nozzle", "bambu/CubesWithAll5Modifiers.3mf", False)]
    for name, project, x1c_family in targets:
        settings = project_settings(fixtures / project)
        if x1c_family:
            settings = filament_catalogue(fixtures, settings)
        if "different_settings_to_system" in settings:
            settings["different_settings_to_system"] = [""] * len(settings["different_settings_to_system"])
        write(repo / "bambu_profiles/src" / f"{name} - Cube.json", settings)
        print(f"{name}: {len(settings)} keys from {project}, filaments {settings.get('filament_settings_id')}")


def write(path, settings):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(settings, indent=4, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    fixtures, repo = Path(sys.argv[1]), Path(sys.argv[2])
    u1_profiles(fixtures, repo)
    bambu_profiles(fixtures, repo)
