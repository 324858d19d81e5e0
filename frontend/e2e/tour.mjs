// Screenshots of whole conversions as a maker goes through them, at a desktop's width and a phone's, in both
// languages: `node e2e/tour.mjs PROJECT.3mf...` writes e2e-tour/<project>-<language>-<width>-<step>.png to look at.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const FRONTEND = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const REPO = resolve(FRONTEND, "..");
const OUT = join(FRONTEND, "e2e-tour");
const SERVER_BIN = resolve(FRONTEND, process.env.PLYV_SERVER_BIN ?? "../build/backend/plyvane-server");
const projects = process.argv.slice(2);
if (projects.length === 0) {
  console.error("usage: node e2e/tour.mjs PROJECT.3mf...");
  process.exit(2);
}

const port = await new Promise((res) => {
  const srv = createServer().listen(0, "127.0.0.1", () => {
    const { port } = srv.address();
    srv.close(() => res(port));
  });
});
const base = `http://127.0.0.1:${port}`;
const work = mkdtempSync(join(tmpdir(), "plyv-tour-"));
rmSync(OUT, { recursive: true, force: true });
mkdirSync(OUT, { recursive: true });
const server = spawn(SERVER_BIN, ["--host", "127.0.0.1", "--port", String(port)], {
  env: {
    ...process.env,
    PLYV_APP_ROOT: work,
    PLYV_PROFILES: join(REPO, "profiles"),
    PLYV_BAMBU_PROFILES: join(REPO, "bambu_profiles"),
    PLYV_FRONTEND_DIST: join(FRONTEND, "dist"),
    PLYV_RULES: join(REPO, "rules_seed"),
    OTEL_ENABLED: "false",
    PLYV_UPDATE_URL: "http://127.0.0.1:9/latest.json",
    RATE_LIMIT_REQUESTS: "1000",
  },
  stdio: "inherit",
});
for (let i = 0; i < 120; i++) {
  try {
    if ((await fetch(`${base}/api/health`)).ok) break;
  } catch {
    /* not up yet */
  }
  await new Promise((r) => setTimeout(r, 250));
}

const args = ["--headless", "--disable-gpu", "--no-first-run"];
if (process.getuid?.() === 0) args.push("--no-sandbox");
const browser = await chromium.launch({ executablePath: process.env.PLYV_CHROMIUM ?? "/usr/bin/chromium", headless: true, args });
try {
  for (const project of projects) {
    for (const locale of ["fr-FR", "en-US"]) {
      for (const width of [1280, 390]) {
        const context = await browser.newContext({ viewport: { width, height: width > 500 ? 860 : 844 }, locale });
        const page = await context.newPage();
        page.on("console", (m) => m.type() === "error" && console.log(`console: ${m.text()}`));
        const name = `${basename(project, ".3mf").replace(/\W+/g, "_")}-${locale.slice(0, 2)}-${width}`;
        // Pieces one screen tall, each readable on its own.
        const shot = async (step) => {
          const height = await page.evaluate(() => document.documentElement.scrollHeight);
          const piece = width > 500 ? 900 : 1000;
          for (let y = 0, n = 1; y < height; y += piece, n++) {
            const clip = { x: 0, y, width, height: Math.min(piece, height - y) };
            await page.screenshot({ path: join(OUT, `${name}-${step}-${n}.png`), fullPage: true, clip });
          }
        };
        await page.goto(`${base}/`);
        await page.locator("#u1-file").waitFor();
        await shot("1-home");
        await page.locator("#u1-file").setInputFiles(project);
        const u1 = page.getByTestId("page-u1");
        await u1.getByTestId("project-facts").waitFor({ timeout: 60000 });
        await u1.getByTestId("bed-view").waitFor({ timeout: 60000 }).catch(() => {});
        await shot("2-facts");
        const fit = u1.getByTestId("slot-map").getByRole("button").filter({ hasText: /4/ });
        if ((await fit.count()) > 0) {
          await fit.first().click();
          await shot("3-fitted");
        }
        await u1.getByTestId("convert").click();
        const result = u1.getByTestId("result");
        await result.waitFor({ timeout: 120000 });
        for (const summary of await result.locator(".panel summary").all()) await summary.click();
        await shot("4-result");
        const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        if (wide > 1) console.log(`${name}: the page scrolls sideways by ${wide} px`);
        console.log(`${name}: done`);
        await context.close();
      }
    }
  }
} finally {
  await browser.close();
  server.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
