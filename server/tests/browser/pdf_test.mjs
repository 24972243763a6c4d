// The scan page's PDF writer (server/page/pdf.js) in Node, as the page loads
// it: the JPEG headers it reads (and the bytes it refuses), and the file it
// writes (every cross-reference offset, the page sizes, the image bytes kept).
//
// usage: node pdf_test.mjs PDF_JS
import { readFileSync } from "node:fs";
import vm from "node:vm";

const context = vm.createContext({ TextEncoder, Blob, Number, String, Error });
vm.runInContext(readFileSync(process.argv[2], "utf8"), context);
const { jpegInfo, makePdf } = context;
let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++; else failed++;
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${!ok && detail !== "" ? ": " + detail : ""}`);
}

// A JPEG's header: start of image, the segments given, then a start of
// frame of `marker` for width x height with `components` channels.
function jpeg({ marker = 0xc0, width = 300, height = 200, components = 3, before = [], fill = 0 } = {}) {
  const sof = [0xff, marker, 0, 8 + 3 * components, 8, height >> 8, height & 255, width >> 8, width & 255, components];
  for (let c = 0; c < components; c++) sof.push(c + 1, 0x11, 0);
  const bytes = [0xff, 0xd8, ...before.flat(), ...Array(fill).fill(0xff), ...sof, 0xff, 0xda, 0, 2, 1, 2, 3, 0xff, 0xd9];
  return Uint8Array.from(bytes);
}
const app0 = [0xff, 0xe0, 0, 16, ...Array(14).fill(0x4a)];
const dqt = [0xff, 0xdb, 0, 4, 0, 1];

const cases = [
  ["baseline colour", jpeg(), { width: 300, height: 200, components: 3 }],
  ["progressive grey", jpeg({ marker: 0xc2, width: 5100, height: 7020, components: 1 }), { width: 5100, height: 7020, components: 1 }],
  ["segments before the frame", jpeg({ before: [app0, dqt] }), { width: 300, height: 200, components: 3 }],
  ["fill bytes before a marker", jpeg({ fill: 3 }), { width: 300, height: 200, components: 3 }],
  ["four channels", jpeg({ components: 4 }), { width: 300, height: 200, components: 4 }],
  ["two channels", jpeg({ components: 2 }), null],
  ["no width", jpeg({ width: 0 }), null],
  ["no height", jpeg({ height: 0 }), null],
  ["a Huffman table is not a frame", jpeg({ marker: 0xc4 }), null],
  ["PNG bytes", Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), null],
  ["empty", new Uint8Array(0), null],
  ["cut inside the frame header", jpeg().subarray(0, 2 + 6), null],
  ["a segment length under two", Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0, 1, 0, 0]), null],
  ["a segment running past the end", Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0xff, 0xff, 0, 0]), null],
  ["scan data before any frame", Uint8Array.from([0xff, 0xd8, 0xff, 0xda, 0, 2, 0, 0]), null],
  ["a frame header after the scan data", Uint8Array.from([0xff, 0xd8, 0xff, 0xda, 0, 2, ...jpeg().subarray(2)]), null],
  ["a stray byte between segments", Uint8Array.from([0xff, 0xd8, 0x00, 0xff, 0xc0, 0, 0]), null],
];
for (const [name, bytes, want] of cases) {
  const got = jpegInfo(bytes);
  check(`jpegInfo: ${name}`, JSON.stringify(got) === JSON.stringify(want), JSON.stringify(got));
}

// Two pages: 300x200 colour at 150 dpi, 850x1100 grey at 100 dpi.
const pages = [{ jpeg: jpeg(), dpi: 150 }, { jpeg: jpeg({ width: 850, height: 1100, components: 1 }), dpi: 100 }];
const bytes = Buffer.from(await makePdf(pages).arrayBuffer());
const text = bytes.toString("latin1");
check("the file starts as a PDF with a binary comment", text.startsWith("%PDF-1.4\n%") && bytes[10] >= 0x80);
const start = Number(text.match(/startxref\n(\d+)\n%%EOF\n$/)?.[1]);
const xref = text.slice(start).match(/^xref\n0 (\d+)\n0000000000 65535 f \n((?:\d{10} 00000 n \n)*)trailer\n<< \/Size (\d+) \/Root 1 0 R >>/);
check("startxref names the cross-reference table, its size the trailer's", xref && xref[1] === "9" && xref[3] === "9",
      text.slice(start, start + 40));
const offsets = xref ? xref[2].trim().split("\n").map((l) => Number(l.slice(0, 10))) : [];
check("every offset is its object's", offsets.length === 8 && offsets.every((o, n) => text.startsWith(`${n + 1} 0 obj\n`, o)),
      JSON.stringify(offsets));
check("the page tree lists both pages", text.includes("<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>"));
check("each page's size is its image's at its resolution",
      text.includes("/MediaBox [0 0 144 96]") && text.includes("/MediaBox [0 0 612 792]"));
check("each image is drawn over its page", text.includes("q 144 0 0 96 0 0 cm /Im0 Do Q\n")
      && text.includes("q 612 0 0 792 0 0 cm /Im0 Do Q\n"));
const images = [...text.matchAll(/\/Width (\d+) \/Height (\d+) \/ColorSpace \/(\w+) \/BitsPerComponent 8 \/Filter \/DCTDecode \/Length (\d+) >>\nstream\n/g)];
check("the images: sizes, colour spaces, lengths", JSON.stringify(images.map((m) => m.slice(1)))
      === JSON.stringify([["300", "200", "DeviceRGB", String(pages[0].jpeg.length)],
                          ["850", "1100", "DeviceGray", String(pages[1].jpeg.length)]]));
check("the images' bytes are the JPEGs' as they are", images.length === 2 && images.every((m, n) => {
  const at = m.index + m[0].length;
  return Buffer.compare(bytes.subarray(at, at + pages[n].jpeg.length), Buffer.from(pages[n].jpeg)) === 0
         && text.startsWith("\nendstream", at + pages[n].jpeg.length);
}));
const lengths = [...text.matchAll(/<< \/Length (\d+) >>\nstream\n([^]*?)endstream/g)];
check("each drawing's length is its own", lengths.length === 2 && lengths.every((m) => Number(m[1]) === m[2].length));
let threw = "";
try {
  makePdf([{ jpeg: Uint8Array.from([1, 2, 3]), dpi: 300 }]);
} catch (e) {
  threw = e.message;
}
check("a page that is not a JPEG is refused", threw === "page 1 is not a JPEG image", threw);

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
