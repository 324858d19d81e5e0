// Browser tests of the built interface against a real plyvane-server with the bundled profiles, driven through Debian's Chromium.
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, accessSync, constants } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { strToU8, zipSync } from "fflate";
import { chromium } from "playwright-core";

const FRONTEND = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const REPO = resolve(FRONTEND, "..");
const SHOTS = join(FRONTEND, "e2e-screenshots");
const SERVER_BIN = resolve(FRONTEND, process.env.PLYV_SERVER_BIN ?? "../build/backend/plyvane-server");
const FIXTURES = resolve(process.env.PLYV_FIXTURES_DIR ?? join(REPO, "..", "shared", "fixtures"));
const COIN = join(FIXTURES, "bambu", "multicolor-test-coin.3mf");
const PRUSA = join(FIXTURES, "prusa", "superslicer_IDEX Calibration.3mf");
const MMU3 = join(FIXTURES, "prusa", "prusaslicer29-mmu3-painted-repeated-members.3mf");
const U1_PROJECT = join(FIXTURES, "snapmaker_u1", "PeggyPalette38+Mini+BRYW.3mf");

function findChromium() {
  const candidates = [process.env.PLYV_CHROMIUM];
  for (const dir of (process.env.PATH ?? "").split(delimiter))
    for (const name of ["chromium", "chromium-browser", "google-chrome"]) candidates.push(join(dir, name));
  candidates.push("/usr/bin/chromium");
  for (const c of candidates) {
    if (!c) continue;
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {
      /* next */
    }
  }
  return null;
}

function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

async function waitForHealth(base, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`plyvane-server exited with status ${child.exitCode} before answering /api/health`);
    try {
      const r = await fetch(`${base}/api/health`, { signal: AbortSignal.timeout(1500) });
      if (r.ok) return;
    } catch {
      /* not up yet */
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`no answer from ${base}/api/health within ${timeoutMs / 1000} s`);
}

function fail(message) {
  console.error(`e2e: ${message}`);
  console.log("0 passed, 1 failed");
  process.exit(2);
}

if (!existsSync(join(FRONTEND, "dist", "index.html"))) fail("frontend/dist is missing: run `npm run build` first");
if (!existsSync(SERVER_BIN)) fail(`plyvane-server not found at ${SERVER_BIN} (set PLYV_SERVER_BIN)`);
for (const fixture of [COIN, PRUSA, MMU3, U1_PROJECT]) if (!existsSync(fixture)) fail(`fixture missing: ${fixture} (set PLYV_FIXTURES_DIR)`);
const CHROMIUM = findChromium();
if (!CHROMIUM) fail("no Chromium found (set PLYV_CHROMIUM)");

const work = mkdtempSync(join(tmpdir(), "plyv-e2e-"));
const rulesDir = join(work, "rules");
mkdirSync(rulesDir, { recursive: true });
if (existsSync(join(REPO, "rules_seed"))) cpSync(join(REPO, "rules_seed"), rulesDir, { recursive: true });
// A project whose 3D model holds no object: refused with the "empty-model" code.
const EMPTY_MODEL = join(work, "vide.3mf");
writeFileSync(
  EMPTY_MODEL,
  zipSync({
    "Metadata/project_settings.config": strToU8('{"printer_model":"Bambu Lab P1S","filament_settings_id":["Generic PLA"]}'),
    "3D/3dmodel.model": strToU8('<?xml version="1.0" encoding="UTF-8"?>\n<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources></resources><build></build></model>'),
  }),
);
rmSync(SHOTS, { recursive: true, force: true }); // only this run's pictures, none left from an older one
mkdirSync(SHOTS, { recursive: true });

const port = await freePort();
const closedPort = await freePort(); // nothing listens there: the update check fails at once, on this machine
const base = `http://127.0.0.1:${port}`;
const serverArgs = (process.env.PLYV_SERVER_ARGS ?? "--host 127.0.0.1 --port {port}").split(/\s+/).filter(Boolean).map((a) => a.replace("{port}", String(port)));
const serverLog = join(work, "server.log");
const serverEnv = {
    ...process.env,
    PLYV_APP_ROOT: work,
    PLYV_PROFILES: join(REPO, "profiles"),
    PLYV_BAMBU_PROFILES: join(REPO, "bambu_profiles"),
    PLYV_FRONTEND_DIST: join(FRONTEND, "dist"),
    PLYV_RULES: rulesDir,
    PLYV_PORT: String(port),
    PORT: String(port),
    OTEL_ENABLED: "false",
    PLYV_LOCALE: "fr", // the public-site default would be English; the steps below read the French texts
    LANG: "fr_FR.UTF-8",
    PLYV_UPDATE_URL: `http://127.0.0.1:${closedPort}/latest.json`,
    RATE_LIMIT_REQUESTS: "1000",
};
const server = spawn(SERVER_BIN, serverArgs, { env: serverEnv, stdio: ["ignore", "pipe", "pipe"] });
const logChunks = [];
server.stdout.on("data", (c) => logChunks.push(c));
server.stderr.on("data", (c) => logChunks.push(c));

let browser;
const results = [];
const problems = []; // console errors and policy violations seen on any page

// A hung browser or server must not hold a CI run: past the deadline everything stops and the run fails.
const DEADLINE_S = Number(process.env.PLYV_E2E_DEADLINE_S ?? 240);
setTimeout(() => {
  console.log(`  FAIL deadline: the run took longer than ${DEADLINE_S} s`);
  if (server.exitCode === null) server.kill("SIGKILL");
  writeFileSync(serverLog, Buffer.concat(logChunks));
  console.log(`server log kept in ${serverLog}`);
  const passed = results.filter((r) => r.ok).length;
  console.log(`${passed} passed, ${results.length - passed + 1} failed`);
  process.exit(1);
}, DEADLINE_S * 1000).unref();

async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`  ok   ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`  FAIL ${name}: ${err?.message ?? err}`);
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

async function shot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true });
}

async function noHorizontalScroll(page, what) {
  const { scroll, width } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: window.innerWidth }));
  expect(scroll <= width + 1, `${what}: page is ${scroll} px wide in a ${width} px window`);
}

/** A main screen at the desktop width and at a phone's, which must not scroll sideways either. */
async function screens(page, name) {
  const desktop = page.viewportSize();
  await page.screenshot({ path: join(SHOTS, `${name}-1280.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await noHorizontalScroll(page, `${name} at 390 px`);
  await page.screenshot({ path: join(SHOTS, `${name}-390.png`), fullPage: true });
  await page.setViewportSize(desktop);
}

