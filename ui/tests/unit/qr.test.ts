// The QR encoder, checked by reading its matrix back with a reader written here from the
// standard's layout: format information, unmasking, the zigzag order, the block
// interleaving of level M and the Reed-Solomon syndromes.

import { describe, expect, it } from 'vitest';
import { encodeQr, formatBits, qrPath } from '../../src/screens/settings/qr';

// Level M, versions 1-10: [error-correction codewords per block, [data codewords of each block]].
const BLOCKS_M: Record<number, [number, number[]]> = {
  1: [10, [16]],
  2: [16, [28]],
  3: [26, [44]],
  4: [18, [32, 32]],
  5: [24, [43, 43]],
  6: [16, [27, 27, 27, 27]],
  7: [18, [31, 31, 31, 31]],
  8: [22, [38, 38, 39, 39]],
  9: [22, [36, 36, 36, 37, 37]],
  10: [26, [43, 43, 43, 43, 44]],
};
const ALIGN: Record<number, number[]> = {
  1: [],
  2: [6, 18],
  3: [6, 22],
  4: [6, 26],
  5: [6, 30],
  6: [6, 34],
  7: [6, 22, 38],
  8: [6, 24, 42],
  9: [6, 26, 46],
  10: [6, 28, 50],
};

function gfMul(a: number, b: number): number {
  let r = 0;
  while (b > 0) {
    if (b & 1) r ^= a;
    a <<= 1;
    if (a & 0x100) a ^= 0x11d;
    b >>= 1;
  }
  return r;
}

/** Whether the codeword polynomial has the roots α^0 … α^(ec-1). */
function syndromesZero(block: number[], ec: number): boolean {
  let root = 1;
  for (let i = 0; i < ec; i += 1) {
    let value = 0;
    for (const c of block) value = gfMul(value, root) ^ c;
    if (value !== 0) return false;
    root = gfMul(root, 2);
  }
  return true;
}

function reserved(version: number): boolean[][] {
  const size = version * 4 + 17;
  const r = Array.from({ length: size }, () => new Array<boolean>(size).fill(false));
  const mark = (x0: number, y0: number, w: number, h: number) => {
    for (let y = Math.max(0, y0); y < Math.min(size, y0 + h); y += 1) for (let x = Math.max(0, x0); x < Math.min(size, x0 + w); x += 1) r[y][x] = true;
  };
  mark(0, 0, 9, 9); // finder, separator and format information
  mark(size - 8, 0, 8, 9);
  mark(0, size - 8, 9, 8);
  mark(6, 0, 1, size); // timing
  mark(0, 6, size, 1);
  const align = ALIGN[version];
  for (const ay of align) {
    for (const ax of align) {
      if ((ax === 6 && ay === 6) || (ax === 6 && ay === size - 7) || (ax === size - 7 && ay === 6)) continue;
      mark(ax - 2, ay - 2, 5, 5);
    }
  }
  if (version >= 7) {
    mark(size - 11, 0, 3, 6);
    mark(0, size - 11, 6, 3);
  }
  return r;
}

const MASK = [
  (x: number, y: number) => (x + y) % 2 === 0,
  (_x: number, y: number) => y % 2 === 0,
  (x: number) => x % 3 === 0,
  (x: number, y: number) => (x + y) % 3 === 0,
  (x: number, y: number) => (Math.floor(y / 2) + Math.floor(x / 3)) % 2 === 0,
  (x: number, y: number) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x: number, y: number) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x: number, y: number) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

