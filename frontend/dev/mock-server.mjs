// Stand-in for the service while developing the interface (npm run mock, then npm run dev); never used by the tests.
import { createServer } from "node:http";
import { appendFile, mkdir, readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { randomUUID } from "node:crypto";
import { unzipSync, strFromU8 } from "fflate";

const PORT = Number(process.env.PORT ?? 8790);
const DIST = process.env.PLYV_FRONTEND_DIST ?? fileURLToPath(new URL("../dist", import.meta.url));
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".ico": "image/x-icon", ".svg": "image/svg+xml" };

const profiles = [
  { id: "u1_0.20_standard", display_name: "Snapmaker U1 0.20mm Standard", path: "u1_0.20_standard", source: "bundled", layer_height: "0.2", printer_variant: "0.4" },
  { id: "u1_0.12_fine", display_name: "Snapmaker U1 0.12mm Fine", path: "u1_0.12_fine", source: "bundled", layer_height: "0.12", printer_variant: "0.4" },
  { id: "u1_0.28_draft", display_name: "Snapmaker U1 0.28mm Draft", path: "u1_0.28_draft", source: "user", layer_height: "0.28", printer_variant: "0.4" },
];
const bambuProfiles = [
  { id: "p1s", name: "Bambu Lab P1S" },
  { id: "h2s", name: "Bambu Lab H2S" },
  { id: "a1", name: "Bambu Lab A1" },
];
const rules = new Map([
  ["Generic_PLA", "name: Generic PLA\ndescription: Calmer walls for generic PLA\nenabled: true\npriority: 5\nmatch:\n  filament_type: PLA\n  filament_vendor: Generic\noverrides:\n  outer_wall_speed: \"150\"\n"],
]);
const jobs = new Map();

const json = (res, status, body) => {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
};
const refuse = (res, status, detail) => json(res, status, { detail });

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks);
}
async function form(req) {
  const request = new Request("http://mock" + req.url, { method: "POST", headers: req.headers, body: await body(req), duplex: "half" });
  return request.formData();
}

function projectSettings(bytes) {
  try {
    const files = unzipSync(bytes, { filter: (f) => f.name === "Metadata/project_settings.config" || f.name.endsWith(".xml") });
    const names = Object.keys(unzipSync(bytes, { filter: () => false }));
    const settings = files["Metadata/project_settings.config"] ? JSON.parse(strFromU8(files["Metadata/project_settings.config"])) : {};
    return { settings, names, hasPlan: "Metadata/custom_gcode_per_layer.xml" in files };
  } catch {
    return null;
  }
}

