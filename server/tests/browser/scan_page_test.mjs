// The scan page in headless Chromium (Debian's /usr/bin/chromium driven by
// playwright-core), as a user at a 1280x800 screen with a mouse and keyboard
// ("desktop", then against a server offering PDF only) or on a phone by
// touch against a server offering PNG only ("phone"). Scans are compared with orvand-scan's of the same settings;
// screenshots go to WORK/screenshots. All traffic is to 127.0.0.1. The test
// ends at once, failed, when the server or the browser dies unasked.
//
// usage: node scan_page_test.mjs desktop|phone SERVE SCAN WORK NODE_MODULES [PYTHON_WITH_PIL]
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

const [which, serve, scan, work, modules, python = "python3"] = process.argv.slice(2);
const { chromium } = createRequire(path.join(modules, "x.js"))("playwright-core");
const shots = path.join(work, "screenshots");
mkdirSync(shots, { recursive: true });
let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++; else failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${!ok && detail !== "" ? ": " + detail : ""}`);
  return ok;
}
const profiles = []; // the browser's profile folders, removed whatever the end
function die(why) {
  for (const p of profiles) rmSync(p, { recursive: true, force: true });
  console.log(`FAIL ${why}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
}

// The server on a free port; its death fails the test at once unless the
// test stopped it itself (server.stopping).
function startServer(extra = []) {
  const proc = spawn(serve, ["--port", "0", "--no-mdns", ...extra], { stdio: ["ignore", "pipe", "inherit"] });
  const server = { proc, stopping: false };
  proc.on("exit", (code, signal) => {
    if (!server.stopping) die(`orvand-serve exited unasked (code ${code}, signal ${signal})`);
  });
  proc.on("error", (e) => die(`orvand-serve: ${e.message}`));
  const lines = readline.createInterface({ input: proc.stdout });
  return new Promise((resolve) => {
    lines.once("line", (line) => {
      const m = line.match(/at (http:\/\/127\.0\.0\.1:\d+\/) /);
      if (!m) die(`orvand-serve said: ${line}`);
      server.url = m[1];
      resolve(server);
    });
    server.log = [];
    lines.on("line", (line) => {
      server.log.push(line);
      console.log(`  server: ${line}`);
    });
  });
}

async function launch(url, options) {
  const profile = mkdtempSync(path.join(tmpdir(), "orvand-chromium-"));
  profiles.push(profile);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    acceptDownloads: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    ...options,
  });
  context.closing = false;
  context.on("close", () => { if (!context.closing) die("the browser closed unasked"); });
  const page = context.pages()[0] || (await context.newPage());
  page.on("crash", () => die("the page crashed"));
  page.on("pageerror", (e) => check("no script error on the page", false, e.stack));
  // Nothing but the server is reached.
  await page.route((u) => !u.href.startsWith(url) && !u.href.startsWith("blob:"), (r) => r.abort());
  // Every scan job the page asks for: its settings, its URI, the bytes of its page.
  page.jobs = [];
  page.deletes = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/eSCL/ScanJobs")) page.jobs.push({ settings: r.postData() });
    if (r.method() === "DELETE") page.deletes.push(new URL(r.url()).pathname);
  });
  page.on("response", async (r) => {
    const job = page.jobs.at(-1);
    if (r.status() === 201 && r.url().endsWith("/eSCL/ScanJobs")) job.uri = new URL(r.headers().location, url).pathname;
    if (r.url().endsWith("/NextDocument") && r.status() === 200) {
      job.page = r.body().then((b) => b, () => null);
    }
  });
  await page.goto(url);
  await page.waitForSelector("body[data-ready='1']", { timeout: 30000 });
  return { context, page, close: async () => { context.closing = true; await context.close(); rmSync(profile, { recursive: true, force: true }); } };
}

const setting = (xml, name) => (xml.match(new RegExp(`<(?:pwg|scan):${name}>([^<]*)<`)) || [])[1];
const units = (page) => page.$eval("#area", (a) => a.dataset.units.split(",").map(Number));
const shot = (page, name) => page.screenshot({ path: path.join(shots, `${which}-${name}.png`) });

// Whether an element is wholly inside the viewport as the page is scrolled now.
function inView(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5
           && r.right <= innerWidth + 0.5;
  });
}

// The server's answer to a client outside the page (the test's own).
async function esclStatus(url) {
  const text = await (await fetch(new URL("eSCL/ScannerStatus", url))).text();
  return { state: (text.match(/<pwg:State>([^<]*)</) || [])[1], text };
}

// Waits for a condition of the page, failing at once when the server dies
// (die() ends the process) or after `ms`.
async function until(page, fn, arg, ms = 60000) {
  await page.waitForFunction(fn, arg, { timeout: ms, polling: 50 });
}