/** Reads a QR matrix of level M back to its text; throws on anything it does not expect. */
function readQr(m: boolean[][]): string {
  const size = m.length;
  const version = (size - 17) / 4;
  if (!BLOCKS_M[version]) throw new Error(`version ${version} not covered by the reader`);
  // Format information, first copy: bits 14..9 on row 8 (x 0-5, 7), then column 8 upwards.
  const seq: boolean[] = [];
  for (let x = 0; x <= 5; x += 1) seq.push(m[8][x]);
  seq.push(m[8][7], m[8][8], m[7][8]);
  for (let y = 5; y >= 0; y -= 1) seq.push(m[y][8]);
  const format = seq.reduce((v, b) => (v << 1) | (b ? 1 : 0), 0) ^ 0x5412;
  const level = format >> 13;
  const mask = (format >> 10) & 7;
  if (level !== 0) throw new Error(`level bits ${level}, not M`);
  // The second copy agrees.
  const seq2: boolean[] = [];
  for (let y = size - 1; y >= size - 7; y -= 1) seq2.push(m[y][8]);
  for (let x = size - 8; x < size; x += 1) seq2.push(m[8][x]);
  expect(seq2.reduce((v, b) => (v << 1) | (b ? 1 : 0), 0) ^ 0x5412).toBe(format);
  expect(m[size - 8][8]).toBe(true); // the dark module

  const skip = reserved(version);
  const bits: number[] = [];
  let upward = true;
  for (let right = size - 1; right > 0; right -= 2) {
    if (right === 6) right -= 1;
    for (let i = 0; i < size; i += 1) {
      const y = upward ? size - 1 - i : i;
      for (const x of [right, right - 1]) {
        if (!skip[y][x]) bits.push(m[y][x] !== MASK[mask](x, y) ? 1 : 0);
      }
    }
    upward = !upward;
  }
  const words: number[] = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) words.push(bits.slice(i, i + 8).reduce((v, b) => (v << 1) | b, 0));

  const [ec, lengths] = BLOCKS_M[version];
  const blocks = lengths.map(() => [] as number[]);
  let at = 0;
  for (let i = 0; i < Math.max(...lengths); i += 1) lengths.forEach((len, j) => i < len && blocks[j].push(words[at++]));
  const checks = lengths.map(() => [] as number[]);
  for (let i = 0; i < ec; i += 1) lengths.forEach((_, j) => checks[j].push(words[at++]));
  blocks.forEach((b, j) => expect(syndromesZero([...b, ...checks[j]], ec)).toBe(true));

  const data = blocks.flat();
  const stream = data.flatMap((w) => [7, 6, 5, 4, 3, 2, 1, 0].map((s) => (w >> s) & 1));
  const take = (n: number) => stream.splice(0, n).reduce((v, b) => (v << 1) | b, 0);
  if (take(4) !== 0b0100) throw new Error('not byte mode');
  const length = take(version <= 9 ? 8 : 16);
  const bytes = Array.from({ length }, () => take(8));
  return new TextDecoder().decode(new Uint8Array(bytes));
}

describe('QR code', () => {
  it('has the standard format bits of level M', () => {
    expect(formatBits(0)).toBe(0b101010000010010);
    expect(formatBits(5)).toBe(0b100000011001110);
  });

  it.each([
    ['a', 1],
    ['https://tolvara.test/en/go/qr#i=' + 'A'.repeat(43), 5],
    ['https://tolvara.test/vi/go/qr#i=abcdefghijklmnopqrstuvwxyz_-0123456789ABCDE', 5],
    ['x'.repeat(14), 1],
    ['x'.repeat(15), 2],
    ['Tiếng Việt — ' + 'q'.repeat(120), 8],
    ['Tiếng Việt — ' + 'q'.repeat(103), 7],
    ['Tiếng Việt — ' + 'q'.repeat(104), 8],
    ['z'.repeat(213), 10],
  ])('reads back %j from the smallest version (%i)', (text, version) => {
    const matrix = encodeQr(text);
    expect(matrix.length).toBe(version * 4 + 17);
    expect(readQr(matrix)).toBe(text);
  });

  it('draws one rectangle per run of dark modules in a row', () => {
    expect(qrPath([[true, true, false, true], [false, false, false, false]])).toBe('M0 0h2v1h-2zM3 0h1v1h-1z');
  });
});