function parseRule(text) {
  const name = /^name:\s*(.+)$/m.exec(text)?.[1]?.trim().replace(/^["']|["']$/g, "");
  if (!/^[a-z_]+:/m.test(text)) throw new Error("top-level must be a mapping");
  if ((text.match(/\[/g) ?? []).length !== (text.match(/\]/g) ?? []).length) throw new Error("invalid YAML: while parsing a flow sequence\n  expected ',' or ']', but got '<stream end>'\n  line 3, column 1");
  if (!name) throw new Error("1 validation error for RuleDefinition\nname\n  Field required");
  return name;
}
const ruleKey = (name) => name.trim().replace(/ /g, "_");
const ruleSummary = (key, text) => {
  const name = parseRule(text);
  const block = (label) => {
    const m = new RegExp(`^${label}:\\n((?:  .+\\n?)*)`, "m").exec(text);
    return Object.fromEntries((m?.[1] ?? "").split("\n").filter(Boolean).map((l) => l.trim().split(/:\s*/, 2)).map(([k, v]) => [k, v?.replace(/^"|"$/g, "")]));
  };
  return {
    name, file_key: key, description: /^description:\s*(.+)$/m.exec(text)?.[1] ?? "",
    enabled: !/^enabled:\s*false/m.test(text), priority: Number(/^priority:\s*(-?\d+)/m.exec(text)?.[1] ?? 0),
    match: block("match"), overrides: block("overrides"), source_path: `/rules/${key}.yaml`,
  };
};

const server = createServer(async (req, res) => {
  const url = new URL(req.url, "http://mock");
  const path = decodeURIComponent(url.pathname);
  await new Promise((r) => setTimeout(r, 120)); // a little latency, as over a real service
  try {
    if (path === "/api/health") return json(res, 200, { status: "ok" });
    if (path === "/api/config")
      return json(res, 200, { locale: process.env.PLYV_LOCALE ?? "fr", desktop: false, local_app: false, rules_readonly: process.env.RULES_READONLY === "1", max_upload_mb: 100, app_name: "Plyvane U1", version: "0.2.2", updates_enabled: true, update_manifest_url: "" });
    if (path === "/api/profiles") return json(res, 200, profiles);
    if (path === "/api/bambu-profiles") return json(res, 200, bambuProfiles);
    if (path === "/api/updates/check")
      return json(res, 200, { available: true, current_version: "0.2.2", latest_version: "0.3.0", notes_fr: "Pauses plus précises.", notes_en: "More precise pauses.", download_url: "", sha256: "", size_bytes: 0, mandatory: false, released_at: "2025-01-10", channel: "stable", error: "" });
    if (path === "/api/updates/install") return refuse(res, 403, "mise à jour réservée au programme de bureau");
    if (path === "/api/feedback") {
      const f = await form(req);
      if (!String(f.get("message") ?? "").trim()) return refuse(res, 400, "message requis");
      if (process.env.PLYV_APP_ROOT) {
        const dir = join(process.env.PLYV_APP_ROOT, "feedback");
        await mkdir(dir, { recursive: true });
        await appendFile(join(dir, "feedback.jsonl"), JSON.stringify({ page: f.get("page"), message: f.get("message"), email: f.get("email") }) + "\n");
      }
      return json(res, 200, { ok: true });
    }
    if (path === "/api/suggest-profile" || path === "/api/rules/test-match" || path.startsWith("/api/convert")) {
      const f = await form(req);
      const file = f.get("file");
      if (!(file instanceof Blob)) return json(res, 422, { detail: [{ loc: ["body", "file"], msg: "Field required", type: "missing" }] });
      if (!file.name.toLowerCase().endsWith(".3mf")) return refuse(res, 400, "fichier .3mf attendu");
      const bytes = new Uint8Array(await file.arrayBuffer());
      const project = projectSettings(bytes);
      if (!project) return refuse(res, 400, "fichier zip/.3mf invalide");
      const s = project.settings;
      const list = (k) => (Array.isArray(s[k]) ? s[k] : []);
      if (path === "/api/suggest-profile") {
        const filaments = list("filament_settings_id").map((id, i) => ({ index: i, settings_id: id, filament_type: list("filament_type")[i] ?? null, vendor: list("filament_vendor")[i] ?? null, colour: list("filament_colour")[i] ?? null }));
        const printer = s.printer_model ?? "";
        return json(res, 200, {
          profile_id: profiles[0].id, display_name: profiles[0].display_name, source_printer: printer,
          already_converted: printer.toLowerCase().includes("snapmaker"), filaments,
          is_painted_model: !project.hasPlan && filaments.length > 1, is_multiplate: false, is_oversized: false,
          is_colour_mixed: list("filament_is_mixed").includes("1"), source_slicer: printer.toLowerCase().startsWith("bambu lab") ? null : printer || "Unknown slicer",
          matched_on: { layer_height: s.layer_height ?? null, print_settings_id: s.print_settings_id ?? null },
        });
      }
      if (path === "/api/rules/test-match") {
        return json(res, 200, {
          context: { settings_ids: list("filament_settings_id"), vendors: list("filament_vendor"), types: list("filament_type"), base_profile: s.print_settings_id ?? "" },
          matches: [...rules.values()].map((t) => ruleSummary("", t)).filter((r) => list("filament_type").includes(r.match.filament_type)).map((r) => ({ rule_name: r.name, priority: r.priority, evidence: { filament_index: list("filament_type").indexOf(r.match.filament_type), filament_type: r.match.filament_type }, overrides: r.overrides })),
        });
      }
      let slotMap = {};
      try {
        slotMap = JSON.parse(String(f.get("slot_map") ?? "{}"));
      } catch (e) {
        return refuse(res, 400, `slot_map invalide: ${e.message}`);
      }
      if (Object.values(slotMap).some((v) => v < 0 || v > 3)) return refuse(res, 400, "valeurs slot_map doivent etre 0-3");
      const profile = String(f.get("reference_profile") ?? "");
      if (!profile) return json(res, 422, { detail: [{ loc: ["body", "reference_profile"], msg: "Field required", type: "missing" }] });
      const id = randomUUID().replace(/-/g, "");
      const suffix = path === "/api/convert-bambu" ? `-${profile.toUpperCase()}` : "-U1";
      const name = file.name.replace(/\.[^.]+$/, "") + suffix + ".3mf";
      jobs.set(id, { name, bytes });
      const n = list("filament_settings_id").length;
      const pauses = String(f.get("insert_swap_pauses")) === "true";
      const swaps = pauses ? [{ z: 2.4, toolhead: 1, from_slot: 1, to_slot: 5, from_colour: "#0000FF", to_colour: "#000000", label: "T1 : remplacez la bobine bleue par la noire" }, { z: 0.8, toolhead: 2, from_slot: 2, to_slot: 6, from_colour: "#FFFFFF", to_colour: "#FF0000", label: "T2 : remplacez la bobine blanche par la rouge" }] : [];
      const sections = [
        { title: "Printer identity", summary: `Identité échangée : ${s.printer_model ?? "None"} → Snapmaker U1`, details: [{ key: "printer_model", from_value: s.printer_model ?? null, to_value: "Snapmaker U1" }, { key: "printer_settings_id", from_value: s.printer_settings_id ?? null, to_value: "Snapmaker U1 (0.4 nozzle)" }] },
        { title: "Custom G-code", summary: "3 blocs remplacés", details: [{ key: "machine_start_gcode", from_bytes: 2210, to_bytes: 1830 }, { key: "machine_end_gcode", from_bytes: 900, to_bytes: 640 }, { key: "change_filament_gcode", from_bytes: 1200, to_bytes: 410 }] },
        { title: "Keys dropped", summary: "4 clés Bambu retirées", details: ["ams_drying_temperature", "scan_first_layer", "nozzle_type_x1", "timelapse_type"].map((key) => ({ key, reason: "not-in-target-schema" })) },
        { title: "Values clamped", summary: "2 valeurs limitées au max U1", details: [{ key: "outer_wall_speed[0]", from_value: "300", to_value: "250", ceiling: "250" }, { key: "default_acceleration", from_value: 20000, to_value: 10000, ceiling: 10000 }] },
        { title: "Filament slots", summary: `${n} filaments réassignés`, details: list("filament_settings_id").map((fid, i) => ({ from_index: i, to_index: slotMap[i] ?? (i < 4 ? i : -1), filament_id: fid })) },
        { title: "Slice caches stripped", summary: "2 caches de tranche retirés", details: ["Metadata/plate_1.gcode", "Metadata/plate_1.json"] },
        ...(swaps.length ? [{ title: "Filament swap pauses", summary: `${swaps.length} pauses M600 insérées`, details: swaps }] : []),
      ];
      return json(res, 200, { job_id: id, download_name: name, diff: { report: { swap_instructions: swaps, swap_pauses_skipped_painted: false }, sections, counts: {} } });
    }
    if (path.startsWith("/api/download/")) {
      const job = jobs.get(path.slice("/api/download/".length));
      if (!job) return refuse(res, 404, "job expired or not found");
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Disposition": `attachment; filename="${job.name}"` });
      return res.end(job.bytes);
    }
    if (path === "/api/rules" && req.method === "GET") return json(res, 200, [...rules].map(([k, t]) => ruleSummary(k, t)));
    if (path.startsWith("/api/rules")) {
      if (process.env.RULES_READONLY === "1" && req.method !== "GET") return refuse(res, 403, "édition des règles désactivée (RULES_READONLY=true)");
      const name = path.slice("/api/rules/".length);
      if (req.method === "GET") return rules.has(ruleKey(name)) ? json(res, 200, { name, yaml_text: rules.get(ruleKey(name)) }) : refuse(res, 404, "rule not found");
      if (req.method === "DELETE") return rules.delete(ruleKey(name)) ? json(res, 200, { status: "deleted" }) : refuse(res, 404, "rule not found");
      const text = JSON.parse((await body(req)).toString()).yaml_text;
      let ruleName;
      try {
        ruleName = parseRule(text);
      } catch (e) {
        return refuse(res, 400, e.message);
      }
      if (req.method === "POST") {
        if (rules.has(ruleKey(ruleName))) return refuse(res, 409, "rule with that name already exists");
        rules.set(ruleKey(ruleName), text);
        return json(res, 200, { status: "ok", name: ruleName, path: `/rules/${ruleKey(ruleName)}.yaml` });
      }
      if (ruleName.trim() !== name.trim()) return refuse(res, 400, `yaml name '${ruleName}' doesn't match URL '${name}'`);
      rules.set(ruleKey(name), text);
      return json(res, 200, { status: "ok", path: `/rules/${ruleKey(name)}.yaml` });
    }
    if (path.startsWith("/api/")) return refuse(res, 404, "Not Found");
    if (path === "/privacy.html") {
      const html = await readFile(join(DIST, "privacy.html"), "utf8");
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(html.replace(/<!--BEGIN_GA_SECTION-->[\s\S]*?<!--END_GA_SECTION-->/g, "").replace(/<!--BEGIN_CF_SECTION-->[\s\S]*?<!--END_CF_SECTION-->/g, ""));
    }
    const file = normalize(join(DIST, path === "/" ? "index.html" : path));
    if (!file.startsWith(DIST)) return refuse(res, 404, "not found");
    const data = await readFile(file).catch(() => null);
    if (!data) return refuse(res, 404, "not found");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'" });
    res.end(data);
  } catch (err) {
    res.writeHead(500, { "Content-Type": "text/plain" });
    res.end(`Traceback (mock): ${err.stack}`);
  }
});

server.listen(PORT, "127.0.0.1", () => console.log(`mock service on http://127.0.0.1:${PORT}/`));