// Waits for a condition of the test's own (a request seen, the server's
// state), for at most `ms`.
async function waitFor(fn, ms = 10000) {
  for (const end = Date.now() + ms; !(await fn());) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// orvand-scan of the same settings, compared pixel for pixel with `got`.
function compareWithScan(got, name, xml) {
  const [x, y, w, h] = ["XOffset", "YOffset", "Width", "Height"].map((n) => Number(setting(xml, n)));
  const dpi = Number(setting(xml, "XResolution"));
  const mode = { RGB24: "color", Grayscale8: "gray", BlackAndWhite1: "lineart" }[setting(xml, "ColorMode")];
  const mm = (u) => (u * 25.4 / 300).toFixed(4);
  const ref = path.join(work, `${which}-${name}-ref.png`);
  const r = spawnSync(scan, ["-o", ref, "--mode", mode, "--resolution", String(dpi), "-l", mm(x), "-t", mm(y),
                             "-x", mm(w), "-y", mm(h)], { stdio: "inherit" });
  check(`orvand-scan of the same settings (${name})`, r.status === 0);
  const cmp = spawnSync(python, ["-c", `
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])
want = (round(${w} * ${dpi} / 300), round(${h} * ${dpi} / 300))
print(a.size, b.size, want, a.info.get("dpi"), b.info.get("dpi"))
sys.exit(0 if a.size == b.size == want and a.mode == b.mode and round(a.info["dpi"][0]) == ${dpi}
         and a.tobytes() == b.tobytes() else 1)`, got, ref], { encoding: "utf8" });
  check(`the saved file equals orvand-scan's image (${name}: size, resolution, pixels)`, cmp.status === 0,
        cmp.stdout + cmp.stderr);
}

// The objects of a PDF the page wrote: every cross-reference offset names
// its object, and the image streams in page order.
function readPdf(bytes) {
  const text = bytes.toString("latin1");
  const start = Number(text.match(/startxref\n(\d+)\n%%EOF\n$/)?.[1]);
  const xref = text.slice(start).match(/^xref\n0 (\d+)\n0000000000 65535 f \n((?:\d{10} 00000 n \n)*)trailer/);
  if (!xref) return { ok: false, why: "no cross-reference table at startxref" };
  const offsets = xref[2].trim().split("\n").map((l) => Number(l.slice(0, 10)));
  const bad = offsets.findIndex((o, n) => !text.startsWith(`${n + 1} 0 obj\n`, o));
  if (offsets.length !== Number(xref[1]) - 1 || bad >= 0) return { ok: false, why: `object ${bad + 1} is not at its offset` };
  const images = [];
  const re = /\/Width (\d+) \/Height (\d+) \/ColorSpace \/(\w+) \/BitsPerComponent 8 \/Filter \/DCTDecode \/Length (\d+) >>\nstream\n/g;
  for (let m; (m = re.exec(text));) {
    const length = Number(m[4]);
    const data = bytes.subarray(re.lastIndex, re.lastIndex + length);
    const tail = text.slice(re.lastIndex + length, re.lastIndex + length + 10);
    images.push({ width: Number(m[1]), height: Number(m[2]), space: m[3], data, closed: tail === "\nendstream" });
  }
  const boxes = [...text.matchAll(/\/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]/g)].map((m) => [Number(m[1]), Number(m[2])]);
  return { ok: true, images, boxes };
}

function pdfinfo(file) {
  const r = spawnSync("pdfinfo", [file], { encoding: "utf8" });
  return { status: r.status, pages: Number(r.stdout.match(/Pages:\s+(\d+)/)?.[1]), out: r.stdout + r.stderr };
}

// A touch drag as the browser's input pipeline sees it (so touch-action and
// scrolling apply): from (x, y) by (dx, dy) in CSS pixels of the viewport.
async function touchDrag(context, page, x, y, dx, dy, steps = 12) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
  for (let i = 1; i <= steps; i++) {
    await cdp.send("Input.dispatchTouchEvent",
                   { type: "touchMove", touchPoints: [{ x: x + (dx * i) / steps, y: y + (dy * i) / steps }] });
  }
  // The finger rests before it lifts, so that no fling goes on scrolling.
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    await cdp.send("Input.dispatchTouchEvent", { type: "touchMove", touchPoints: [{ x: x + dx, y: y + dy }] });
  }
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  await cdp.detach();
  await settled(page);
}

// Waits until the page has kept its scroll position for five frames.
function settled(page) {
  return page.evaluate(() => new Promise((resolve) => {
    let last = scrollY, still = 0;
    const frame = () => {
      still = scrollY === last ? still + 1 : 0;
      last = scrollY;
      if (still >= 5) resolve(); else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }));
}

async function centre(page, selector) {
  const b = await (await page.$(selector)).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, box: b };
}