/** Opens every section of a result and checks each shows its entries, with no JSON text in a cell. */
async function openPanels(result) {
  const panels = result.locator(".panel");
  const count = await panels.count();
  expect(count > 0, "the result shows no summary section");
  for (let i = 0; i < count; i++) {
    const panel = panels.nth(i);
    await panel.locator("summary").click();
    const title = (await panel.locator(".panel-title").textContent()) ?? "";
    const entries = await panel.locator(".panel-body tbody tr, .panel-body li, .panel-body .unnamed-note").count();
    expect(entries > 0, `section "${title}" opens onto nothing`);
    for (const cell of await panel.locator(".panel-body td, .panel-body li").allTextContents())
      expect(!/^\s*[[{]/.test(cell), `section "${title}" shows raw JSON: ${cell}`);
  }
  return panels;
}

/** The map as the grid holds it: each filament's 0-based toolhead, "" for none. */
async function mapOf(page) {
  return page.getByTestId("page-u1").getByTestId("slot-grid").locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.toolhead));
}

/** Puts a filament (0-based) on a toolhead (0-based, null for none) by its cell in the grid. */
async function assign(page, slot, head) {
  await page.locator(`#slot-${slot}-${head === null ? "none" : `t${head + 1}`}`).check();
}

/** Rows of a result section's table as objects keyed by column heading. */
async function tableRows(panel) {
  const heads = await panel.locator("thead th").allTextContents();
  const rows = [];
  for (const row of await panel.locator("tbody tr").all()) {
    const cells = await row.locator("td").allTextContents();
    rows.push(Object.fromEntries(heads.map((h, i) => [h.trim(), (cells[i] ?? "").trim()])));
  }
  return rows;
}

