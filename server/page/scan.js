// The scan page: it speaks eSCL to the server like any network client
// (ScannerCapabilities, POST ScanJobs, NextDocument, DELETE of the job), plus
// /status.json for the lines scanned so far. Everything it offers comes from
// the capabilities document: modes, resolutions, formats and the bed's size.
"use strict";

const SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG_NS = "http://www.pwg.org/schemas/2010/12/sm";
const $ = (id) => document.getElementById(id);

const FORMATS = {
  "image/jpeg": { name: "JPEG", ext: "jpg" },
  "image/png": { name: "PNG", ext: "png" },
  "application/pdf": { name: "PDF", ext: "pdf" },
};
const MODES = { RGB24: "Colour", Grayscale8: "Grey", BlackAndWhite1: "Black and white" };
const BUSY_WAIT_LIMIT_S = 300; // how long a scan waits for another client's job

const state = {
  caps: null,   // { model, maxWidth, maxHeight, minWidth, minHeight, modes, resolutions, formats }
  area: null,   // { x, y, width, height } in 1/300 inch (the whole bed when nothing is chosen)
  run: null,    // the scan or preview in progress: { controller, job, cancelled }
  result: null, // { url, name }
  pages: [],    // [{ jpeg: Uint8Array, dpi, url }] for the PDF
};

class ScanError extends Error {}

function texts(parent, ns, name) {
  return Array.from(parent.getElementsByTagNameNS(ns, name), (e) => e.textContent.trim());
}

function unique(list) {
  return [...new Set(list)];
}

async function loadCapabilities() {
  const response = await fetch("/eSCL/ScannerCapabilities");
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const doc = new DOMParser().parseFromString(await response.text(), "application/xml");
  const number = (name) => Number(texts(doc, SCAN_NS, name)[0]);
  // A client prefers DocumentFormatExt; the plain DocumentFormat list is the
  // same set on this server, and the fallback for one that sends only it.
  let formats = texts(doc, SCAN_NS, "DocumentFormatExt");
  if (formats.length === 0) formats = texts(doc, PWG_NS, "DocumentFormat");
  const caps = {
    model: texts(doc, PWG_NS, "MakeAndModel")[0] || "Scanner",
    maxWidth: number("MaxWidth"),
    maxHeight: number("MaxHeight"),
    minWidth: Math.max(1, number("MinWidth") || 1),
    minHeight: Math.max(1, number("MinHeight") || 1),
    modes: unique(texts(doc, SCAN_NS, "ColorMode")),
    resolutions: unique(Array.from(doc.getElementsByTagNameNS(SCAN_NS, "DiscreteResolution"),
                                   (e) => Number(texts(e, SCAN_NS, "XResolution")[0]))).sort((a, b) => a - b),
    formats: unique(formats).filter((f) => f in FORMATS),
  };
  if (!(caps.maxWidth > 0 && caps.maxHeight > 0) || !caps.modes.length || !caps.resolutions.length
      || !caps.formats.length) {
    throw new Error("the capabilities document lacks the bed, modes, resolutions or formats");
  }
  state.caps = caps;
  $("model").textContent = caps.model;
  document.title = caps.model;
  $("bed").style.aspectRatio = `${caps.maxWidth} / ${caps.maxHeight}`;
  $("bed").style.setProperty("--ratio", String(caps.maxWidth / caps.maxHeight));
  for (const mode of [...caps.modes].reverse()) $("mode").add(new Option(MODES[mode] || mode, mode));
  const usual = caps.resolutions.includes(300) ? 300 : caps.resolutions[0];
  for (const dpi of caps.resolutions) $("resolution").add(new Option(`${dpi} dpi`, String(dpi), dpi === usual, dpi === usual));
  for (const f of caps.formats) $("format").add(new Option(FORMATS[f].name, f));
  if (caps.formats.includes("image/png")) $("format").value = "image/png";
  showArea();
}

// The format a preview is fetched in: one an <img> shows, as offered.
function previewFormat() {
  return ["image/jpeg", "image/png"].find((f) => state.caps.formats.includes(f)) || null;
}