async function save(page, selector, name) {
  const [download] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
  const file = path.join(work, `${which}-${name}`);
  await download.saveAs(file);
  return { file, name: download.suggestedFilename() };
}

async function scanned(page, count) {
  await until(page, (n) => Number(document.body.dataset.scanned || 0) >= n && document.body.dataset.busy === "0", count,
              120000);
}

// --- desktop: 1280x800, mouse and keyboard, every format offered ----------------
async function desktop() {
  const server = await startServer();
  const { page, close } = await launch(server.url, { viewport: { width: 1280, height: 800 } });
  try {
    check("the page loads the scanner's capabilities", (await page.textContent("#model")).startsWith("Orvand"));
    check("the modes offered", (await page.$$eval("#mode option", (o) => o.map((e) => e.value))).includes("RGB24"));
    check("the formats are the server's offer",
          JSON.stringify(await page.$$eval("#format option", (o) => o.map((e) => e.value)))
            === JSON.stringify(["image/jpeg", "image/png", "application/pdf"]));
    for (const s of ["#bed", "#preview-button", "#scan-button", "#progress", "#message", "#mode", "#format",
                     "#file-name"]) {
      check(`${s} is in view at 1280x800 without scrolling`, await inView(page, s));
    }
    await shot(page, "start");
    const unnamed = await page.$$eval("input, select, button, a[href], [tabindex]", (els) => els
      .filter((e) => e.offsetParent !== null)
      .filter((e) => !([...(e.labels || [])].map((l) => l.textContent.trim()).join("") || e.getAttribute("aria-label")
                       || e.textContent.trim() || e.querySelector("img")?.alt))
      .map((e) => e.id || e.outerHTML.slice(0, 80)));
    check("every control has a name (a label, text or aria-label)", unnamed.length === 0, JSON.stringify(unnamed));
    // From the file name, Tab reaches Scan, which shows where the focus is.
    await page.focus("#file-name");
    const order = [];
    for (let i = 0; i < 12 && order.at(-1) !== "scan-button"; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.id));
    }
    check("Tab reaches Preview, then Scan", order.at(-1) === "scan-button" && order.at(-2) === "preview-button",
          JSON.stringify(order));
    check("the focus is shown", await page.$eval("#scan-button", (e) => getComputedStyle(e).outlineStyle !== "none"
                                                                       && getComputedStyle(e).outlineWidth === "3px"));

    await page.click("#preview-button");
    await until(page, () => document.body.dataset.previewed === "1");
    check("the preview is shown", await page.$eval("#preview", (i) => i.naturalWidth > 0));
    check("the preview is asked for as JPEG, which is offered", setting(page.jobs[0].settings, "DocumentFormatExt") === "image/jpeg");

    // A mouse drag over the bed draws the area.
    const caps = { w: 2550, h: 3510 };
    const bed = (await page.$("#bed")).boundingBox();
    const box = await bed;
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.1);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.45, box.y + box.height * 0.2, { steps: 5 });
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height * 0.3, { steps: 5 });
    await page.mouse.up();
    let a = await units(page);
    const near = (v, want) => Math.abs(v - want) <= 12;
    check("a mouse drag draws the area", near(a[0], caps.w * 0.2) && near(a[1], caps.h * 0.1)
          && near(a[2], caps.w * 0.4) && near(a[3], caps.h * 0.2), JSON.stringify(a));
    // The south-east handle widens it; the move handle moves it.
    const se = await centre(page, ".handle[data-edge='se']");
    await page.mouse.move(se.x, se.y);
    await page.mouse.down();
    await page.mouse.move(se.x + box.width * 0.1, se.y + box.height * 0.05, { steps: 4 });
    await page.mouse.up();
    let b = await units(page);
    check("the corner handle changes the width and height only", b[0] === a[0] && b[1] === a[1]
          && near(b[2], a[2] + caps.w * 0.1) && near(b[3], a[3] + caps.h * 0.05), JSON.stringify([a, b]));
    const mv = await centre(page, ".handle.move");
    await page.mouse.move(mv.x, mv.y);
    await page.mouse.down();
    await page.mouse.move(mv.x - box.width * 0.1, mv.y + box.height * 0.1, { steps: 4 });
    await page.mouse.up();
    a = await units(page);
    check("the move handle moves the area and keeps its size", a[2] === b[2] && a[3] === b[3]
          && near(a[0], b[0] - caps.w * 0.1) && near(a[1], b[1] + caps.h * 0.1), JSON.stringify([b, a]));
    // A drag past the bed's edge stops at the edge.
    const nw = await centre(page, ".handle[data-edge='nw']");
    await page.mouse.move(nw.x, nw.y);
    await page.mouse.down();
    await page.mouse.move(box.x - 100, box.y - 100, { steps: 4 });
    await page.mouse.up();
    b = await units(page);
    check("a handle dragged off the bed stops at its corner", b[0] === 0 && b[1] === 0
          && b[2] === a[0] + a[2] && b[3] === a[1] + a[3], JSON.stringify([a, b]));
    const mv2 = await centre(page, ".handle.move");
    await page.mouse.move(mv2.x, mv2.y);
    await page.mouse.down();
    await page.mouse.move(mv2.x + box.width, mv2.y + box.height, { steps: 4 });
    await page.mouse.up();
    a = await units(page);
    check("the area moved off the bed stays on it, its size kept", a[2] === b[2] && a[3] === b[3]
          && a[0] === 2550 - a[2] && a[1] === 3510 - a[3], JSON.stringify([b, a]));

    // Keyboard: the area moves and grows by a millimetre (12/300 inch) per key.
    await page.fill("#area-x", "20");
    await page.press("#area-x", "Tab");
    await page.fill("#area-y", "30");
    await page.fill("#area-width", "60.1");
    await page.fill("#area-height", "45.2");
    await page.press("#area-height", "Enter");
    await page.focus("#mode");
    a = await units(page);
    check("the millimetre fields set the area", JSON.stringify(a) === JSON.stringify([236, 354, 710, 534]), JSON.stringify(a));
    await page.focus("#selection");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Shift+ArrowRight");
    await page.keyboard.press("Shift+ArrowUp");
    b = await units(page);
    check("arrow keys move the area, with Shift resize it", JSON.stringify(b) === JSON.stringify([248, 366, 722, 522]),
          JSON.stringify(b));
    check("the focused area shows its focus", await page.$eval("#selection", (e) => getComputedStyle(e).outlineStyle === "solid"
                                                                              && getComputedStyle(e).outlineWidth === "3px"));
    check("the area's text follows", (await page.textContent("#area")) === "Area: 61.1 × 44.2 mm at 21, 31 mm",
          await page.textContent("#area"));
    await shot(page, "area");

    // Scan by keyboard: the settings chosen, Enter on Scan.
    await page.selectOption("#mode", "RGB24");
    await page.selectOption("#resolution", "150");
    await page.selectOption("#format", "image/png");
    await page.fill("#file-name", "Invoice 2027/01");
    const progress = [];
    await page.exposeFunction("noteProgress", (v) => progress.push(v));
    // <progress>'s value reflects its attribute: every step the page sets is seen.
    await page.$eval("#progress", (p) => new MutationObserver(() => window.noteProgress(p.value))
      .observe(p, { attributes: true, attributeFilter: ["value"] }));
    await page.focus("#scan-button");
    await page.keyboard.press("Enter");
    await scanned(page, 1);
    const job = page.jobs.at(-1);
    check("the scan sends the area chosen", ["XOffset", "YOffset", "Width", "Height"].map((n) => setting(job.settings, n)).join(",")
          === b.join(","), job.settings);
    check("the progress bar reaches the end", progress.length > 1 && progress.at(-1) === 1, JSON.stringify(progress));
    check("the result is shown", await page.$eval("#result-image", (i) => i.naturalWidth > 0));
    check("the result is in view in the bar", await inView(page, "#bar-image")
          && await page.$eval("#bar-image", (i) => i.naturalWidth > 0));
    check("the focus is back on Scan", await page.evaluate(() => document.activeElement.id === "scan-button"));
    await shot(page, "result");
    const png = await save(page, "#download", "scan.png");
    check("the file takes the name given, made safe", png.name === "Invoice 2027-01.png", png.name);
    compareWithScan(png.file, "png", job.settings);

    // Two JPEG pages, then one PDF of the pages kept.
    await page.selectOption("#format", "image/jpeg");
    await page.selectOption("#resolution", "75");
    await page.fill("#file-name", "letter.jpg");
    await page.click("#scan-button");
    await scanned(page, 2);
    await page.click("#clear-button");
    check("Whole page resets the area", JSON.stringify(await units(page)) === "[0,0,2550,3510]");
    await page.click("#scan-button");
    await scanned(page, 3);
    await until(page, () => document.body.dataset.pages === "3");
    check("every scan is kept as a page", (await page.$$("#pages li")).length === 3);
    await page.click("#pages li:first-child button"); // the PNG page goes
    await until(page, () => document.body.dataset.pages === "2");
    check("the PDF button counts the pages", (await page.textContent("#pdf-button")) === "Save 2 pages as one PDF");
    const pdf = await save(page, "#pdf-button", "letter.pdf");
    check("the PDF takes the name given, its extension the format's", pdf.name === "letter.pdf", pdf.name);
    const bytes = readFileSync(pdf.file);
    const info = pdfinfo(pdf.file);
    check("pdfinfo reads the PDF: two pages", info.status === 0 && info.pages === 2, info.out);
    const parsed = readPdf(bytes);
    check("every object is where the cross-reference table says", parsed.ok, parsed.why);
    const jpegs = await Promise.all(page.jobs.slice(-2).map((j) => j.page));
    check("the PDF holds the two scanned JPEGs byte for byte, in order", parsed.ok && parsed.images.length === 2
          && parsed.images.every((im, n) => im.closed && im.space === "DeviceRGB" && jpegs[n] && Buffer.compare(im.data, jpegs[n]) === 0),
          JSON.stringify(parsed.images?.map((i) => [i.width, i.height, i.data.length, i.closed])));
    const [w1, h1] = [181, 131]; // 722 and 522/300 inch at 75 dpi, half up
    const [w2, h2] = [Math.round(2550 * 75 / 300), Math.round(3510 * 75 / 300)];
    check("each page is its image's size at its resolution", parsed.ok
          && parsed.images[0].width === w1 && parsed.images[0].height === h1
          && parsed.images[1].width === w2 && parsed.images[1].height === h2
          && JSON.stringify(parsed.boxes) === JSON.stringify([[w1 * 72 / 75, h1 * 72 / 75], [w2 * 72 / 75, h2 * 72 / 75]]),
          JSON.stringify(parsed.boxes));

    // Escape cancels a scan in progress; the focus goes back to Scan.
    await page.selectOption("#resolution", "600");
    await page.focus("#scan-button");
    await page.keyboard.press("Enter");
    await until(page, () => document.getElementById("progress").value > 0);
    check("while scanning, Cancel has the focus", await page.evaluate(() => document.activeElement.id === "cancel-button"));
    await page.keyboard.press("Escape");
    await until(page, () => document.body.dataset.busy === "0");
    check("Escape cancels the scan", (await page.textContent("#message")) === "Scan cancelled."
          && page.deletes.includes(page.jobs.at(-1).uri), await page.textContent("#message"));
    check("... and Scan has the focus again", await page.evaluate(() => document.activeElement.id === "scan-button"));
    await page.selectOption("#resolution", "75");

    // A NextDocument answered 503 (the page not ready yet) is asked for again.
    let notReady = 0;
    await page.route("**/NextDocument", (r) => (notReady++ === 0
      ? r.fulfill({ status: 503, headers: { "Retry-After": "1" }, contentType: "text/plain", body: "not ready\n" })
      : r.continue()));
    const count = Number(await page.evaluate(() => document.body.dataset.scanned));
    await page.click("#scan-button");
    await scanned(page, count + 1);
    await page.unroute("**/NextDocument");
    check("a page not ready yet (503) is asked for again, and comes", notReady === 2
          && (await page.textContent("#message")).startsWith("Scanned "), `${notReady} ${await page.textContent("#message")}`);

    // Cancel while the job is being made: the job the server then makes is deleted.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/eSCL/ScanJobs", async (r) => {
      if (r.request().method() === "POST") await held;
      await r.continue();
    });
    await page.click("#scan-button");
    await until(page, () => document.body.dataset.busy === "1");
    await page.click("#cancel-button");
    release();
    await until(page, () => document.body.dataset.busy === "0");
    await page.unroute("**/eSCL/ScanJobs");
    check("Cancel before the job is made says so", (await page.textContent("#message")) === "Scan cancelled.");
    await waitFor(() => page.jobs.at(-1).uri && page.deletes.includes(page.jobs.at(-1).uri)).catch(() => {});
    check("... and the job made then is deleted", page.deletes.includes(page.jobs.at(-1).uri),
          JSON.stringify([page.jobs.at(-1).uri, page.deletes]));
    const idle = await esclStatus(server.url);
    check("... leaving the scanner idle", idle.state === "Idle", idle.text);

    // The server's refusals and failures as plain messages (answers made up
    // here: the scanner itself does not fail on demand).
    for (const [status, body, said] of [
      [409, "resolution 4800 is not offered", "The scanner cannot scan with these settings: resolution 4800 is not offered"],
      [400, "not a ScanSettings document", "The scanner refused the job: not a ScanSettings document"],
      [500, "", "The scanner refused the job: HTTP 500"],
    ]) {
      await page.route("**/eSCL/ScanJobs", (r) => r.request().method() === "POST"
        ? r.fulfill({ status, contentType: "text/plain", body }) : r.continue());
      await page.click("#scan-button");
      await until(page, () => document.body.dataset.busy === "0" && document.getElementById("message").classList.contains("error"));
      check(`a refusal (${status}) is said plainly`, (await page.textContent("#message")) === said,
            await page.textContent("#message"));
      await page.unroute("**/eSCL/ScanJobs");
      await page.evaluate(() => document.getElementById("message").classList.remove("error"));
    }
    await page.route("**/NextDocument", (r) => r.fulfill({ status: 404, contentType: "text/plain", body: "no further pages\n" }));
    await page.click("#scan-button");
    await until(page, () => document.body.dataset.busy === "0" && document.getElementById("message").classList.contains("error"));
    check("a job the server no longer has is said plainly", (await page.textContent("#message"))
          === "The scanner no longer has this job (it was cancelled or expired). Try again.", await page.textContent("#message"));
    await page.unroute("**/NextDocument");
    await page.evaluate(() => document.getElementById("message").classList.remove("error"));
    await page.route("**/NextDocument", (r) => r.fulfill({ status: 500, contentType: "text/plain",
                                                            body: "the scan failed: the lamp did not light\n" }));
    await page.click("#scan-button");
    await until(page, () => document.body.dataset.busy === "0" && /failed/.test(document.getElementById("message").textContent));
    check("a failed scan is said plainly", (await page.textContent("#message")) === "The scan failed: the lamp did not light",
          await page.textContent("#message"));
    await page.unroute("**/NextDocument");
    const failedJob = page.jobs.at(-1).uri;
    await waitFor(() => page.deletes.includes(failedJob));
    check("the job of a failed scan is deleted, freeing the scanner", page.deletes.includes(failedJob),
          JSON.stringify([failedJob, page.deletes]));
    check("the message is shown as an error", await page.$eval("#message", (m) => m.classList.contains("error")));
    await shot(page, "failed");

    // Dark mode follows the system's.
    await page.emulateMedia({ colorScheme: "dark" });
    const lum = (c) => { const [r, g, bl] = c.match(/\d+/g).map(Number); return (0.2126 * r + 0.7152 * g + 0.0722 * bl) / 255; };
    const colours = await page.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color,
                                               getComputedStyle(document.getElementById("bar")).backgroundColor]);
    check("dark mode: dark background, light text, dark bar", lum(colours[0]) < 0.15 && lum(colours[1]) > 0.7 && lum(colours[2]) < 0.25,
          JSON.stringify(colours));
    await shot(page, "dark");
  } catch (e) {
    check("the desktop test ran", false, e.stack);
  } finally {
    await close();
    server.stopping = true;
    server.proc.kill("SIGTERM");
  }
  await pdfOnly();
}

