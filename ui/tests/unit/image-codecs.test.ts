import { inflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
// @ts-expect-error plain node module without types
import { encodePng, encodeWebpLossless } from '../../scripts/image-codecs.mjs';
// @ts-expect-error plain node module without types
import { initials } from '../../scripts/gen-assets.mjs';

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return (c ^ 0xffffffff) >>> 0;
}

function pattern(width: number, height: number): Uint8Array {
  const data = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    data.set([(i * 7) & 255, (i * 13) & 255, (i >> 3) & 255, i % 5 === 0 ? 128 : 255], i * 4);
  }
  return data;
}

describe('PNG writer', () => {
  it('writes valid chunks whose pixels read back unchanged', () => {
    const width = 5;
    const height = 3;
    const rgba = pattern(width, height);
    const png: Buffer = encodePng(width, height, rgba);
    expect([...png.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const chunks: Record<string, Buffer> = {};
    for (let at = 8; at < png.length; ) {
      const length = png.readUInt32BE(at);
      const type = png.toString('latin1', at + 4, at + 8);
      const body = png.subarray(at + 8, at + 8 + length);
      expect(png.readUInt32BE(at + 8 + length)).toBe(crc32(png.subarray(at + 4, at + 8 + length)));
      chunks[type] = body;
      at += 12 + length;
    }
    expect(Object.keys(chunks)).toEqual(['IHDR', 'IDAT', 'IEND']);
    expect([chunks.IHDR.readUInt32BE(0), chunks.IHDR.readUInt32BE(4), chunks.IHDR[8], chunks.IHDR[9]]).toEqual([5, 3, 8, 6]);
    const raw = inflateSync(chunks.IDAT);
    const pixels = Buffer.concat(
      Array.from({ length: height }, (_, y) => {
        expect(raw[y * (width * 4 + 1)]).toBe(0);
        return raw.subarray(y * (width * 4 + 1) + 1, (y + 1) * (width * 4 + 1));
      }),
    );
    expect([...pixels]).toEqual([...rgba]);
  });
});

describe('WebP writer', () => {
  it('writes a RIFF/VP8L file with the picture size in its header', () => {
    const webp: Buffer = encodeWebpLossless(605, 729, pattern(605, 729));
    expect(webp.toString('latin1', 0, 4)).toBe('RIFF');
    expect(webp.readUInt32LE(4)).toBe(webp.length - 8);
    expect(webp.toString('latin1', 8, 16)).toBe('WEBPVP8L');
    expect(webp[20]).toBe(0x2f);
    const bits = webp.readUInt32LE(21);
    expect((bits & 0x3fff) + 1).toBe(605);
    expect(((bits >>> 14) & 0x3fff) + 1).toBe(729);
    expect((bits >>> 28) & 1).toBe(1); // alpha used
  });
});

describe('neutral marks', () => {
  it.each([
    ['anthropic-sdk', 'AS'],
    ['openai', 'OP'],
    ['gemini_cli', 'GC'],
    ['xai', 'XA'],
    ['black-forest-labs', 'BF'],
  ])('%s is marked %s', (id, letters) => {
    expect(initials(id)).toBe(letters);
  });
});
