// A minimal PDF writer for scanned pages: each page is one JPEG image drawn
// over the whole page (the JPEG's bytes as they are, DCTDecode), the page
// size following the image's pixels and resolution.
"use strict";

// The size and the colour components of a JPEG, from its start-of-frame
// segment; null when the bytes are not a baseline or progressive JPEG.
function jpegInfo(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
  let i = 2;
  while (i + 4 <= bytes.length) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    if (marker === 0xff) { i++; continue; } // fill byte
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { i += 2; continue; }
    const length = (bytes[i + 2] << 8) | bytes[i + 3];
    if (length < 2) return null;
    const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (sof) {
      if (i + 10 > bytes.length) return null;
      const height = (bytes[i + 5] << 8) | bytes[i + 6];
      const width = (bytes[i + 7] << 8) | bytes[i + 8];
      const components = bytes[i + 9];
      if (!width || !height || ![1, 3, 4].includes(components)) return null;
      return { width, height, components };
    }
    if (marker === 0xda) return null; // image data before any frame header
    i += 2 + length;
  }
  return null;
}

// pages: [{ jpeg: Uint8Array, dpi: number }] -> Blob (application/pdf).
// Objects: 1 catalogue, 2 page tree, then per page its page, image and
// drawing, so every offset in the cross-reference table is counted here.
function makePdf(pages) {
  const encoder = new TextEncoder();
  const parts = [];
  const offsets = [];
  let size = 0;
  const put = (data) => {
    const bytes = typeof data === "string" ? encoder.encode(data) : data;
    parts.push(bytes);
    size += bytes.length;
  };
  const object = (number, ...data) => {
    offsets[number] = size;
    put(`${number} 0 obj\n`);
    for (const d of data) put(d);
    put("\nendobj\n");
  };
  const points = (pixels, dpi) => Number((pixels * 72 / dpi).toFixed(3));

  // The second line's bytes above 127 tell transfer programs the file is binary.
  put("%PDF-1.4\n%\u00e2\u00e3\u00cf\u00d3\n");
  const kids = pages.map((_, n) => `${3 + 3 * n} 0 R`).join(" ");
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, `<< /Type /Pages /Kids [${kids}] /Count ${pages.length} >>`);
  pages.forEach((page, n) => {
    const info = jpegInfo(page.jpeg);
    if (!info) throw new Error(`page ${n + 1} is not a JPEG image`);
    const first = 3 + 3 * n;
    const w = points(info.width, page.dpi), h = points(info.height, page.dpi);
    const space = { 1: "/DeviceGray", 3: "/DeviceRGB", 4: "/DeviceCMYK" }[info.components];
    const draw = `q ${w} 0 0 ${h} 0 0 cm /Im0 Do Q\n`;
    object(first, `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] `
                  + `/Resources << /XObject << /Im0 ${first + 1} 0 R >> >> /Contents ${first + 2} 0 R >>`);
    object(first + 1, `<< /Type /XObject /Subtype /Image /Width ${info.width} /Height ${info.height} `
                      + `/ColorSpace ${space} /BitsPerComponent 8 /Filter /DCTDecode /Length ${page.jpeg.length} >>\n`
                      + "stream\n", page.jpeg, "\nendstream");
    object(first + 2, `<< /Length ${draw.length} >>\nstream\n${draw}endstream`);
  });
  const count = 3 + 3 * pages.length;
  const xref = size;
  put(`xref\n0 ${count}\n0000000000 65535 f \n`);
  for (let n = 1; n < count; n++) put(`${String(offsets[n]).padStart(10, "0")} 00000 n \n`);
  put(`trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return new Blob(parts, { type: "application/pdf" });
}