// A server offering PDF only: no preview (an image is needed), the scan a
// PDF to save, not a page for the page's own PDF.
async function pdfOnly() {
  const server = await startServer(["--formats", "application/pdf"]);
  const { page, close } = await launch(server.url, { viewport: { width: 1280, height: 800 } });
  try {
    check("PDF only: the format offered", JSON.stringify(await page.$$eval("#format option", (o) => o.map((e) => e.value)))
          === "[\"application/pdf\"]");
    check("PDF only: no preview, and the page says why", await page.$eval("#preview-button", (b) => b.disabled)
          && (await page.textContent("#message")) === "Scan the whole bed (a preview needs PNG or JPEG).",
          await page.textContent("#message"));
    await page.selectOption("#resolution", "75");
    await page.click("#scan-button");
    await scanned(page, 1);
    const pdf = await save(page, "#download", "pdf-only.pdf");
    const info = pdfinfo(pdf.file);
    check("PDF only: the scan is saved as the server's PDF", pdf.name === "scan.pdf" && info.status === 0 && info.pages === 1,
          pdf.name + info.out);
    check("PDF only: it is not kept as a page", (await page.$$("#pages li")).length === 0
          && await page.$eval("#pdf-button", (b) => b.disabled));
  } catch (e) {
    check("the PDF-only test ran", false, e.stack);
  } finally {
    await close();
    server.stopping = true;
    server.proc.kill("SIGTERM");
  }
}