function wholeBed() {
  return { x: 0, y: 0, width: state.caps.maxWidth, height: state.caps.maxHeight };
}

function settingsXml({ mode, resolution, format, area }) {
  const region = area || wholeBed();
  return `<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="${SCAN_NS}" xmlns:pwg="${PWG_NS}">
  <pwg:Version>2.63</pwg:Version>
  <pwg:ScanRegions><pwg:ScanRegion>
    <pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>
    <pwg:XOffset>${region.x}</pwg:XOffset><pwg:YOffset>${region.y}</pwg:YOffset>
    <pwg:Width>${region.width}</pwg:Width><pwg:Height>${region.height}</pwg:Height>
  </pwg:ScanRegion></pwg:ScanRegions>
  <pwg:InputSource>Platen</pwg:InputSource>
  <scan:ColorMode>${mode}</scan:ColorMode>
  <pwg:DocumentFormat>${format}</pwg:DocumentFormat>
  <scan:DocumentFormatExt>${format}</scan:DocumentFormatExt>
  <scan:XResolution>${resolution}</scan:XResolution>
  <scan:YResolution>${resolution}</scan:YResolution>
</scan:ScanSettings>`;
}

// A wait that Cancel ends at once.
function sleep(ms, signal) {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(signal.reason);
      return;
    }
    const timer = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => { clearTimeout(timer); reject(signal.reason); }, { once: true });
  });
}

// The server's own words for a refusal, kept short.
async function serverText(response) {
  let text = "";
  try { text = (await response.text()).trim(); } catch (e) { /* no body */ }
  if (text.length > 200) text = `${text.slice(0, 200)}…`;
  return text || `HTTP ${response.status}`;
}

// fetch, with a network failure told apart from a refusal: when the server
// does not answer at all, the message says so plainly.
async function request(url, options) {
  try {
    return await fetch(url, options);
  } catch (e) {
    if (options?.signal?.aborted) throw e;
    throw await lostConnection();
  }
}

async function lostConnection() {
  try {
    const r = await fetch("/eSCL/ScannerStatus", { cache: "no-store" });
    if (r.ok) return new ScanError("The connection to the scanner broke off during the scan. Try again.");
  } catch (e) { /* the server is gone */ }
  return new ScanError("The scanner's server has stopped: it does not answer any more. "
                       + "Start orvand-serve again, then reload this page.");
}

// The wait a 503 asks for, in seconds: 1 to 10.
function retryAfter(response) {
  return Math.min(Math.max(Number(response.headers.get("Retry-After")) || 1, 1), 10);
}

// POST ScanJobs, waiting while another client's job holds the scanner (or
// until Cancel).
async function createJob(settings, run) {
  const started = Date.now();
  for (;;) {
    const response = await request("/eSCL/ScanJobs", {
      // Not aborted by Cancel: a job the server made must be known to be deleted.
      method: "POST", headers: { "Content-Type": "text/xml" }, body: settingsXml(settings),
    });
    if (response.status === 201) {
      return new URL(response.headers.get("Location"), location.href).pathname;
    }
    if (response.status !== 503) {
      const why = await serverText(response);
      throw new ScanError(response.status === 409 ? `The scanner cannot scan with these settings: ${why}`
                                                  : `The scanner refused the job: ${why}`);
    }
    const waited = Math.round((Date.now() - started) / 1000);
    if (waited >= BUSY_WAIT_LIMIT_S) {
      throw new ScanError("The scanner stayed busy with another job for five minutes. Try again later.");
    }
    say(`The scanner is busy with another job. Waiting for it to finish (${waited} s); Cancel stops waiting.`);
    document.body.dataset.waiting = "1";
    await sleep(1000 * retryAfter(response), run.controller.signal);
  }
}

