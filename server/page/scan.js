// The scan page: it speaks eSCL to the server like any network client
// (ScannerCapabilities, POST ScanJobs, NextDocument), plus /status.json for the
// lines scanned so far.
"use strict";

const SCAN_NS = "http://schemas.hp.com/imaging/escl/2011/05/03";
const PWG_NS = "http://www.pwg.org/schemas/2010/12/sm";
const $ = (id) => document.getElementById(id);

const state = {
  caps: null,        // { maxWidth, maxHeight, modes, resolutions }
  area: null,        // { x, y, width, height } in 1/300 inch, or null for the whole page
  busy: false,
  resultUrl: null,
};

function texts(parent, ns, name) {
  return Array.from(parent.getElementsByTagNameNS(ns, name), (e) => e.textContent.trim());
}

async function loadCapabilities() {
  const response = await fetch("/eSCL/ScannerCapabilities");
  if (!response.ok) throw new Error(`capabilities: HTTP ${response.status}`);
  const doc = new DOMParser().parseFromString(await response.text(), "application/xml");
  const caps = {
    model: texts(doc, PWG_NS, "MakeAndModel")[0] || "Scanner",
    maxWidth: Number(texts(doc, SCAN_NS, "MaxWidth")[0]),
    maxHeight: Number(texts(doc, SCAN_NS, "MaxHeight")[0]),
    modes: texts(doc, SCAN_NS, "ColorMode"),
    resolutions: Array.from(doc.getElementsByTagNameNS(SCAN_NS, "DiscreteResolution"),
                            (e) => Number(texts(e, SCAN_NS, "XResolution")[0])),
  };
  state.caps = caps;
  $("model").textContent = caps.model;
  document.title = caps.model;
  $("bed").style.aspectRatio = `${caps.maxWidth} / ${caps.maxHeight}`;
  const names = { RGB24: "Colour", Grayscale8: "Grey", BlackAndWhite1: "Black and white" };
  for (const mode of [...caps.modes].reverse()) {
    $("mode").add(new Option(names[mode] || mode, mode));
  }
  for (const dpi of caps.resolutions) {
    $("resolution").add(new Option(`${dpi} dpi`, String(dpi), dpi === 300, dpi === 300));
  }
}