// --- phone: touch, a server offering PNG only -----------------------------------
async function phone() {
  let server = await startServer(["--formats", "image/png"]);
  const { context, page, close } = await launch(server.url, {
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  try {
    check("only PNG is offered, as the server says",
          JSON.stringify(await page.$$eval("#format option", (o) => o.map((e) => e.value))) === "[\"image/png\"]");
    check("the bar is in view", await inView(page, "#bar") && await inView(page, "#scan-button"));
    await shot(page, "start");
    await page.tap("#preview-button");
    await until(page, () => document.body.dataset.previewed === "1" || document.getElementById("message").classList.contains("error"));
    check("the preview works with PNG only", await page.$eval("#preview", (i) => i.naturalWidth > 0),
          await page.textContent("#message"));
    check("the preview is asked for as PNG", setting(page.jobs[0].settings, "DocumentFormatExt") === "image/png");

    // A finger on the preview (not on a handle) scrolls the page and leaves the area.
    const before = await units(page);
    const bed = (await centre(page, "#bed")).box;
    // (Slanted and in small steps, so that the pointer moves before the
    // browser decides on a scroll: drawing an area there would show.)
    await touchDrag(context, page, bed.x + bed.width * 0.6, bed.y + bed.height * 0.75, -100, -250, 40);
    const scrolled = await page.evaluate(() => scrollY);
    check("a finger dragged over the preview scrolls the page", scrolled > 100, String(scrolled));
    check("... and leaves the area as it was", JSON.stringify(await units(page)) === JSON.stringify(before));
    await page.evaluate(() => scrollTo(0, 0));
    await settled(page);

    // The handles take the finger: the area changes and the page stays.
    const scrolls = [];
    const se = await centre(page, ".handle[data-edge='se']");
    await touchDrag(context, page, se.x, se.y, -bed.width * 0.4, -bed.height * 0.5);
    scrolls.push(await page.evaluate(() => scrollY));
    const nw = await centre(page, ".handle[data-edge='nw']");
    await touchDrag(context, page, nw.x, nw.y, bed.width * 0.1, bed.height * 0.1);
    scrolls.push(await page.evaluate(() => scrollY));
    const a = await units(page);
    const near = (v, want) => Math.abs(v - want) <= 20;
    check("the handles choose the area by touch", near(a[0], 255) && near(a[1], 351) && near(a[2], 2550 * 0.5)
          && near(a[3], 3510 * 0.4), JSON.stringify(a));
    check("dragging a handle does not scroll the page", scrolls.every((y) => y === 0), JSON.stringify(scrolls));
    const mv = await centre(page, ".handle.move");
    await touchDrag(context, page, mv.x, mv.y, bed.width * 0.2, bed.height * 0.1);
    const b = await units(page);
    check("the move handle moves the area by touch", b[2] === a[2] && b[3] === a[3] && near(b[0], a[0] + 510)
          && near(b[1], a[1] + 351), JSON.stringify([a, b]));
    await shot(page, "area");

    // Scan by touch, at the bottom of the page: the bar keeps the progress and the result in view.
    await page.selectOption("#resolution", "150");
    await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
    await settled(page);
    check("the page is scrolled to its end, away from the bed", !(await inView(page, "#bed")));
    await page.tap("#scan-button");
    await until(page, () => document.body.dataset.busy === "1");
    check("while scanning, the progress and Cancel are in view",
          await inView(page, "#progress") && await inView(page, "#cancel-button"));
    await scanned(page, 1);
    check("the result is in view when the scan ends", await inView(page, "#bar-image")
          && await page.$eval("#bar-image", (i) => i.naturalWidth > 0));
    await shot(page, "result");
    const job = page.jobs.at(-1);
    check("the scan is asked for as PNG", setting(job.settings, "DocumentFormatExt") === "image/png");
    const png = await save(page, "#bar-result", "scan.png");
    check("the file is named scan.png", png.name === "scan.png", png.name);
    compareWithScan(png.file, "touch", job.settings);
    // With PNG only, the PDF's page is a JPEG drawn from the PNG: its size,
    // and its pixels within JPEG's loss.
    await until(page, () => document.body.dataset.pages === "1");
    const pdf = await save(page, "#pdf-button", "scan.pdf");
    check("the PDF is named scan.pdf", pdf.name === "scan.pdf", pdf.name);
    const info = pdfinfo(pdf.file);
    check("pdfinfo reads the PDF: one page", info.status === 0 && info.pages === 1, info.out);
    const parsed = readPdf(readFileSync(pdf.file));
    const jpeg = path.join(work, `${which}-page1.jpg`);
    if (check("the PDF's page is one JPEG image", parsed.ok && parsed.images.length === 1 && parsed.images[0].closed, parsed.why)) {
      writeFileSync(jpeg, parsed.images[0].data);
      const dpi = Number(setting(job.settings, "XResolution"));
      const cmp = spawnSync(python, ["-c", `
import sys
from PIL import Image, ImageChops, ImageStat
a, b = Image.open(sys.argv[1]).convert("RGB"), Image.open(sys.argv[2]).convert("RGB")
mean = sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 3 if a.size == b.size else 255
print(a.size, b.size, mean)
sys.exit(0 if a.size == b.size and mean < 4 else 1)`, jpeg, png.file], { encoding: "utf8" });
      check("... the scanned page's size, its pixels within JPEG's loss", cmp.status === 0, cmp.stdout + cmp.stderr);
      const [w, h] = [parsed.images[0].width, parsed.images[0].height];
      check("... on a page of that size at the scan's resolution", JSON.stringify(parsed.boxes)
            === JSON.stringify([[Number((w * 72 / dpi).toFixed(3)), Number((h * 72 / dpi).toFixed(3))]]), JSON.stringify(parsed.boxes));
    }

    // Cancel: the page deletes the job, the scanner stops and is free again.
    await page.tap("#clear-button");
    await page.selectOption("#resolution", "600");
    await page.tap("#scan-button");
    await until(page, () => document.getElementById("progress").value > 0);
    await shot(page, "scanning");
    await page.tap("#cancel-button");
    await until(page, () => document.body.dataset.busy === "0");
    const cancelled = page.jobs.at(-1).uri;
    check("Cancel says so", (await page.textContent("#message")) === "Scan cancelled.", await page.textContent("#message"));
    check("Cancel deletes the job", page.deletes.includes(cancelled), JSON.stringify([cancelled, page.deletes]));
    let status;
    await waitFor(async () => (status = await esclStatus(server.url)).state === "Idle").catch(() => {});
    check("the scanner is idle after Cancel", status.state === "Idle", status.text);
    check("the job is listed as cancelled", new RegExp(`${cancelled}</pwg:JobUri>.*?<pwg:JobState>Canceled<`, "s").test(status.text),
          status.text);

    // Another client deletes the page's job mid-scan: the page says the scan stopped.
    await page.tap("#scan-button");
    await until(page, () => document.getElementById("progress").value > 0);
    const taken = await fetch(new URL(page.jobs.at(-1).uri, server.url), { method: "DELETE" });
    check("another client deletes the job", taken.status === 200, String(taken.status));
    await until(page, () => document.body.dataset.busy === "0");
    check("a scan stopped at the server is said plainly", (await page.textContent("#message"))
          === "The scan stopped before the page was complete: it failed or was cancelled at the server. Try again.",
          await page.textContent("#message"));

    // Busy: another client holds the scanner; the page waits, and Cancel ends the wait.
    const xml = page.jobs[0].settings;
    const other = await fetch(new URL("eSCL/ScanJobs", server.url), { method: "POST", headers: { "Content-Type": "text/xml" }, body: xml });
    check("another client takes the scanner", other.status === 201, String(other.status));
    await page.tap("#scan-button");
    await until(page, () => document.body.dataset.waiting === "1");
    check("busy is said plainly", /^The scanner is busy with another job\. Waiting for it to finish/.test(await page.textContent("#message")),
          await page.textContent("#message"));
    await shot(page, "busy");
    const deletesBefore = page.deletes.length;
    await page.tap("#cancel-button");
    await until(page, () => document.body.dataset.busy === "0");
    check("Cancel ends the wait", (await page.textContent("#message")) === "Scan cancelled.");
    check("... deleting nothing (the page had no job)", page.deletes.length === deletesBefore);
    const freed = await fetch(new URL(other.headers.get("location"), server.url), { method: "DELETE" });
    check("the other client's job is deleted", freed.status === 200, String(freed.status));

    // The page left mid-scan (reloaded here) deletes its job.
    await page.tap("#scan-button");
    await until(page, () => document.getElementById("progress").value > 0);
    const left = page.jobs.at(-1).uri;
    await page.reload();
    await page.waitForSelector("body[data-ready='1']");
    // (The request is sent as the page goes, so only the server's log shows it.)
    const deleted = () => server.log.some((l) => l.endsWith(`job ${left.split("/").pop()}: cancelled by the client`));
    await waitFor(deleted).catch(() => {});
    check("a page left mid-scan deletes its job", deleted(), left);
    await waitFor(async () => (status = await esclStatus(server.url)).state === "Idle").catch(() => {});
    check("... and the scanner is idle", status.state === "Idle", status.text);
    await page.selectOption("#resolution", "600");

    // The server stops in the middle of a scan.
    await page.tap("#scan-button");
    await until(page, () => document.getElementById("progress").value > 0);
    server.stopping = true;
    server.proc.kill("SIGKILL");
    await until(page, () => document.body.dataset.busy === "0");
    check("a stopped server is said plainly", (await page.textContent("#message")).startsWith("The scanner's server has stopped"),
          await page.textContent("#message"));
    check("... in view", await inView(page, "#message"));
    await shot(page, "stopped");
  } catch (e) {
    check("the phone test ran", false, e.stack);
  } finally {
    await close();
    server.stopping = true;
    server.proc.kill("SIGTERM");
  }
}

const cases = { desktop, phone };
if (!cases[which]) die(`no such case: ${which}`);
// A page that stops answering (a script in a loop) stops the browser's own
// waits too: the whole case is bounded here, well above its usual 15 s.
setTimeout(() => die("the case took more than 4 minutes"), 240000).unref();
await cases[which]();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
