// Small image encoders for the generated page assets: PNG (RGBA, zlib from node) and
// lossless WebP (VP8L with run and row copies). No dependencies beyond node itself.

import { deflateSync } from 'node:zlib';

// ------------------------------------------------------------------------------------------
// PNG

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) {
    c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  }
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** rgba: Uint8Array of width*height*4 bytes. */
export function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  header[10] = 0;
  header[11] = 0;
  header[12] = 0;
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (stride + 1)] = 0; // filter: none
    Buffer.from(rgba.buffer, rgba.byteOffset + y * stride, stride).copy(raw, y * (stride + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(raw, { level: 9 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// ------------------------------------------------------------------------------------------
// WebP lossless (VP8L)

class BitWriter {
  constructor() {
    this.bytes = [];
    this.acc = 0;
    this.count = 0;
  }

  write(value, n) {
    for (let i = 0; i < n; i += 1) {
      this.acc |= ((value >>> i) & 1) << this.count;
      this.count += 1;
      if (this.count === 8) {
        this.bytes.push(this.acc);
        this.acc = 0;
        this.count = 0;
      }
    }
  }

  finish() {
    if (this.count > 0) {
      this.bytes.push(this.acc);
    }
    return Buffer.from(this.bytes);
  }
}

function reverseBits(code, length) {
  let out = 0;
  for (let i = 0; i < length; i += 1) {
    out = (out << 1) | ((code >>> i) & 1);
  }
  return out;
}

/** Code lengths (max 15) of a Huffman code for the given symbol counts. */
function huffmanLengths(counts, maxLength = 15) {
  let weights = counts.slice();
  for (;;) {
    const nodes = [];
    weights.forEach((w, symbol) => {
      if (w > 0) nodes.push({ w, symbols: [symbol] });
    });
    const lengths = new Array(counts.length).fill(0);
    if (nodes.length === 1) {
      lengths[nodes[0].symbols[0]] = 1;
      return lengths;
    }
    while (nodes.length > 1) {
      nodes.sort((a, b) => a.w - b.w);
      const a = nodes.shift();
      const b = nodes.shift();
      for (const s of a.symbols) lengths[s] += 1;
      for (const s of b.symbols) lengths[s] += 1;
      nodes.push({ w: a.w + b.w, symbols: a.symbols.concat(b.symbols) });
    }
    if (Math.max(...lengths) <= maxLength) {
      return lengths;
    }
    // Too deep: flatten the counts and build again.
    weights = weights.map((w) => (w > 0 ? Math.max(1, w >>> 1) + 1 : 0));
  }
}

/** Canonical codes for the lengths (deflate order). */
function canonicalCodes(lengths) {
  const maxLength = Math.max(0, ...lengths);
  const perLength = new Array(maxLength + 1).fill(0);
  for (const l of lengths) if (l > 0) perLength[l] += 1;
  const next = new Array(maxLength + 2).fill(0);
  let code = 0;
  for (let bits = 1; bits <= maxLength; bits += 1) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  return lengths.map((l) => {
    if (l === 0) return 0;
    const c = next[l];
    next[l] += 1;
    return c;
  });
}

const CODE_LENGTH_ORDER = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15];

/**
 * Writes one prefix code and returns a writer for its symbols. One used symbol: a simple
 * code of zero bits. Otherwise a normal code whose code lengths are sent with a flat 4-bit
 * code-length code.
 */
function writePrefixCode(bw, counts) {
  const used = [];
  counts.forEach((c, s) => {
    if (c > 0) used.push(s);
  });
  if (used.length === 0) {
    used.push(0);
  }
  if (used.length === 1) {
    if (used[0] >= 256) {
      throw new Error('a lone symbol must fit in 8 bits');
    }
    bw.write(1, 1); // simple code
    bw.write(0, 1); // one symbol
    bw.write(1, 1); // 8-bit symbol
    bw.write(used[0], 8);
    return () => undefined;
  }
  const lengths = huffmanLengths(counts);
  const codes = canonicalCodes(lengths);
  bw.write(0, 1); // normal code
  bw.write(CODE_LENGTH_ORDER.length - 4, 4);
  for (const symbol of CODE_LENGTH_ORDER) {
    bw.write(symbol <= 15 ? 4 : 0, 3);
  }
  bw.write(0, 1); // every symbol's length follows
  for (const l of lengths) {
    // code-length symbols 0..15 all have length 4, so the canonical code of l is l itself
    bw.write(reverseBits(l, 4), 4);
  }
  return (symbol) => {
    if (lengths[symbol] === 0) {
      throw new Error(`symbol ${symbol} has no code`);
    }
    bw.write(reverseBits(codes[symbol], lengths[symbol]), lengths[symbol]);
  };
}

function prefixOf(value) {
  const d = value - 1;
  if (d < 4) {
    return { prefix: d, extraBits: 0, extra: 0 };
  }
  const highest = 31 - Math.clz32(d);
  const second = (d >>> (highest - 1)) & 1;
  const extraBits = highest - 1;
  return { prefix: 2 * highest + second, extraBits, extra: d & ((1 << extraBits) - 1) };
}

const MAX_COPY = 4096;
const DIST_ABOVE = 1; // distance code 1: the pixel above
const DIST_LEFT = 2; // distance code 2: the pixel to the left

/** rgba: Uint8Array of width*height*4 bytes. */
export function encodeWebpLossless(width, height, rgba) {
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    throw new Error('webp size out of range');
  }
  const n = width * height;
  const argb = new Uint32Array(n);
  let alphaUsed = false;
  for (let i = 0; i < n; i += 1) {
    const r = rgba[i * 4];
    const g = rgba[i * 4 + 1];
    const b = rgba[i * 4 + 2];
    const a = rgba[i * 4 + 3];
    if (a !== 255) alphaUsed = true;
    argb[i] = ((a << 24) | (r << 16) | (g << 8) | b) >>> 0;
  }

  // Tokens: literal pixels and copies from the pixel above or to the left.
  const tokens = [];
  for (let i = 0; i < n; ) {
    let best = 0;
    let dist = 0;
    const limit = Math.min(MAX_COPY, n - i);
    if (i >= width) {
      let k = 0;
      while (k < limit && argb[i + k] === argb[i + k - width]) k += 1;
      if (k > best) {
        best = k;
        dist = DIST_ABOVE;
      }
    }
    if (i >= 1) {
      let k = 0;
      while (k < limit && argb[i + k] === argb[i + k - 1]) k += 1;
      if (k > best) {
        best = k;
        dist = DIST_LEFT;
      }
    }
    if (best >= 3) {
      tokens.push({ copy: best, dist });
      i += best;
    } else {
      tokens.push({ pixel: argb[i] });
      i += 1;
    }
  }

  const green = new Array(280).fill(0);
  const red = new Array(256).fill(0);
  const blue = new Array(256).fill(0);
  const alpha = new Array(256).fill(0);
  const distance = new Array(40).fill(0);
  for (const t of tokens) {
    if (t.copy) {
      green[256 + prefixOf(t.copy).prefix] += 1;
      distance[prefixOf(t.dist).prefix] += 1;
    } else {
      green[(t.pixel >>> 8) & 0xff] += 1;
      red[(t.pixel >>> 16) & 0xff] += 1;
      blue[t.pixel & 0xff] += 1;
      alpha[t.pixel >>> 24] += 1;
    }
  }

  const bw = new BitWriter();
  bw.write(0x2f, 8);
  bw.write(width - 1, 14);
  bw.write(height - 1, 14);
  bw.write(alphaUsed ? 1 : 0, 1);
  bw.write(0, 3); // version
  bw.write(0, 1); // no transform
  bw.write(0, 1); // no colour cache
  bw.write(0, 1); // no meta prefix codes
  const putGreen = writePrefixCode(bw, green);
  const putRed = writePrefixCode(bw, red);
  const putBlue = writePrefixCode(bw, blue);
  const putAlpha = writePrefixCode(bw, alpha);
  const putDistance = writePrefixCode(bw, distance);
  for (const t of tokens) {
    if (t.copy) {
      const len = prefixOf(t.copy);
      putGreen(256 + len.prefix);
      bw.write(len.extra, len.extraBits);
      const d = prefixOf(t.dist);
      putDistance(d.prefix);
      bw.write(d.extra, d.extraBits);
    } else {
      putGreen((t.pixel >>> 8) & 0xff);
      putRed((t.pixel >>> 16) & 0xff);
      putBlue(t.pixel & 0xff);
      putAlpha(t.pixel >>> 24);
    }
  }
  const data = bw.finish();
  const padded = data.length % 2 === 1 ? Buffer.concat([data, Buffer.alloc(1)]) : data;
  const chunkHeader = Buffer.alloc(8);
  chunkHeader.write('VP8L', 0, 'latin1');
  chunkHeader.writeUInt32LE(data.length, 4);
  const riff = Buffer.alloc(12);
  riff.write('RIFF', 0, 'latin1');
  riff.writeUInt32LE(4 + 8 + padded.length, 4);
  riff.write('WEBP', 8, 'latin1');
  return Buffer.concat([riff, chunkHeader, padded]);
}