function settingsXml({ mode, resolution, format, area }) {
  const region = area || { x: 0, y: 0, width: state.caps.maxWidth, height: state.caps.maxHeight };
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// POST ScanJobs, waiting while another client's job holds the scanner.
async function createJob(settings) {
  for (let attempt = 0; attempt < 120; attempt++) {
    const response = await fetch("/eSCL/ScanJobs", {
      method: "POST", headers: { "Content-Type": "text/xml" }, body: settingsXml(settings),
    });
    if (response.status === 201) {
      return new URL(response.headers.get("Location"), location.href).pathname;
    }
    if (response.status !== 503) {
      throw new Error((await response.text()).trim() || `HTTP ${response.status}`);
    }
    say("The scanner is busy with another job; waiting…");
    await sleep(1000 * Number(response.headers.get("Retry-After") || 1));
  }
  throw new Error("the scanner stayed busy");
}

// NextDocument, read as it arrives; the bar follows the lines scanned.
async function fetchDocument(job, onProgress) {
  const response = await fetch(`${job}/NextDocument`);
  if (!response.ok) throw new Error((await response.text()).trim() || `HTTP ${response.status}`);
  let done = false;
  const poll = (async () => {
    while (!done) {
      try {
        const s = await (await fetch("/status.json")).json();
        if (s.lines > 0 && job.endsWith(s.job)) onProgress(s.linesDone / s.lines);
      } catch (e) { /* the next poll tries again */ }
      await sleep(200);
    }
  })();
  const reader = response.body.getReader();
  const parts = [];
  try {
    for (;;) {
      const { value, done: end } = await reader.read();
      if (end) break;
      parts.push(value);
    }
  } finally {
    done = true;
    await poll;
  }
  onProgress(1);
  return new Blob(parts, { type: response.headers.get("Content-Type") });
}

function say(text) {
  $("message").textContent = text;
}

function setBusy(busy) {
  state.busy = busy;
  for (const id of ["preview-button", "scan-button"]) $(id).disabled = busy;
}

async function preview() {
  setBusy(true);
  say("Previewing…");
  try {
    const low = Math.min(...state.caps.resolutions);
    const mode = state.caps.modes.includes("RGB24") ? "RGB24" : "Grayscale8";
    const job = await createJob({ mode, resolution: low, format: "image/jpeg", area: null });
    const blob = await fetchDocument(job, () => {});
    const img = $("preview");
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    $("bed-hint").hidden = true;
    say("Drag over the preview to choose an area.");
  } catch (e) {
    say(`Preview failed: ${e.message}`);
  } finally {
    setBusy(false);
  }
}

async function scan() {
  setBusy(true);
  $("progress").value = 0;
  say("Scanning…");
  const format = $("format").value;
  try {
    const settings = { mode: $("mode").value, resolution: Number($("resolution").value), format, area: state.area };
    const job = await createJob(settings);
    const blob = await fetchDocument(job, (f) => { $("progress").value = f; });
    if (state.resultUrl) URL.revokeObjectURL(state.resultUrl);
    state.resultUrl = URL.createObjectURL(blob);
    const ext = { "image/png": "png", "image/jpeg": "jpg", "application/pdf": "pdf" }[format];
    $("download").href = state.resultUrl;
    $("download").download = `scan.${ext}`;
    $("result-image").hidden = format === "application/pdf";
    if (format !== "application/pdf") $("result-image").src = state.resultUrl;
    $("result").hidden = false;
    say(`Scanned: ${Math.round(blob.size / 1024)} KiB.`);
    document.body.dataset.scanned = String(Number(document.body.dataset.scanned || 0) + 1);
  } catch (e) {
    say(`Scan failed: ${e.message}`);
  } finally {
    setBusy(false);
  }
}

// Dragging on the bed chooses the area (mouse, pen or touch).
function setUpSelection() {
  const bed = $("bed");
  const box = $("selection");
  let start = null;
  const point = (event) => {
    const r = bed.getBoundingClientRect();
    return {
      x: Math.min(Math.max((event.clientX - r.left) / r.width, 0), 1),
      y: Math.min(Math.max((event.clientY - r.top) / r.height, 0), 1),
    };
  };
  const show = (a, b) => {
    const left = Math.min(a.x, b.x), top = Math.min(a.y, b.y);
    const width = Math.abs(a.x - b.x), height = Math.abs(a.y - b.y);
    Object.assign(box.style, {
      left: `${left * 100}%`, top: `${top * 100}%`, width: `${width * 100}%`, height: `${height * 100}%`,
    });
    box.hidden = false;
    return { left, top, width, height };
  };
  bed.addEventListener("pointerdown", (event) => {
    if (state.busy) return;
    start = point(event);
    bed.setPointerCapture(event.pointerId);
  });
  bed.addEventListener("pointermove", (event) => {
    if (start) show(start, point(event));
  });
  bed.addEventListener("pointerup", (event) => {
    if (!start) return;
    const f = show(start, point(event));
    start = null;
    const { maxWidth, maxHeight } = state.caps;
    const area = {
      x: Math.round(f.left * maxWidth), y: Math.round(f.top * maxHeight),
      width: Math.round(f.width * maxWidth), height: Math.round(f.height * maxHeight),
    };
    if (area.width < 30 || area.height < 30) {
      clearArea();
      return;
    }
    area.width = Math.min(area.width, maxWidth - area.x);
    area.height = Math.min(area.height, maxHeight - area.y);
    state.area = area;
    const mm = (u) => (u * 25.4 / 300).toFixed(1);
    $("area").textContent = `Area: ${mm(area.width)} × ${mm(area.height)} mm at ${mm(area.x)}, ${mm(area.y)} mm`;
    $("area").dataset.units = `${area.x},${area.y},${area.width},${area.height}`;
    $("clear-button").disabled = false;
  });
}

function clearArea() {
  state.area = null;
  $("selection").hidden = true;
  $("area").textContent = "Area: whole page";
  delete $("area").dataset.units;
  $("clear-button").disabled = true;
}

window.addEventListener("DOMContentLoaded", async () => {
  setUpSelection();
  $("preview-button").addEventListener("click", preview);
  $("scan-button").addEventListener("click", scan);
  $("clear-button").addEventListener("click", clearArea);
  try {
    await loadCapabilities();
    document.body.dataset.ready = "1";
  } catch (e) {
    say(`The scanner does not answer: ${e.message}`);
  }
});