// NextDocument, read as it arrives; the bar follows the lines scanned.
async function fetchDocument(job, run, onProgress) {
  let response;
  // 503: the page is not ready yet; asked for again after Retry-After.
  for (const started = Date.now(); ;) {
    response = await request(`${job}/NextDocument`, { signal: run.controller.signal });
    if (response.status !== 503) break;
    if (Date.now() - started >= BUSY_WAIT_LIMIT_S * 1000) {
      throw new ScanError("The scanner did not get the page ready within five minutes. Try again later.");
    }
    say("Waiting for the scanner to get the page ready…");
    await sleep(1000 * retryAfter(response), run.controller.signal);
  }
  if (response.status === 404) {
    throw new ScanError("The scanner no longer has this job (it was cancelled or expired). Try again.");
  }
  if (!response.ok) {
    const why = (await serverText(response)).replace(/^the scan failed:\s*/i, "");
    throw new ScanError(`The scan failed: ${why}`);
  }
  // The lines scanned so far, asked for every 200 ms until the page is in.
  let done = false;
  let asking = false;
  const poll = setInterval(async () => {
    if (asking) return;
    asking = true;
    try {
      const s = await (await fetch("/status.json", { signal: run.controller.signal })).json();
      if (!done && s.lines > 0 && job.endsWith(`/${s.job}`)) onProgress(Math.min(s.linesDone / s.lines, 1));
    } catch (e) { /* the next poll tries again */ }
    asking = false;
  }, 200);
  const parts = [];
  try {
    const reader = response.body.getReader();
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) break;
      parts.push(value);
    }
  } catch (e) {
    if (run.controller.signal.aborted) throw e;
    // The page broke off: a scan the server failed, or a server gone.
    const lost = await lostConnection();
    throw lost.message.startsWith("The connection")
      ? new ScanError("The scan stopped before the page was complete: it failed or was cancelled at the server. Try again.")
      : lost;
  } finally {
    done = true;
    clearInterval(poll);
  }
  onProgress(1);
  return new Blob(parts, { type: response.headers.get("Content-Type") || "application/octet-stream" });
}

function say(text, error = false) {
  $("message").textContent = text;
  $("message").classList.toggle("error", error);
}

function setBusy(run) {
  state.run = run;
  const busy = run !== null;
  const hadFocus = [$("scan-button"), $("preview-button")].includes(document.activeElement);
  $("preview-button").disabled = busy || !previewFormat();
  $("scan-button").disabled = busy;
  $("cancel-button").hidden = !busy;
  document.body.dataset.busy = busy ? "1" : "0";
  delete document.body.dataset.waiting;
  if (busy) {
    $("cancel-button").disabled = false;
    // Cancel takes the focus the scan button had, so Enter or Space on it works.
    if (hadFocus) $("cancel-button").focus();
  } else if (document.activeElement === $("cancel-button") || document.activeElement === document.body) {
    $("scan-button").focus();
  }
}

// Runs one job (preview or scan) with Cancel wired to it; answers the page's
// blob, or null when cancelled.
async function runJob(settings, onProgress) {
  const run = { controller: new AbortController(), job: null, cancelled: false };
  setBusy(run);
  try {
    run.job = await createJob(settings, run);
    if (run.cancelled) {
      // Cancel came while the job was being made.
      await fetch(run.job, { method: "DELETE" }).catch(() => {});
      return null;
    }
    return await fetchDocument(run.job, run, onProgress);
  } catch (e) {
    // A job left behind would hold the scanner from everyone until it expires.
    if (run.job && !run.cancelled) fetch(run.job, { method: "DELETE" }).catch(() => {});
    if (run.cancelled) return null;
    throw e;
  } finally {
    setBusy(null);
  }
}

async function cancel() {
  const run = state.run;
  if (!run || run.cancelled) return;
  run.cancelled = true;
  $("cancel-button").disabled = true;
  say("Cancelling…");
  // The server is told first, so that the scanner stops even where closing
  // the connection alone would not stop it.
  if (run.job) {
    try {
      await fetch(run.job, { method: "DELETE" });
    } catch (e) { /* the abort below ends the transfer anyway */ }
  }
  run.controller.abort(new DOMException("cancelled", "AbortError"));
}

function failed(what, e) {
  if (e instanceof ScanError) say(e.message, true);
  else say(`${what} failed: ${e.message}`, true);
}

