// The scan page in headless Chromium (Debian's /usr/bin/chromium driven by
// playwright-core): load, preview, drag an area, scan, download; the file is
// compared with orvand-scan's of the same settings (size, resolution, pixels).
// All traffic is to 127.0.0.1.
//
// usage: node scan_page_test.mjs SERVE SCAN WORK NODE_MODULES [PYTHON_WITH_PIL]
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

const [serve, scan, work, modules, python = "python3"] = process.argv.slice(2);
const { chromium } = createRequire(path.join(modules, "x.js"))("playwright-core");
let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++; else failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${!ok && detail ? ": " + detail : ""}`);
  return ok;
}

// The server's end before the test is done: every wait below races it, so a
// server that dies fails the test at once instead of waiting out the wait.
let serverEnded;
const serverGone = new Promise((_, reject) => { serverEnded = reject; });
serverGone.catch(() => {});
const alive = (wait) => Promise.race([wait, serverGone]);

function startServer() {
  const proc = spawn(serve, ["--port", "0", "--no-mdns"], { stdio: ["ignore", "pipe", "inherit"] });
  proc.once("exit", (code, signal) => serverEnded(new Error(`orvand-serve exited (${code ?? signal})`)));
  proc.once("error", (e) => serverEnded(e));
  const lines = readline.createInterface({ input: proc.stdout });
  return alive(new Promise((resolve, reject) => {
    lines.once("line", (line) => {
      const m = line.match(/at (http:\/\/127\.0\.0\.1:\d+\/) /);
      if (m) resolve({ proc, url: m[1] }); else reject(new Error(`orvand-serve: ${line}`));
    });
    lines.on("line", (line) => console.log(`  server: ${line}`));
  }));
}

const { proc, url } = await startServer();
const profile = mkdtempSync(path.join(tmpdir(), "orvand-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  acceptDownloads: true,
  viewport: { width: 1000, height: 900 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = context.pages()[0] || (await context.newPage());
  // Nothing but the server is reached.
  await page.route((u) => !u.href.startsWith(url) && !u.href.startsWith("blob:"), (r) => r.abort());
  await alive(page.goto(url));
  await alive(page.waitForSelector("body[data-ready='1']", { timeout: 30000 }));
  check("the page loads the scanner's capabilities", (await page.textContent("#model")).startsWith("Orvand"));
  check("the modes offered", (await page.$$eval("#mode option", (o) => o.map((e) => e.value))).includes("RGB24"));

  await page.click("#preview-button");
  await alive(page.waitForFunction(() => document.getElementById("preview").naturalWidth > 0, null,
                                   { timeout: 120000 }));
  check("the preview is shown", await page.$eval("#preview", (i) => i.naturalWidth > 0));

  const bed = await page.$("#bed");
  const box = await bed.boundingBox();
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.1);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.45, box.y + box.height * 0.2, { steps: 5 });
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.3, { steps: 5 });
  await page.mouse.up();
  const units = await page.$eval("#area", (a) => a.dataset.units);
  check("dragging chooses an area", typeof units === "string", String(units));
  const [x, y, w, h] = units.split(",").map(Number);

  await page.selectOption("#mode", "RGB24");
  await page.selectOption("#resolution", "150");
  await page.selectOption("#format", "image/png");
  const progress = [];
  await page.exposeFunction("noteProgress", (v) => progress.push(v));
  // <progress>'s value reflects its attribute: every step the page sets is seen.
  await page.$eval("#progress", (p) => new MutationObserver(() => window.noteProgress(p.value))
    .observe(p, { attributes: true, attributeFilter: ["value"] }));
  await page.click("#scan-button");
  await alive(page.waitForSelector("body[data-scanned='1']", { timeout: 300000 }));
  check("the progress bar reaches the end", progress.length > 0 && progress[progress.length - 1] === 1,
        JSON.stringify(progress));
  check("the result is shown", await page.$eval("#result-image", (i) => i.naturalWidth > 0));

  const [download] = await alive(Promise.all([page.waitForEvent("download"), page.click("#download")]));
  const got = path.join(work, "page-scan.png");
  await download.saveAs(got);
  check("the download is named scan.png", download.suggestedFilename() === "scan.png", download.suggestedFilename());

  const mm = (u) => (u * 25.4 / 300).toFixed(4);
  const ref = path.join(work, "page-ref.png");
  const r = spawnSync(scan, ["-o", ref, "--mode", "color", "--resolution", "150", "-l", mm(x), "-t", mm(y),
                             "-x", mm(w), "-y", mm(h)], { stdio: "inherit" });
  check("orvand-scan of the same settings", r.status === 0);
  const cmp = spawnSync(python, ["-c", `
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])
want = (round(${w} * 150 / 300), round(${h} * 150 / 300))
print(a.size, b.size, want, a.info.get("dpi"), b.info.get("dpi"))
sys.exit(0 if a.size == b.size == want and a.mode == b.mode and round(a.info["dpi"][0]) == 150
         and a.tobytes() == b.tobytes() else 1)`, got, ref], { encoding: "utf8" });
  check("the download equals orvand-scan's image (size, resolution, pixels)", cmp.status === 0,
        cmp.stdout + cmp.stderr);
} catch (e) {
  check("the page test ran", false, e.stack);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  proc.removeAllListeners("exit");
  proc.kill("SIGTERM");
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
