// The X screen as the user sees it (the browser's own bubbles and windows included, which a
// page screenshot never shows): capture with xwd, crop, compare and save as PNG.
import { execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import zlib from 'node:zlib';

/** The root window as {width, height, rgba}; needs `xwd` (x11-apps) and DISPLAY. */
export function captureScreen() {
  const data = execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 256 * 1024 * 1024 });
  const u32 = (i) => data.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const [format, depth, width, height] = [u32(2), u32(3), u32(4), u32(5)];
  const [byteOrder, bitsPerPixel, bytesPerLine] = [u32(7), u32(11), u32(12)];
  const [redMask, greenMask, blueMask] = [u32(14), u32(15), u32(16)];
  const colormapEntries = u32(19); // ncolors: the colour map entries that follow the header
  if (format !== 2 || bitsPerPixel !== 32 || depth < 24) {
    throw new Error(`unsupported xwd image: format ${format}, depth ${depth}, ${bitsPerPixel} bits per pixel`);
  }
  const start = headerSize + colormapEntries * 12;
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const [rs, gs, bs] = [shift(redMask), shift(greenMask), shift(blueMask)];
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * 4;
      const v = byteOrder === 0 ? data.readUInt32LE(at) : data.readUInt32BE(at);
      const o = (y * width + x) * 4;
      rgba[o] = (v >>> rs) & 0xff;
      rgba[o + 1] = (v >>> gs) & 0xff;
      rgba[o + 2] = (v >>> bs) & 0xff;
      rgba[o + 3] = 0xff;
    }
  }
  return { width, height, rgba };
}

/** The part of an image inside {x, y, width, height} (clipped to the image). */
export function crop(image, { x, y, width, height }) {
  const x0 = Math.max(0, x);
  const y0 = Math.max(0, y);
  const w = Math.min(image.width, x + width) - x0;
  const h = Math.min(image.height, y + height) - y0;
  const rgba = Buffer.alloc(w * h * 4);
  for (let row = 0; row < h; row++) {
    image.rgba.copy(rgba, row * w * 4, ((y0 + row) * image.width + x0) * 4, ((y0 + row) * image.width + x0 + w) * 4);
  }
  return { width: w, height: h, rgba };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])));
  return Buffer.concat([head, body, crc]);
}

/** An RGBA image as PNG bytes. */
export function encodePng({ width, height, rgba }) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** PNG bytes (8-bit RGB or RGBA, not interlaced, as the browser writes them) as an RGBA image. */
export function decodePng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  let colorType = 0;
  const idat = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      colorType = body[9];
      if (body[8] !== 8 || body[12] !== 0 || (colorType !== 2 && colorType !== 6)) throw new Error('unsupported PNG');
    } else if (type === 'IDAT') idat.push(body);
    at += 12 + length;
  }
  const channels = colorType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let p;
      if (filter === 0) p = 0;
      else if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else {
        const pa = Math.abs(b - c);
        const pb = Math.abs(a - c);
        const pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (v + p) & 0xff;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    rgba[i * 4] = out[i * channels];
    rgba[i * 4 + 1] = out[i * channels + 1];
    rgba[i * 4 + 2] = out[i * channels + 2];
    rgba[i * 4 + 3] = channels === 4 ? out[i * channels + 3] : 0xff;
  }
  return { width, height, rgba };
}

/**
 * Where two images of the same size differ by more than `tolerance` in any colour channel:
 * {count, box: {x, y, width, height} | null}.
 */
export function difference(a, b, tolerance = 48) {
  if (a.width !== b.width || a.height !== b.height) throw new Error(`sizes differ: ${a.width}x${a.height} and ${b.width}x${b.height}`);
  let count = 0;
  let [x0, y0, x1, y1] = [Infinity, Infinity, -1, -1];
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) {
      const o = (y * a.width + x) * 4;
      if (
        Math.abs(a.rgba[o] - b.rgba[o]) > tolerance ||
        Math.abs(a.rgba[o + 1] - b.rgba[o + 1]) > tolerance ||
        Math.abs(a.rgba[o + 2] - b.rgba[o + 2]) > tolerance
      ) {
        count++;
        x0 = Math.min(x0, x);
        y0 = Math.min(y0, y);
        x1 = Math.max(x1, x);
        y1 = Math.max(y1, y);
      }
    }
  }
  return { count, box: count ? { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 } : null };
}

export async function savePng(file, image) {
  await writeFile(file, encodePng(image));
}