async function preview() {
  const format = previewFormat();
  if (!format) return;
  say("Previewing the whole bed…");
  try {
    const low = state.caps.resolutions[0];
    const mode = ["RGB24", "Grayscale8"].find((m) => state.caps.modes.includes(m)) || state.caps.modes[0];
    const blob = await runJob({ mode, resolution: low, format, area: null }, () => {});
    if (!blob) {
      say("Preview cancelled.");
      return;
    }
    const img = $("preview");
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    $("bed-hint").hidden = true;
    say("Drag the handles to choose the area, then Scan.");
    document.body.dataset.previewed = String(Number(document.body.dataset.previewed || 0) + 1);
  } catch (e) {
    failed("The preview", e);
  }
}

// The name to save as: the user's, without characters file systems refuse,
// and with the format's extension.
function fileName(format) {
  const ext = FORMATS[format].ext;
  let base = $("file-name").value.trim().replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, "-");
  base = base.replace(/\.(png|jpe?g|pdf)$/i, "").replace(/^\.+/, "");
  return `${base || "scan"}.${ext}`;
}

async function scan() {
  const format = $("format").value;
  const dpi = Number($("resolution").value);
  $("progress").value = 0;
  say("Scanning…");
  try {
    const settings = { mode: $("mode").value, resolution: dpi, format, area: state.area };
    const blob = await runJob(settings, (f) => {
      $("progress").value = f;
      say(`Scanning… ${Math.round(f * 100)} %`);
    });
    if (!blob) {
      $("progress").value = 0;
      say("Scan cancelled.");
      return;
    }
    showResult(blob, format, dpi);
    document.body.dataset.scanned = String(Number(document.body.dataset.scanned || 0) + 1);
  } catch (e) {
    $("progress").value = 0;
    failed("The scan", e);
  }
}

function showResult(blob, format, dpi) {
  if (state.result) URL.revokeObjectURL(state.result.url);
  const name = fileName(format);
  const url = URL.createObjectURL(blob);
  state.result = { url, name };
  for (const link of [$("download"), $("bar-result")]) {
    link.href = url;
    link.download = name;
  }
  $("download").textContent = `Save ${name}`;
  $("bar-name").textContent = `Save ${name}`;
  const image = format !== "application/pdf";
  $("result-image").hidden = !image;
  $("bar-image").hidden = !image;
  if (image) {
    $("result-image").src = url;
    $("bar-image").src = url;
  }
  $("result").hidden = false;
  $("no-result").hidden = true;
  $("bar-result").hidden = false;
  say(`Scanned ${name}: ${Math.round(blob.size / 1024)} KiB.`);
  if (image) addPage(blob, format, dpi).catch((e) => say(`${name} could not be kept as a page for the PDF: ${e.message}`, true));
}

// --- Pages for one PDF --------------------------------------------------------

async function addPage(blob, format, dpi) {
  let jpeg = blob;
  if (format !== "image/jpeg") {
    // A PNG page goes into the PDF as a high-quality JPEG drawn from it.
    const bitmap = await createImageBitmap(blob);
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext("2d").drawImage(bitmap, 0, 0);
    bitmap.close();
    jpeg = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.92));
  }
  const page = { jpeg: new Uint8Array(await jpeg.arrayBuffer()), dpi, url: URL.createObjectURL(jpeg) };
  state.pages.push(page);
  showPages();
}

function showPages() {
  const list = $("pages");
  list.replaceChildren();
  state.pages.forEach((page, n) => {
    const item = document.createElement("li");
    const img = document.createElement("img");
    img.src = page.url;
    img.alt = `Page ${n + 1}`;
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = `Remove page ${n + 1}`;
    remove.addEventListener("click", () => {
      URL.revokeObjectURL(page.url);
      state.pages.splice(state.pages.indexOf(page), 1);
      showPages();
      $("pdf-button").focus();
    });
    item.append(img, remove);
    list.append(item);
  });
  const count = state.pages.length;
  $("pdf-button").disabled = count === 0;
  $("pages-clear").disabled = count === 0;
  $("pdf-button").textContent = count ? `Save ${count} page${count > 1 ? "s" : ""} as one PDF` : "Save as one PDF";
  document.body.dataset.pages = String(count);
}