try {
  await waitForHealth(base, server, 30000);
  const headlessFlags = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"];
  if (process.getuid?.() === 0) headlessFlags.push("--no-sandbox");
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: headlessFlags });
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 860 }, locale: "fr-FR" });
  // The browser does not hand out bodies with file parts, so the slot maps the page puts into its forms are noted as they go in.
  await context.addInitScript(() => {
    const append = FormData.prototype.append;
    window.__slotMaps = [];
    window.__formNames = [];
    FormData.prototype.append = function (name, value, ...rest) {
      if (name === "slot_map") window.__slotMaps.push(String(value));
      window.__formNames.push(name);
      return append.call(this, name, value, ...rest);
    };
  });
  const page = await context.newPage();
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(msg.text());
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));

  await step("home page loads with its metadata and the service's locale", async () => {
    await page.goto(`${base}/`);
    await page.getByRole("tab", { name: "Convertir pour U1" }).waitFor();
    const ld = await page.locator('script[type="application/ld+json"]').textContent();
    const data = JSON.parse(ld);
    expect(data["@type"] === "WebApplication" && data.name === "Plyvane U1" && data.applicationCategory, "JSON-LD block incomplete");
    const icon = await page.request.get(`${base}/favicon.ico`);
    expect(icon.ok(), `favicon.ico answered ${icon.status()}`);
    const privacy = await page.request.get(`${base}/privacy.html`);
    const text = await privacy.text();
    expect(privacy.ok() && text.includes("Confidentialité") && text.includes("Privacy"), "privacy page missing");
    expect(!text.includes("BEGIN_GA_SECTION") && !text.includes("Google Analytics"), "analytics passages shown without analytics configured");
    await noHorizontalScroll(page, "home");
  });

  await step("convert waits for the project's facts, then sends no second upload and names its profile", async () => {
    const u1 = page.getByTestId("page-u1");
    // Hold the reading back so the page is seen while it is still under way.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/suggest-profile", async (route) => {
      await held;
      await route.continue();
    });
    // The model is unpacked in a worker, off the page's thread.
    const workers = [];
    page.on("worker", (w) => workers.push(w.url()));
    await page.locator("#u1-file").setInputFiles(COIN);
    await u1.getByTestId("facts-progress").waitFor();
    expect(await u1.getByTestId("convert").isDisabled(), "convert is enabled while the project is still being read");
    await shot(page, "reading-1280");
    release();
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    await page.unroute("**/api/suggest-profile");
    expect(!(await u1.getByTestId("convert").isDisabled()), "convert stays disabled once the facts are in");
    await u1.getByTestId("bed-view").waitFor({ timeout: 30000 });
    expect(workers.some((u) => u.includes("geometry.worker")), `the model was read on the page's thread (workers: ${workers.join(", ")})`);
    const suggested = (await page.locator("#u1-profile option:checked").textContent()).split(" — ")[0].trim();
    await page.evaluate(() => (window.__formNames.length = 0));
    await u1.getByTestId("convert").click();
    await u1.getByTestId("result").waitFor({ timeout: 60000 });
    const names = await page.evaluate(() => window.__formNames);
    expect(names.includes("upload_token") && !names.includes("file"), `the conversion form held ${names.join(", ")}`);
    const used = (await u1.getByTestId("result-profile").textContent()) ?? "";
    expect(used === `Profil utilisé : ${suggested}`, `result names its profile as "${used}", the list suggested "${suggested}"`);
  });

  await step("the preview shows the plate picture and each part in its filament's colour, before and after", async () => {
    const u1 = page.getByTestId("page-u1");
    const preview = u1.getByTestId("bed-view");
    await preview.waitFor();
    const thumb = preview.getByTestId("plate-thumbnail");
    expect(await thumb.evaluate((img) => img.complete && img.naturalWidth > 0), "the plate picture does not show");
    const fills = await preview.locator("[data-testid=bed-after] polygon.bed-part").evaluateAll((ps) => ps.map((p) => getComputedStyle(p).fill));
    expect(fills.length === 8, `the coin's eight parts drawn as ${fills.length} outlines`);
    for (const colour of ["rgb(0, 0, 255)", "rgb(255, 255, 255)", "rgb(142, 144, 137)", "rgb(0, 0, 0)"])
      expect(fills.includes(colour), `no part filled with ${colour}: ${fills.join(" ")}`);
    const after = await preview.locator("[data-testid=bed-after] polygon.bed-part").first().getAttribute("points");
    await preview.getByRole("button", { name: "Dans le projet" }).click();
    const before = await preview.locator("[data-testid=bed-before] polygon.bed-part").first().getAttribute("points");
    expect(before && after && before !== after, "the views before and after placement draw the part at the same place");
    await preview.getByRole("button", { name: "Sur la U1" }).click();
    const parts = (await preview.getByTestId("part-list").textContent()) ?? "";
    expect(parts.includes("Filament 2 (PLA)") && parts.includes("part2.stl"), `part list reads: ${parts.slice(0, 200)}`);
    const facts = (await u1.getByTestId("warnings").textContent()) ?? "";
    expect(facts.includes("Plusieurs filaments, pas de plan de couleurs") && !facts.includes("peint"), `a part-based project is called: ${facts}`);
  });

  await step("the map is one grid: a filament goes onto a head by a click on it then the head, by dragging, or by the arrow keys", async () => {
    const u1 = page.getByTestId("page-u1");
    const map = u1.getByTestId("slot-map");
    const grid = map.getByTestId("slot-grid");
    await grid.waitFor();
    // One drawing of the map: no selects beside it, no second picture, no separate boxes of toolheads.
    expect((await map.locator("select").count()) === 0, "the map still has selects beside the grid");
    expect((await map.locator("svg, .toolheads").count()) === 0, "the map is still drawn more than once");
    expect((await grid.locator("tbody tr").count()) === 5, "the grid should have a row per filament");
    expect((await mapOf(page)).join(",") === "0,1,2,3,", `the grid starts at ${(await mapOf(page)).join(",")}`);
    // A click on the TPU, then on T4: it joins the black PLA there, and the clash of materials is said.
    await map.getByTestId("filament-5").click();
    expect(((await map.getByTestId("slot-picked").textContent()) ?? "").includes("Filament 5"), "picking a filament does not say what comes next");
    await map.getByTestId("toolhead-4").getByRole("button").click();
    expect((await mapOf(page)).join(",") === "0,1,2,3,3", `click then head gave ${(await mapOf(page)).join(",")}`);
    expect((await map.getByTestId("toolhead-4").locator(".swatch").count()) === 2, "T4's column does not show both filaments");
    expect((await map.locator(".slot-cell.on.conflict").count()) === 2, "the two filaments on the shared head are not marked");
    const conflict = (await u1.getByTestId("slot-conflicts").textContent()) ?? "";
    expect(conflict.includes("La tête 4") && conflict.includes("TPU") && conflict.includes("PLA"), `conflict reads: ${conflict}`);
    // Dragged from its row onto the no-toolhead column.
    await map.getByTestId("filament-5").dragTo(map.getByTestId("toolhead-none"));
    expect((await mapOf(page)).join(",") === "0,1,2,3,", `dragging onto "no toolhead" gave ${(await mapOf(page)).join(",")}`);
    await map.getByTestId("filament-1").dragTo(map.getByTestId("slot-row-1").locator("td").nth(2));
    expect((await mapOf(page)).join(",") === "2,1,2,3,", `dragging onto a cell gave ${(await mapOf(page)).join(",")}`);
    // The keyboard alone: the row's head is a radio group the arrow keys walk along.
    await page.locator("#slot-0-t3").focus();
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("ArrowLeft");
    expect((await mapOf(page)).join(",") === "0,1,2,3,", `the arrow keys gave ${(await mapOf(page)).join(",")}`);
    const outline = await page.locator("#slot-0-t1 + .cell-mark").evaluate((e) => getComputedStyle(e).outlineStyle);
    expect(outline === "solid", `the focused cell has no outline (${outline})`);
    // Shares as the service measured them; the TPU prints nothing; a used filament among the first four cannot lose its head.
    const shareText = (await grid.locator(".slot-share").allTextContents()).join(" | ");
    expect(shareText.includes("24 % du modèle") && shareText.includes("26 % du modèle"), `shares read: ${shareText}`);
    expect((await grid.getByTestId("slot-row-5").locator(".slot-share").textContent()) === "pas utilisé par le modèle", "the TPU is not called unused");
    expect((await page.locator("#slot-0-none").count()) === 0, "a used filament can be left without a toolhead");
    await page.locator("#slot-4-t4").check();
    await screens(page, "slot-grid");
    await page.setViewportSize({ width: 390, height: 844 });
    await noHorizontalScroll(page, "the map at 390 px");
    const smallest = await grid.locator(".chip-name, .toolhead-name").evaluateAll((ts) => Math.min(...ts.map((t) => parseFloat(getComputedStyle(t).fontSize))));
    expect(smallest >= 12, `grid text is ${smallest} px at 390 px`);
    await map.screenshot({ path: join(SHOTS, "slot-grid-390.png") });
    await u1.getByTestId("bed-view").screenshot({ path: join(SHOTS, "preview-390.png") });
    await page.setViewportSize({ width: 1280, height: 860 });
    await u1.getByRole("button", { name: "Répartir sur 4 têtes par couleur" }).click();
    expect((await u1.getByTestId("slot-conflicts").count()) === 0, "fitting by colour still puts the TPU with a PLA");
    // Four filaments print: each keeps its head, the unused TPU gets none, grey is not merged into white.
    expect((await u1.locator(".toolhead.shared").count()) === 0, "fitting the coin's four used filaments shares a head");
    expect((await mapOf(page)).join(",") === "0,1,2,3,", `fitted map: ${(await mapOf(page)).join(",")}`);
  });

  await step("a project is suggested a profile, converted and downloaded", async () => {
    await page.locator("#u1-file").setInputFiles(COIN);
    const facts = page.getByTestId("project-facts");
    await facts.waitFor({ timeout: 30000 });
    expect((await facts.locator(".filament").count()) === 5, "the coin should list its five filaments");
    const warnings = await page.getByTestId("warnings").textContent();
    // Four of its five filaments print: nothing for the maker to do about the fifth.
    expect(!/4 têtes/.test(warnings ?? ""), `a warning about the unused filament: ${warnings}`);
    expect((await page.locator("#u1-profile").inputValue()) !== "", "no profile preselected");
    await page.getByTestId("bed-view").waitFor();
    await page.getByRole("button", { name: "Répartir sur 4 têtes par couleur" }).click();
    expect((await page.locator(".toolhead.shared").count()) === 0, "fitting the coin shares a toolhead");
    expect((await mapOf(page))[4] === "", "fitting gives the unused TPU a toolhead");
    expect((await page.getByTestId("profile-why").textContent()).includes("0.2 mm"), "the suggestion does not say why");
    await screens(page, "home-suggestion");
    const u1 = page.getByTestId("page-u1");
    await u1.getByTestId("convert").click();
    const result = u1.getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    const panels = await openPanels(result);
    // The report reads in words: what to check, then what changed, then what the profile set; settings by name.
    const heads = await result.locator(".group-title").allTextContents();
    expect(heads.join(" | ") === "Modifié par la conversion | Pris de la U1 | Retiré", `report groups read: ${heads.join(" | ")}`);
    // Fitted by colour, every filament has a head; what is left to check (if anything) comes first.
    if ((await result.getByTestId("check-before-printing").count()) > 0) {
      const checkTop = await result.getByTestId("check-before-printing").boundingBox();
      const groupTop = await result.locator(".report-group").first().boundingBox();
      expect(checkTop.y < groupTop.y, "what to check does not come first");
    }
    const identity = result.getByTestId("report-group-target").locator(".panel").filter({ hasText: "Identité de l'imprimante" });
    const identityText = (await identity.textContent()) ?? "";
    expect(identityText.includes("Imprimante : Bambu Lab P1S → Snapmaker U1"), `identity reads: ${identityText.slice(0, 120)}`);
    expect(identityText.includes("Modèle d'imprimante") && !identityText.includes("printer_model"), "the identity shows keys, not setting names");
    const report = (await result.textContent()) ?? "";
    expect(!/octets|bytes|null →|None →/i.test(report), "the report still speaks of bytes or null");
    expect(!/no-equivalent|printer-setting|not-set\b/.test(report), "the report shows reason codes instead of words");
    const gcode = (await result.locator(".panel").filter({ hasText: "G-code personnalisé" }).textContent()) ?? "";
    expect(gcode.includes("G-code de démarrage") && gcode.includes("remplacé par celui du profil"), `G-code reads: ${gcode.slice(0, 160)}`);
    await screens(page, "result-panels");
    await result.getByTestId("show-keys").check();
    expect((await identity.getByTestId("setting-key").filter({ hasText: "printer_model" }).count()) === 1, "the key does not unfold beside its name");
    await shot(page, "result-keys-1280");
    // The report alone at a phone's width, keys unfolded: the widest it gets.
    const desktop = page.viewportSize();
    await page.setViewportSize({ width: 390, height: 844 });
    await noHorizontalScroll(page, "the report with its keys at 390 px");
    await result.getByTestId("report-group-changed").screenshot({ path: join(SHOTS, "report-changed-390.png") });
    await identity.screenshot({ path: join(SHOTS, "report-identity-390.png") });
    await page.setViewportSize(desktop);
    await result.getByTestId("show-keys").uncheck();
    const [download] = await Promise.all([page.waitForEvent("download"), u1.getByTestId("download").click()]);
    expect(download.suggestedFilename() === "multicolor-test-coin-U1.3mf", `download named ${download.suggestedFilename()}`);
    const saved = join(work, "out.3mf");
    await download.saveAs(saved);
    const head = readFileSync(saved).subarray(0, 2).toString("latin1");
    expect(head === "PK", "the download is not a zip archive");
    // Once the service has swept the file, the page says so and offers to convert again.
    const jobId = (await u1.getByTestId("download").getAttribute("href")).split("/").pop();
    rmSync(join(work, "tmp", jobId), { recursive: true, force: true });
    await u1.getByTestId("download").click();
    const expired = u1.getByTestId("download-expired");
    await expired.waitFor({ timeout: 10000 });
    await expired.getByRole("button", { name: "Convertir à nouveau" }).click();
    await page.waitForFunction((old) => {
      const a = document.querySelector('[data-testid="page-u1"] [data-testid="download"]');
      return a && !a.getAttribute("href").endsWith(old);
    }, jobId, { timeout: 60000 });
  });

  await step("the report labels every row, groups by what happened and reads an unset value as unset", async () => {
    const result = page.getByTestId("page-u1").getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    await result.getByTestId("expand-all").click();
    // Groups say what happened: the removed keys are not "left at the profile's value".
    const removed = result.getByTestId("report-group-removed");
    expect(((await removed.textContent()) ?? "").includes("Réglages retirés"), "the removed settings are not under Removed");
    expect(!((await result.locator(".group-title").allTextContents()).join("|").includes("Laissé à la valeur du profil")), "a group is still called left at the profile's value");
    // The coin leaves inner wall acceleration at 0 (the default): it takes the profile's 10000, which is no raise.
    const clamped = result.locator(".panel").filter({ hasText: "Valeurs limitées" });
    const clampSummary = (await clamped.locator(".panel-summary").textContent()) ?? "";
    expect(clampSummary === "1 réglage que le projet laissait non renseigné prend la valeur du profil", `clamp summary reads: ${clampSummary}`);
    const [row] = await tableRows(clamped);
    expect(row["Avant"] === "non renseigné (0 : la valeur par défaut)" && row["Après"] === "10000, la valeur du profil", `clamp row reads: ${JSON.stringify(row)}`);
    // Names off: every setting row is named as the slicer names it; the 20 unnamed removed keys fold into one line.
    const settingCells = result.locator("td.setting");
    const unnamed = await settingCells.evaluateAll((cells) => cells.filter((c) => !c.querySelector(".setting-label")).map((c) => c.textContent));
    expect(unnamed.length === 0, `rows labelled by their stored key alone: ${unnamed.slice(0, 5).join(", ")}`);
    // Columns and values in words too: no field name for a heading, no true or false in a cell.
    const columnHeads = await result.locator("thead th").allTextContents();
    expect(!columnHeads.some((h) => /^[a-z_ ]+$/.test(h.trim())), `raw column names: ${columnHeads.filter((h) => /^[a-z_ ]+$/.test(h.trim())).join(", ")}`);
    const cells = await result.locator("td").allTextContents();
    expect(!cells.some((c) => /^(true|false)$/.test(c.trim())), "a cell reads true or false");
    const note = removed.getByTestId("unnamed-note");
    expect(((await note.textContent()) ?? "").includes("20 réglages que le trancheur n'affiche sous aucun nom"), `the folded keys read: ${await note.textContent()}`);
    expect((await removed.getByText("chamber_temperatures").count()) === 0, "an unnamed key shows with names off");
    await shot(page, "report-grouped-1280");
    await note.getByRole("button").click();
    expect(await result.getByTestId("show-keys").isChecked(), "showing the unnamed keys does not turn on the names");
    expect((await removed.getByText("chamber_temperatures").count()) === 1, "the unnamed key does not show with names on");
    await result.getByTestId("show-keys").uncheck();
  });

  await step("a slot map edited in the interface is sent and applied", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(COIN);
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    await u1.getByTestId("result").waitFor({ state: "detached" });
    // Swap the first two filaments and put the fifth, past the fourth toolhead, on T3.
    await assign(page, 0, 1);
    await assign(page, 1, 0);
    await assign(page, 4, 2);
    expect((await u1.getByTestId("toolhead-3").locator(".swatch").count()) === 2, "T3 should now carry two filaments");
    await page.evaluate(() => (window.__slotMaps.length = 0));
    await Promise.all([
      page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/api/convert"),
      u1.getByTestId("convert").click(),
    ]);
    const sent = await page.evaluate(() => window.__slotMaps);
    expect(sent.length === 1, `slot_map put into the form ${sent.length} times`);
    expect(JSON.stringify(JSON.parse(sent[0])) === JSON.stringify({ 0: 1, 1: 0, 2: 2, 3: 3, 4: 2 }), `slot_map sent: ${sent[0]}`);
    // What the service made of it: without the map, filament 5 would have kept a fifth slot that no toolhead prints.
    const result = u1.getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    const panels = await openPanels(result);
    const slots = panels.filter({ hasText: "Filaments sur la cible" });
    expect((await slots.count()) === 1, "no filament slot section");
    const summary = (await slots.locator(".panel-summary").textContent()) ?? "";
    expect(summary === "5 filaments sur T1, T2, T3, T4", `slot summary reads: ${summary}`);
    const heads = Object.fromEntries((await tableRows(slots)).map((r) => [r["Filament"], r["Tête U1"]]));
    expect(heads["1"] === "T2" && heads["2"] === "T1" && heads["5"] === "T3", `toolheads by filament: ${JSON.stringify(heads)}`);
  });

  await step("a result made with other choices is dimmed and cannot be downloaded until converted again", async () => {
    const u1 = page.getByTestId("page-u1");
    const result = u1.getByTestId("result");
    expect((await result.getAttribute("data-stale")) === "no", "a fresh result is called stale");
    await assign(page, 4, 3);
    expect((await result.getAttribute("data-stale")) === "yes", "changing the map leaves the result as it was");
    expect(await result.getByTestId("download").isDisabled(), "a stale result can still be downloaded");
    expect(((await result.getByTestId("result-stale").textContent()) ?? "").includes("choix précédents"), "the stale result does not say why");
    expect(Number(await result.locator(".result-head").evaluate((e) => getComputedStyle(e).opacity)) < 1, "the stale result is not dimmed");
    await assign(page, 4, 2); // back to the choices it was made with
    expect((await result.getAttribute("data-stale")) === "no", "the result stays stale after the choices came back");
    const madeWith = await page.locator("#u1-profile").inputValue();
    const other = await page.locator("#u1-profile option").evaluateAll((os, v) => os.map((o) => o.value).find((x) => x && x !== v), madeWith);
    await page.locator("#u1-profile").selectOption(other);
    expect((await result.getAttribute("data-stale")) === "yes", "changing the profile leaves the result as it was");
    await u1.getByTestId("convert").click();
    await page.waitForFunction(() => document.querySelector('[data-testid="result"]')?.getAttribute("data-stale") === "no", null, { timeout: 60000 });
    expect(!(await u1.getByTestId("result").getByTestId("download").isDisabled()), "download stays off after converting again");
    await page.locator("#u1-profile").selectOption(madeWith);
  });

  await step("five filaments printing at once: fit merges the closest two and lists the merge with both swatches", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(MMU3);
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    expect(((await u1.getByTestId("warnings").textContent()) ?? "").includes("s'imprime avec 5 filaments"), "five used filaments give no warning");
    await u1.getByRole("button", { name: "Répartir sur 4 têtes par couleur" }).click();
    // Purple, white, black, orange and red all print at one height: orange and red are the nearest pair.
    const fitted = await mapOf(page);
    expect(fitted.join(",") === "0,1,2,3,3", `fitted map: ${fitted.join(",")}`);
    await u1.getByTestId("convert").click();
    const result = u1.getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    const merges = result.getByTestId("check-before-printing").getByTestId("merge");
    expect((await merges.count()) === 1, `${await merges.count()} merges listed`);
    expect((await merges.first().getAttribute("data-merged")) === "5" && (await merges.first().getAttribute("data-kept")) === "4", "the wrong pair is listed");
    const fills = await merges.first().locator(".swatch").evaluateAll((ss) => ss.map((s) => getComputedStyle(s).backgroundColor));
    expect(fills.join(" ") === "rgb(255, 0, 0) rgb(254, 94, 0)", `merge swatches: ${fills.join(" ")}`);
    expect(((await merges.first().textContent()) ?? "").includes("sa couleur est donc perdue"), "the merge does not say the colour is lost");
  });

  await step("an output the check rejects is a red result with Download secondary and a way to the map", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(COIN);
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    // The service's answer as it comes, with one error of the output's check added the way the converter adds them.
    await page.route("**/api/convert", async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      body.diff.report.warnings = [
        ...(body.diff.report.warnings ?? []),
        { code: "check.outside_bed", message: "L'objet part2.stl dépasse du plateau.", evidence: { severity: "error", member: "3D/3dmodel.model" } },
      ];
      await route.fulfill({ response: answer, json: body });
    });
    await u1.getByTestId("convert").click();
    const result = u1.getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    await page.unroute("**/api/convert");
    expect((await result.getAttribute("data-state")) === "error", "a rejected output reads as converted");
    expect(((await result.locator(".result-title").textContent()) ?? "").includes("Pas prêt à imprimer"), "the title still says converted");
    const download = result.getByTestId("download");
    expect((await download.getAttribute("class")).includes("secondary") && !(await download.getAttribute("class")).includes("primary"), "Download is still the main action");
    const box = result.getByTestId("check-before-printing");
    expect((await box.getAttribute("class")).includes("notice-error"), "the check's error is shown in amber");
    expect(((await box.locator("li").first().textContent()) ?? "").includes("dépasse du plateau"), "the error is not listed first");
    await result.getByTestId("fix-in-map").click();
    await page.waitForFunction(() => document.activeElement?.id === "u1-slotmap");
  });

  await step("a project already for the U1 is kept as it is first; converting it again needs a confirmation", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(U1_PROJECT);
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    const ask = u1.getByTestId("already-u1");
    await ask.waitFor();
    const buttons = await ask.locator("button").allTextContents();
    expect(buttons[0] === "Le garder tel quel", `the first choice is "${buttons[0]}"`);
    expect(await u1.getByTestId("convert").isDisabled(), "an already-U1 project converts without asking");
    await ask.getByTestId("already-keep").click();
    await u1.getByTestId("already-kept").waitFor();
    expect(await u1.getByTestId("convert").isDisabled(), "keeping it still lets it convert");
    await u1.getByTestId("already-kept").getByRole("button", { name: "Le convertir quand même" }).click();
    expect(!(await u1.getByTestId("convert").isDisabled()), "confirming does not let it convert");
  });

  await step("a PrusaSlicer project converts and its summary renders", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(PRUSA);
    const facts = u1.getByTestId("project-facts");
    await facts.waitFor({ timeout: 30000 });
    const factText = (await facts.textContent()) ?? "";
    expect(factText.includes("PrusaSlicer") && factText.includes("non indiquée"), `facts read: ${factText.slice(0, 160)}`);
    expect((await facts.locator(".filament").count()) === 2, "the IDEX project should list two filaments");
    // Both of its filaments print (PrusaSlicer's volumes say so); the page takes that from the service.
    const spools = await u1.getByTestId("slot-grid").locator(".slot-share").allTextContents();
    expect(spools.join(" | ") === "50 % du modèle | 50 % du modèle", `filament usage reads: ${spools.join(" | ")}`);
    await u1.getByTestId("convert").click();
    const result = u1.getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    const panels = await openPanels(result);
    const titles = await panels.locator(".panel-title").allTextContents();
    for (const title of ["Identité de l'imprimante", "G-code personnalisé", "Règles de filament appliquées", "Filaments sur la cible"])
      expect(titles.includes(title), `no "${title}" section among ${titles.join(", ")}`);
    const identity = (await panels.filter({ hasText: "Identité de l'imprimante" }).locator(".panel-summary").textContent()) ?? "";
    expect(identity === "Imprimante : non indiquée → Snapmaker U1", `identity summary reads: ${identity}`);
    const link = result.getByTestId("download");
    expect((await link.getAttribute("download")) === "superslicer_IDEX Calibration-U1.3mf", `download named ${await link.getAttribute("download")}`);
    const answer = await page.request.get(new URL(await link.getAttribute("href"), base).href);
    expect(answer.ok() && (await answer.body()).subarray(0, 2).toString("latin1") === "PK", `download answered ${answer.status()}`);
    await result.locator("details.panel summary").first().click(); // one folded by hand
    expect((await result.getByTestId("expand-all").textContent()) === "Tout déplier", "the button does not offer to expand");
    await result.getByTestId("expand-all").click();
    const closed = await result.locator("details.panel").evaluateAll((ds) => ds.filter((d) => !d.open).length);
    expect(closed === 0, `${closed} sections stay folded after "expand all"`);
    await shot(page, "prusa-result-1280");
  });

  await step("a conversion refusal is shown as the service's text", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(COIN);
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    await u1.locator("details.advanced summary").click();
    await page.locator("#u1-overrides").fill("5");
    await u1.getByTestId("convert").click();
    const error = u1.getByTestId("convert-error");
    await error.waitFor({ timeout: 30000 });
    const text = (await error.textContent()) ?? "";
    expect(text.includes("Les surcharges avancées doivent être une liste de réglages"), `refusal reads: ${text}`);
    await page.locator("#u1-overrides").fill("a: [1, 2\nb: 3");
    await u1.getByTestId("convert").click();
    await page.waitForFunction(() => document.querySelector('[data-testid="convert-error"]')?.textContent.includes("ligne"));
    const parser = (await error.textContent()) ?? "";
    expect(/^Les surcharges avancées sont illisibles — ligne \d+ : /.test(parser.trim()) && !parser.includes("while parsing"), `parser refusal reads: ${parser}`);
    expect((await u1.getByTestId("result").count()) === 0, "a refused conversion still shows a result");
    await page.locator("#u1-overrides").fill("");
    await u1.locator("details.advanced summary").click();
  });

  await step("a misspelt override is flagged as it is typed, with the nearest name", async () => {
    const u1 = page.getByTestId("page-u1");
    await u1.locator("details.advanced summary").click();
    await page.locator("#u1-overrides").fill("layer_heigth: 0.16\nbrim_width: 5");
    const flag = u1.getByTestId("unknown-keys");
    await flag.waitFor({ timeout: 10000 });
    const text = (await flag.textContent()) ?? "";
    expect(text.includes("layer_heigth") && text.includes("layer_height") && !text.includes("brim_width"), `flag reads: ${text}`);
    await u1.locator("details.advanced").screenshot({ path: join(SHOTS, "unknown-override-1280.png") });
    await page.locator("#u1-overrides").fill("layer_height: 0.16");
    await flag.waitFor({ state: "detached", timeout: 10000 });
    await page.locator("#u1-overrides").fill("");
    await u1.locator("details.advanced summary").click();
  });

  await step("a refusal is shown as the service's text", async () => {
    const stl = join(work, "cube.stl");
    writeFileSync(stl, "solid cube\nendsolid cube\n");
    await page.locator("#u1-file").setInputFiles(stl);
    const zone = page.getByTestId("page-u1").getByTestId("dropzone");
    const error = zone.getByTestId("drop-failure");
    await error.waitFor({ timeout: 15000 });
    const text = await error.textContent();
    expect(text.includes("C'est un maillage, pas un projet"), `refusal reads: ${text}`);
    expect((await zone.getAttribute("data-state")) === "failed" && !(await zone.textContent()).includes("✓"), "a refused file is ticked");
    // Renamed to .3mf, a mesh is still recognised, not called damaged.
    const renamed = join(work, "cube.3mf");
    writeFileSync(renamed, "solid cube\nendsolid cube\n");
    await page.locator("#u1-file").setInputFiles(renamed);
    await page.waitForFunction(() => document.querySelector('[data-testid="drop-failure"]')?.textContent.includes("maillage") && document.querySelector('[data-testid="dropzone"] .dropzone-title')?.textContent.includes("cube.3mf"));
    expect((await zone.getByTestId("drop-retry").count()) === 0, "a mesh is offered a retry");
    await shot(page, "refusal-1280");
  });

  await step("a reading cut off mid-upload fails in the drop zone and Retry reads it", async () => {
    const u1 = page.getByTestId("page-u1");
    let cut = true;
    await page.route("**/api/suggest-profile", (route) => (cut ? ((cut = false), route.abort("connectionreset")) : route.continue()));
    await page.locator("#u1-file").setInputFiles(COIN);
    const zone = u1.getByTestId("dropzone");
    await zone.getByTestId("drop-retry").waitFor({ timeout: 15000 });
    expect((await zone.getAttribute("data-state")) === "failed", "a cut-off reading is ticked");
    await zone.getByTestId("drop-retry").click();
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    expect((await zone.getAttribute("data-state")) === "read", "the retried reading is not shown as read");
    await page.unroute("**/api/suggest-profile");
  });

  await step("a rule is created, refused when broken, fixed, tested and deleted", async () => {
    await page.getByRole("tab", { name: "Règles" }).click();
    await page.getByTestId("page-rules").waitFor();
    const name = `E2E rule ${Date.now() % 100000}`;
    await page.getByTestId("rule-new").click();
    const yaml = `name: ${name}\ndescription: made by the browser test\npriority: 3\nmatch:\n  filament_type: PLA\noverrides:\n  outer_wall_speed: "120"\n`;
    await page.locator("#rule-yaml").fill(yaml);
    await page.getByTestId("rule-save").click();
    const row = page.locator(`li.rule[data-rule="${name}"]`);
    await row.waitFor();
    await row.getByRole("button", { name: /Modifier/ }).click();
    await page.getByTestId("rule-editor").waitFor();
    await page.locator("#rule-yaml").fill(yaml.replace("outer_wall_speed", "outer_wall_sped"));
    const flag = page.getByTestId("rule-editor").getByTestId("unknown-keys");
    await flag.waitFor({ timeout: 10000 });
    expect(((await flag.textContent()) ?? "").includes("outer_wall_speed"), "the rule editor does not name the nearest setting");
    await screens(page, "rule-unknown-key");
    // A misspelt condition is flagged as typed and refused on save, by the page and by the service.
    await page.locator("#rule-yaml").fill(yaml.replace("filament_type", "filament_typ"));
    const conditions = page.getByTestId("unknown-conditions");
    await conditions.waitFor();
    expect(((await conditions.textContent()) ?? "").includes("filament_typ : vouliez-vous dire filament_type"), "the misspelt condition is not named");
    await screens(page, "rule-unknown-condition");
    await page.getByTestId("rule-save").click();
    expect(((await page.getByTestId("rule-error").textContent()) ?? "").includes("filament_type"), "saving a misspelt condition is not refused");
    const direct = await page.request.put(`${base}/api/rules/${encodeURIComponent(name.replace(/ /g, "_"))}`, {
      data: { yaml_text: yaml.replace("filament_type", "filament_typ") },
    });
    expect(direct.status() >= 400 && (await direct.text()).includes("did you mean filament_type"), `the service took the misspelt condition: ${direct.status()}`);
    // Tab indents in the editor.
    await page.locator("#rule-yaml").fill("match:\n");
    await page.locator("#rule-yaml").press("End");
    await page.locator("#rule-yaml").press("Control+End");
    await page.locator("#rule-yaml").press("Tab");
    expect((await page.locator("#rule-yaml").inputValue()) === "match:\n  ", "Tab does not indent");
    expect(await page.locator("#rule-yaml").evaluate((e) => document.activeElement === e), "Tab left the editor");
    await page.locator("#rule-yaml").fill(`name: ${name}\npriority: [not, a, number\n`);
    await page.getByTestId("rule-save").click();
    const error = page.getByTestId("rule-error");
    await error.waitFor();
    const text = (await error.textContent()) ?? "";
    expect(text.trim().length > 0 && !text.includes("[object Object]"), `editor error reads: ${text}`);
    await screens(page, "rule-error");
    await page.locator("#rule-yaml").fill(yaml.replace('"120"', '"110"'));
    await page.getByTestId("rule-save").click();
    await page.getByTestId("rule-editor").waitFor({ state: "detached" });
    await row.getByText('"110"').or(row.getByText("110")).first().waitFor();
    await page.locator("#rule-test-file").setInputFiles(COIN);
    await page.getByTestId("rule-test").getByRole("button", { name: "Tester sur un projet" }).click();
    const result = page.getByTestId("test-result");
    await result.waitFor({ timeout: 30000 });
    const matched = (await result.textContent()) ?? "";
    expect(matched.includes(name), "the new PLA rule does not match the PLA coin");
    expect(!matched.includes("filament_index") && !matched.includes('["'), `the dry run shows raw keys or JSON: ${matched.slice(0, 200)}`);
    await shot(page, "rules-test-1280");
    // A rule that sets a misspelt setting: the test flags it with the nearest name.
    await row.getByRole("button", { name: /Modifier/ }).click();
    await page.locator("#rule-yaml").fill(yaml.replace("outer_wall_speed", "outer_wall_sped"));
    await page.getByTestId("rule-save").click();
    await page.getByTestId("rule-editor").waitFor({ state: "detached" });
    await page.getByTestId("rule-test").getByRole("button", { name: "Tester sur un projet" }).click();
    const flagged = result.getByTestId("unknown-keys");
    await flagged.waitFor({ timeout: 10000 });
    expect(((await flagged.textContent()) ?? "").includes("outer_wall_speed"), "the test does not offer the nearest setting");
    expect((await result.locator('li[data-unknown="yes"]').count()) >= 1, "the misspelt setting is not marked in the match");
    await row.getByRole("button", { name: /Supprimer/ }).click();
    await row.getByRole("button", { name: "Oui, supprimer" }).click();
    await row.waitFor({ state: "detached" });
  });

  await step("a Bambu project is retargeted", async () => {
    await page.getByRole("tab", { name: "Recibler Bambu" }).click();
    const select = page.locator("#bambu-profile");
    await page.waitForFunction(() => {
      const s = document.querySelector("#bambu-profile");
      return s && !s.disabled ? true : document.querySelector('[data-testid="page-bambu"] .notice') !== null;
    });
    const options = await select.locator("option").count();
    expect(options > 0 && (await select.inputValue()) !== "", "no Bambu target printer listed");
    const bambu = page.getByTestId("page-bambu");
    // A PrusaSlicer project is refused before any conversion, in the interface's language.
    await page.locator("#bambu-file").setInputFiles(PRUSA);
    const refusal = bambu.getByTestId("not-bambu");
    await refusal.waitFor({ timeout: 30000 });
    const refusalText = (await refusal.textContent()) ?? "";
    expect(refusalText.includes("n'est pas fait pour une imprimante Bambu Lab"), `Bambu refusal reads: ${refusalText}`);
    expect(await bambu.getByTestId("convert").isDisabled(), "a non-Bambu project can still be converted");
    await screens(page, "bambu-refusal");
    await page.locator("#bambu-file").setInputFiles(COIN);
    await page.locator('[data-testid="page-bambu"] [data-testid="project-facts"]').waitFor({ timeout: 30000 });
    // The P1S coin has a 0.4 mm nozzle: the 0.2 mm A1 is not the preselected target.
    expect(!/0\.2/.test(await select.inputValue()), `preselected ${await select.inputValue()}`);
    const nozzleWarning = (await bambu.getByTestId("nozzle-warning").textContent()) ?? "";
    expect(nozzleWarning.includes("une seule buse pour les 5 filaments"), `nozzle warning reads: ${nozzleWarning}`);
    await page.locator('[data-testid="page-bambu"] [data-testid="convert"]').click();
    const result = page.locator('[data-testid="page-bambu"] [data-testid="result"]');
    await result.waitFor({ timeout: 60000 });
    // The output is named after the last word of the target's printer model, which the list answers as its name.
    const listed = await (await page.request.get(`${base}/api/bambu-profiles`)).json();
    const chosen = await select.inputValue();
    const target = listed.find((p) => p.id === chosen);
    const name = await result.getByTestId("download").getAttribute("download");
    expect(name === `multicolor-test-coin-${target.name.split(/\s+/).pop()}.3mf`, `Bambu download for ${target.name} named ${name}`);
    const shown = (await select.locator("option:checked").textContent()).trim();
    const nozzle = /(\d+(?:\.\d+)?)-nozzle/.exec(target.id)?.[1];
    expect(!nozzle || shown === `${target.name} (buse ${nozzle.replace(".", ",")} mm)`, `target shown as ${shown}`);
    await openPanels(result);
    await screens(page, "bambu");
  });

  await step("about page checks for updates and sends feedback", async () => {
    await page.getByRole("tab", { name: "À propos" }).click();
    const about = page.getByTestId("page-about");
    await about.waitFor();
    await about.getByRole("button", { name: "Rechercher une mise à jour" }).click();
    // Nothing listens at the update address, so the check fails, in words a person can act on.
    const failed = about.getByTestId("update-failed");
    await failed.waitFor({ timeout: 30000 });
    expect(((await failed.textContent()) ?? "").includes("Vérifiez la connexion à Internet"), "the failed update check is not explained");
    await failed.locator("summary").click();
    await page.locator("#feedback-message").fill("Test du navigateur : tout va bien.");
    await page.getByRole("button", { name: "Envoyer" }).click();
    await page.getByText("Merci, votre message a été envoyé.").waitFor();
    expect(readFileSync(join(work, "feedback", "feedback.jsonl"), "utf8").includes("tout va bien"), "feedback not stored");
    await screens(page, "about");
  });

  await step("the language switch turns the interface to English", async () => {
    await page.getByRole("button", { name: "EN", exact: true }).click();
    await page.getByRole("tab", { name: "Convert for U1" }).waitFor();
    await page.getByRole("tab", { name: "Convert for U1" }).click();
    await shot(page, "english-1280");
    // The service writes its refusals in French; the English interface shows them in English.
    const stl = join(work, "cube.stl");
    await page.locator("#u1-file").setInputFiles(stl);
    const error = page.getByTestId("page-u1").getByTestId("drop-failure");
    await error.waitFor({ timeout: 15000 });
    const text = (await error.textContent()) ?? "";
    expect(text.includes("This is a mesh, not a project") && !text.includes("maillage"), `English refusal reads: ${text}`);
    await screens(page, "english-refusal");
  });

  // The report's words follow the page's language, not the server's: this server runs under PLYV_LOCALE=fr.
  await step("an English page gets English report text from a French-configured server", async () => {
    const u1 = page.getByTestId("page-u1");
    await page.locator("#u1-file").setInputFiles(PRUSA);
    await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
    await u1.getByTestId("convert").click();
    const result = u1.getByTestId("result");
    await result.waitFor({ timeout: 60000 });
    // The page shows the service's own summary for settings carried over from a PrusaSlicer project.
    const carried = (await result.locator(".panel").filter({ hasText: "Settings carried over" }).locator(".panel-summary").textContent()) ?? "";
    expect(/^\d+ settings carried over from the source project$/.test(carried.trim()), `English page, French server: "${carried}"`);
  });

  await step("a French page gets French report text from an English-configured server", async () => {
    const enPort = await freePort();
    const enServer = spawn(SERVER_BIN, serverArgs.map((a) => (a === String(port) ? String(enPort) : a)), {
      env: { ...serverEnv, PLYV_PORT: String(enPort), PORT: String(enPort), PLYV_LOCALE: "en", LANG: "en_US.UTF-8" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    enServer.stdout.on("data", (c) => logChunks.push(c));
    enServer.stderr.on("data", (c) => logChunks.push(c));
    const french = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "fr-FR" });
    try {
      const enBase = `http://127.0.0.1:${enPort}`;
      await waitForHealth(enBase, enServer, 30000);
      const frPage = await french.newPage();
      await frPage.goto(`${enBase}/`);
      await frPage.getByRole("tab", { name: "Convertir pour U1" }).waitFor();
      const u1 = frPage.getByTestId("page-u1");
      await frPage.locator("#u1-file").setInputFiles(PRUSA);
      await u1.getByTestId("project-facts").waitFor({ timeout: 30000 });
      await u1.getByTestId("convert").click();
      const result = u1.getByTestId("result");
      await result.waitFor({ timeout: 60000 });
      const carried = (await result.locator(".panel").filter({ hasText: "Réglages repris du projet" }).locator(".panel-summary").textContent()) ?? "";
      expect(/^\d+ réglages repris du projet source$/.test(carried.trim()), `French page, English server: "${carried}"`);
      // A refusal the page has no words of its own for comes in the page's language too.
      const answer = await frPage.request.post(`${enBase}/api/convert`, {
        headers: { "X-Plyvane-Language": "fr" },
        multipart: { file: { name: "vide.3mf", mimeType: "application/octet-stream", buffer: readFileSync(EMPTY_MODEL) }, reference_profile: "0.20mm Standard" },
      });
      const body = await answer.json();
      expect(answer.status() === 400 && body.code === "empty-model" && body.detail.startsWith("vide.3mf ne contient aucun objet"), `refusal: ${answer.status()} ${JSON.stringify(body)}`);
    } finally {
      await french.close();
      enServer.kill("SIGTERM");
    }
  });

  await step("the interface fits a 960 px window and a phone", async () => {
    await page.setViewportSize({ width: 960, height: 800 });
    await noHorizontalScroll(page, "960 px");
    await shot(page, "english-960");
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole("tab", { name: "Convert for U1" }).click();
    await noHorizontalScroll(page, "phone");
    await shot(page, "english-390");
  });

  await step("no script error and no content-security-policy violation", async () => {
    // Refusals and the connection the tests cut are logged by the browser.
    const seen = problems.filter((p) => !/status of (4\d\d|5\d\d)|ERR_CONNECTION_RESET/.test(p));
    expect(seen.length === 0, seen.join("\n"));
  });
} catch (err) {
  results.push({ name: "start-up", ok: false });
  console.log(`  FAIL start-up: ${err?.message ?? err}`);
  console.log(Buffer.concat(logChunks).toString().split("\n").slice(-30).join("\n"));
} finally {
  await browser?.close().catch(() => {});
  if (server.exitCode === null) {
    server.kill("SIGTERM");
    await new Promise((r) => setTimeout(r, 500));
    if (server.exitCode === null) server.kill("SIGKILL");
  }
  writeFileSync(serverLog, Buffer.concat(logChunks));
  if (results.some((r) => !r.ok)) console.log(`server log kept in ${serverLog}`);
  else rmSync(work, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