function savePdf() {
  if (!state.pages.length) return;
  const url = URL.createObjectURL(makePdf(state.pages));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName("application/pdf");
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  say(`Saved ${state.pages.length} page${state.pages.length > 1 ? "s" : ""} as ${link.download}.`);
}

function clearPages() {
  for (const page of state.pages) URL.revokeObjectURL(page.url);
  state.pages = [];
  showPages();
}

// --- The area ---------------------------------------------------------------------
// The selection is drawn from state.area; the handles drag its corners and
// edges (or the whole of it), by mouse, pen or touch; with a mouse or pen a
// drag over the bed draws a new one. A finger anywhere but on a handle
// scrolls the page.

function currentArea() {
  return state.area || wholeBed();
}

// Keeps an area on the bed and at least the scanner's minimum size.
function clampArea(a) {
  const { maxWidth, maxHeight, minWidth, minHeight } = state.caps;
  const width = Math.min(Math.max(Math.round(a.width), minWidth), maxWidth);
  const height = Math.min(Math.max(Math.round(a.height), minHeight), maxHeight);
  return {
    x: Math.min(Math.max(Math.round(a.x), 0), maxWidth - width),
    y: Math.min(Math.max(Math.round(a.y), 0), maxHeight - height),
    width, height,
  };
}

function setArea(a) {
  const area = clampArea(a);
  const whole = area.x === 0 && area.y === 0 && area.width === state.caps.maxWidth
                && area.height === state.caps.maxHeight;
  state.area = whole ? null : area;
  showArea();
}

const mm = (units) => Number((units * 25.4 / 300).toFixed(1));
const units = (millimetres) => Math.round(millimetres * 300 / 25.4);

function showArea() {
  const a = currentArea();
  const { maxWidth, maxHeight } = state.caps;
  Object.assign($("selection").style, {
    left: `${(a.x / maxWidth) * 100}%`, top: `${(a.y / maxHeight) * 100}%`,
    width: `${(a.width / maxWidth) * 100}%`, height: `${(a.height / maxHeight) * 100}%`,
  });
  $("area").textContent = state.area
    ? `Area: ${mm(a.width)} × ${mm(a.height)} mm at ${mm(a.x)}, ${mm(a.y)} mm`
    : `Area: whole page (${mm(a.width)} × ${mm(a.height)} mm)`;
  $("area").dataset.units = `${a.x},${a.y},${a.width},${a.height}`;
  $("clear-button").disabled = state.area === null;
  const fields = { "area-x": a.x, "area-y": a.y, "area-width": a.width, "area-height": a.height };
  for (const [id, value] of Object.entries(fields)) $(id).value = mm(value);
  $("area-x").max = mm(maxWidth);
  $("area-y").max = mm(maxHeight);
  $("area-width").max = mm(maxWidth);
  $("area-height").max = mm(maxHeight);
}

function setUpArea() {
  const bed = $("bed");
  let drag = null; // { edge, start: {x, y} in units, area at the start, pointerId }

  const toUnits = (event) => {
    const r = bed.getBoundingClientRect();
    const { maxWidth, maxHeight } = state.caps;
    return {
      x: Math.min(Math.max((event.clientX - r.left) / r.width, 0), 1) * maxWidth,
      y: Math.min(Math.max((event.clientY - r.top) / r.height, 0), 1) * maxHeight,
    };
  };

  // The area a drag of `edge` gives when the pointer is at p.
  const dragged = (d, p) => {
    const a = d.area;
    const dx = p.x - d.start.x, dy = p.y - d.start.y;
    if (d.edge === "move") return { ...a, x: a.x + dx, y: a.y + dy };
    if (d.edge === "draw") {
      return { x: Math.min(d.start.x, p.x), y: Math.min(d.start.y, p.y),
               width: Math.abs(p.x - d.start.x), height: Math.abs(p.y - d.start.y) };
    }
    let left = a.x, top = a.y, right = a.x + a.width, bottom = a.y + a.height;
    if (d.edge.includes("w")) left = Math.min(left + dx, right - state.caps.minWidth);
    if (d.edge.includes("e")) right = Math.max(right + dx, left + state.caps.minWidth);
    if (d.edge.includes("n")) top = Math.min(top + dy, bottom - state.caps.minHeight);
    if (d.edge.includes("s")) bottom = Math.max(bottom + dy, top + state.caps.minHeight);
    left = Math.max(left, 0);
    top = Math.max(top, 0);
    right = Math.min(right, state.caps.maxWidth);
    bottom = Math.min(bottom, state.caps.maxHeight);
    return { x: left, y: top, width: right - left, height: bottom - top };
  };

  const begin = (event, edge) => {
    if (!state.caps || event.button !== 0) return;
    event.preventDefault();
    drag = { edge, start: toUnits(event), area: currentArea(), pointerId: event.pointerId };
    bed.setPointerCapture(event.pointerId);
    $("selection").focus({ preventScroll: true });
  };

  for (const handle of document.querySelectorAll(".handle")) {
    handle.addEventListener("pointerdown", (event) => {
      event.stopPropagation();
      begin(event, handle.dataset.edge);
    });
  }
  bed.addEventListener("pointerdown", (event) => {
    // A finger on the preview scrolls: only a mouse or pen draws here.
    if (event.pointerType === "touch") return;
    begin(event, "draw");
  });
  bed.addEventListener("pointermove", (event) => {
    if (!drag || event.pointerId !== drag.pointerId) return;
    const a = dragged(drag, toUnits(event));
    if (drag.edge === "draw" && (a.width < 30 || a.height < 30)) return; // a click, not yet a drag
    setArea(a);
  });
  const end = (event) => {
    if (!drag || event.pointerId !== drag.pointerId) return;
    drag = null;
  };
  bed.addEventListener("pointerup", end);
  bed.addEventListener("pointercancel", end);

  // Arrow keys move the area by a millimetre (Page keys or Ctrl: ten);
  // with Shift they move its right or bottom edge instead.
  $("selection").addEventListener("keydown", (event) => {
    const step = units(event.ctrlKey || event.altKey ? 10 : 1);
    const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[event.key];
    if (!d) return;
    event.preventDefault();
    const a = currentArea();
    if (event.shiftKey) {
      const width = Math.min(a.width + d[0], state.caps.maxWidth - a.x);
      const height = Math.min(a.height + d[1], state.caps.maxHeight - a.y);
      setArea({ ...a, width, height });
    } else {
      setArea({ ...a, x: a.x + d[0], y: a.y + d[1] });
    }
  });

  const fields = { "area-x": "x", "area-y": "y", "area-width": "width", "area-height": "height" };
  for (const [id, key] of Object.entries(fields)) {
    $(id).addEventListener("change", () => {
      const value = Number($(id).value);
      if (!Number.isFinite(value)) return;
      setArea({ ...currentArea(), [key]: units(value) });
    });
  }
}

// A page closed or left mid-scan deletes its job, so that the scanner does
// not go on with a page nobody will collect.
window.addEventListener("pagehide", () => {
  if (state.run?.job && !state.run.cancelled) fetch(state.run.job, { method: "DELETE", keepalive: true }).catch(() => {});
});

window.addEventListener("DOMContentLoaded", async () => {
  setUpArea();
  $("preview-button").addEventListener("click", preview);
  $("scan-button").addEventListener("click", scan);
  $("cancel-button").addEventListener("click", cancel);
  $("clear-button").addEventListener("click", () => setArea(wholeBed()));
  $("pdf-button").addEventListener("click", savePdf);
  $("pages-clear").addEventListener("click", clearPages);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && state.run) cancel();
  });
  try {
    await loadCapabilities();
    $("scan-button").disabled = false;
    $("preview-button").disabled = !previewFormat();
    say(previewFormat() ? "Preview the page, or scan the whole bed." : "Scan the whole bed (a preview needs PNG or JPEG).");
    document.body.dataset.ready = "1";
  } catch (e) {
    say(e instanceof TypeError
      ? "The scanner's server does not answer. Start orvand-serve, then reload this page."
      : `The scanner's capabilities could not be read: ${e.message}`, true);
  }
});
