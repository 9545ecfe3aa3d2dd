#!/usr/bin/env node
// Makes the page's pictures: neutral marks for the tool and vendor logos (public/providers),
// the four pictures of the Claude Desktop guide (public/guides/claude-desktop) and the
// program icons (icons/). Everything is drawn here from coloured shapes and a small pixel
// font, so no outside artwork is ever involved. The output is the same on every run.

import { mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng, encodeWebpLossless } from './image-codecs.mjs';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..');

/** Every logo file the page may ask for, by exact name. */
export const PROVIDER_FILES = [
  'aider.png', 'goose.png', 'iflow.png', 'qwen.png',
  'anthropic-sdk.svg', 'anthropic.png', 'antigravity.png', 'assemblyai.png', 'aws-polly.png', 'azure.png',
  'black-forest-labs.png', 'cartesia.png', 'cc-switch.svg', 'cerebras.png', 'cherry-studio.svg', 'chutes.png',
  'claude-code.svg', 'claude-desktop.png', 'claude.png', 'cline.png', 'cloudflare.png', 'codebuddy-cn.png',
  'codebuddy-intl.png', 'codex.png', 'cohere.png', 'continue.png', 'copilot.png', 'coqui.png', 'crush.png',
  'curl.svg', 'cursor.png', 'custom.svg', 'deepgram.png', 'deepseek.png', 'doubao.png', 'droid.png',
  'edge-tts.png', 'elevenlabs.png', 'fal-ai.png', 'featherless.png', 'firecrawl.png', 'fireworks.png',
  'fish-audio.png', 'gemini.png', 'gemini_cli.png', 'google-tts.png', 'google.svg', 'groq.png', 'huggingface.png',
  'hunyuan.svg', 'hyperbolic.png', 'inworld.png', 'jina-ai.png', 'kilo-gateway.png', 'kimi.png', 'kiro.png',
  'lobechat.svg', 'longcat.png', 'meta.svg', 'minimax.png', 'mistral.png', 'moonshot.png', 'morph.png', 'muse.png',
  'nanobanana.png', 'nebius.png', 'node.svg', 'nous.png', 'novita.png', 'nvidia.png', 'ollama.png', 'openai.png',
  'opencode.png', 'openrouter.png', 'perplexity.png', 'playht.png', 'poolside.png', 'python.svg', 'qianfan.png',
  'recraft.png', 'reka.png', 'replicate.svg', 'runwayml.png', 'sambanova.png', 'siliconflow.png', 'together.png',
  'tolvara.png', 'venice.png', 'vercel-ai-gateway.png', 'xai.png', 'xiaomi-mimo.png', 'zed.png', 'zhipu.png',
];

/** The guide pictures with their sizes. */
export const GUIDE_FILES = [
  { name: 'enable-developer-mode.webp', width: 605, height: 729, kind: 'menu' },
  { name: 'developer-menu.webp', width: 568, height: 643, kind: 'submenu' },
  { name: 'gateway-settings.webp', width: 887, height: 714, kind: 'form' },
  { name: 'egress-hosts.webp', width: 890, height: 686, kind: 'list' },
];

export const ICON_FILES = [
  { name: '32x32.png', size: 32 },
  { name: '128x128.png', size: 128 },
  { name: '128x128@2x.png', size: 256 },
];

// ------------------------------------------------------------------------------------------
// Drawing

class Canvas {
  constructor(width, height, background = [0, 0, 0, 0]) {
    this.width = width;
    this.height = height;
    this.data = new Uint8Array(width * height * 4);
    for (let i = 0; i < width * height; i += 1) this.data.set(background, i * 4);
  }

  blend(x, y, [r, g, b, a], coverage) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height || coverage <= 0) return;
    const i = (y * this.width + x) * 4;
    const alpha = (a / 255) * Math.min(1, coverage);
    const below = this.data[i + 3] / 255;
    const out = alpha + below * (1 - alpha);
    if (out <= 0) return;
    for (const [k, v] of [[0, r], [1, g], [2, b]]) {
      this.data[i + k] = Math.round((v * alpha + this.data[i + k] * below * (1 - alpha)) / out);
    }
    this.data[i + 3] = Math.round(out * 255);
  }

  /** A rectangle with rounded corners, edges smoothed by 4 x 4 samples per pixel. */
  roundRect(x, y, w, h, radius, color) {
    const r = Math.min(radius, w / 2, h / 2);
    const inside = (px, py) => {
      const cx = Math.min(Math.max(px, x + r), x + w - r);
      const cy = Math.min(Math.max(py, y + r), y + h - r);
      return (px - cx) ** 2 + (py - cy) ** 2 <= r * r && px >= x && px <= x + w && py >= y && py <= y + h;
    };
    for (let py = Math.floor(y); py < Math.ceil(y + h); py += 1) {
      for (let px = Math.floor(x); px < Math.ceil(x + w); px += 1) {
        let hits = 0;
        for (let sy = 0; sy < 4; sy += 1) {
          for (let sx = 0; sx < 4; sx += 1) {
            if (inside(px + (sx + 0.5) / 4, py + (sy + 0.5) / 4)) hits += 1;
          }
        }
        this.blend(px, py, color, hits / 16);
      }
    }
  }

  rect(x, y, w, h, color) {
    for (let py = Math.round(y); py < Math.round(y + h); py += 1) {
      for (let px = Math.round(x); px < Math.round(x + w); px += 1) this.blend(px, py, color, 1);
    }
  }

  circle(cx, cy, radius, color) {
    this.roundRect(cx - radius, cy - radius, radius * 2, radius * 2, radius, color);
  }

  /** Text in the pixel font, each font pixel a square of `scale` pixels. */
  text(x, y, string, scale, color) {
    let cursor = x;
    for (const ch of string.toUpperCase()) {
      const glyph = FONT[ch];
      if (glyph) {
        glyph.forEach((row, gy) => {
          for (let gx = 0; gx < 5; gx += 1) {
            if (row[gx] === '#') this.rect(cursor + gx * scale, y + gy * scale, scale, scale, color);
          }
        });
      }
      cursor += 6 * scale;
    }
  }
}

function textWidth(string, scale) {
  return string.length * 6 * scale - scale;
}

// 5 x 7 pixel font for the letters and digits of the marks and pictures.
const FONT = {
  A: ['.###.', '#...#', '#...#', '#####', '#...#', '#...#', '#...#'],
  B: ['####.', '#...#', '#...#', '####.', '#...#', '#...#', '####.'],
  C: ['.###.', '#...#', '#....', '#....', '#....', '#...#', '.###.'],
  D: ['###..', '#..#.', '#...#', '#...#', '#...#', '#..#.', '###..'],
  E: ['#####', '#....', '#....', '####.', '#....', '#....', '#####'],
  F: ['#####', '#....', '#....', '####.', '#....', '#....', '#....'],
  G: ['.###.', '#...#', '#....', '#.###', '#...#', '#...#', '.####'],
  H: ['#...#', '#...#', '#...#', '#####', '#...#', '#...#', '#...#'],
  I: ['.###.', '..#..', '..#..', '..#..', '..#..', '..#..', '.###.'],
  J: ['..###', '...#.', '...#.', '...#.', '...#.', '#..#.', '.##..'],
  K: ['#...#', '#..#.', '#.#..', '##...', '#.#..', '#..#.', '#...#'],
  L: ['#....', '#....', '#....', '#....', '#....', '#....', '#####'],
  M: ['#...#', '##.##', '#.#.#', '#.#.#', '#...#', '#...#', '#...#'],
  N: ['#...#', '#...#', '##..#', '#.#.#', '#..##', '#...#', '#...#'],
  O: ['.###.', '#...#', '#...#', '#...#', '#...#', '#...#', '.###.'],
  P: ['####.', '#...#', '#...#', '####.', '#....', '#....', '#....'],
  Q: ['.###.', '#...#', '#...#', '#...#', '#.#.#', '#..#.', '.##.#'],
  R: ['####.', '#...#', '#...#', '####.', '#.#..', '#..#.', '#...#'],
  S: ['.####', '#....', '#....', '.###.', '....#', '....#', '####.'],
  T: ['#####', '..#..', '..#..', '..#..', '..#..', '..#..', '..#..'],
  U: ['#...#', '#...#', '#...#', '#...#', '#...#', '#...#', '.###.'],
  V: ['#...#', '#...#', '#...#', '#...#', '#...#', '.#.#.', '..#..'],
  W: ['#...#', '#...#', '#...#', '#.#.#', '#.#.#', '#.#.#', '.#.#.'],
  X: ['#...#', '#...#', '.#.#.', '..#..', '.#.#.', '#...#', '#...#'],
  Y: ['#...#', '#...#', '.#.#.', '..#..', '..#..', '..#..', '..#..'],
  Z: ['#####', '....#', '...#.', '..#..', '.#...', '#....', '#####'],
  0: ['.###.', '#...#', '#..##', '#.#.#', '##..#', '#...#', '.###.'],
  1: ['..#..', '.##..', '..#..', '..#..', '..#..', '..#..', '.###.'],
  2: ['.###.', '#...#', '....#', '...#.', '..#..', '.#...', '#####'],
  3: ['####.', '....#', '....#', '.###.', '....#', '....#', '####.'],
  4: ['...#.', '..##.', '.#.#.', '#..#.', '#####', '...#.', '...#.'],
  5: ['#####', '#....', '####.', '....#', '....#', '#...#', '.###.'],
  6: ['.###.', '#....', '#....', '####.', '#...#', '#...#', '.###.'],
  7: ['#####', '....#', '...#.', '..#..', '.#...', '.#...', '.#...'],
  8: ['.###.', '#...#', '#...#', '.###.', '#...#', '#...#', '.###.'],
  9: ['.###.', '#...#', '#...#', '.####', '....#', '....#', '.###.'],
};

// ------------------------------------------------------------------------------------------
// Colours

function hash(text) {
  let h = 2166136261;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h;
}

function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4), 255];
}

function hex([r, g, b]) {
  return `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
}

/** Up to two letters naming an id: the first letters of its first two words, or its first two. */
export function initials(id) {
  const words = id.split(/[-_]/).filter(Boolean);
  const letters = words.length >= 2 ? words[0][0] + words[1][0] : id.replace(/[^a-z0-9]/gi, '').slice(0, 2);
  return letters.toUpperCase();
}

// ------------------------------------------------------------------------------------------
// Marks

const MARK_SIZE = 64;
const WHITE = [255, 255, 255, 255];

function markColour(id) {
  const h = hash(id);
  return hsl(h % 360, 0.55, 0.42 + ((h >>> 9) % 12) / 100);
}

function providerPng(id) {
  const c = new Canvas(MARK_SIZE, MARK_SIZE);
  c.roundRect(0, 0, MARK_SIZE, MARK_SIZE, 14, markColour(id));
  const letters = initials(id);
  const scale = letters.length > 1 ? 4 : 5;
  c.text(Math.round((MARK_SIZE - textWidth(letters, scale)) / 2), Math.round((MARK_SIZE - 7 * scale) / 2), letters, scale, WHITE);
  return encodePng(MARK_SIZE, MARK_SIZE, c.data);
}

function providerSvg(id) {
  const letters = initials(id);
  const scale = letters.length > 1 ? 4 : 5;
  let x = Math.round((MARK_SIZE - textWidth(letters, scale)) / 2);
  const y = Math.round((MARK_SIZE - 7 * scale) / 2);
  const cells = [];
  for (const ch of letters) {
    FONT[ch]?.forEach((row, gy) => {
      for (let gx = 0; gx < 5; gx += 1) {
        if (row[gx] === '#') cells.push(`M${x + gx * scale} ${y + gy * scale}h${scale}v${scale}h-${scale}z`);
      }
    });
    x += 6 * scale;
  }
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="${MARK_SIZE}" height="${MARK_SIZE}" viewBox="0 0 ${MARK_SIZE} ${MARK_SIZE}">`,
    `<rect width="${MARK_SIZE}" height="${MARK_SIZE}" rx="14" fill="${hex(markColour(id))}"/>`,
    `<path fill="#ffffff" d="${cells.join('')}"/>`,
    '</svg>',
    '',
  ].join('\n');
}

// ------------------------------------------------------------------------------------------
// Guide pictures: a plain window with a highlighted control, one layout per step.

const GUIDE = {
  desk: [226, 231, 238, 255],
  window: [255, 255, 255, 255],
  bar: [241, 243, 246, 255],
  line: [214, 219, 226, 255],
  ink: [120, 130, 145, 255],
  dim: [196, 202, 211, 255],
  accent: [47, 111, 236, 255],
  accentSoft: [222, 233, 253, 255],
  red: [236, 95, 87, 255],
  amber: [245, 190, 79, 255],
  green: [98, 197, 84, 255],
};

function guideWindow(c, label) {
  const { width: w, height: h } = c;
  c.roundRect(24, 24, w - 48, h - 48, 12, GUIDE.window);
  c.rect(24, 64, w - 48, 1, GUIDE.line);
  c.circle(48, 44, 6, GUIDE.red);
  c.circle(68, 44, 6, GUIDE.amber);
  c.circle(88, 44, 6, GUIDE.green);
  c.text(Math.round((w - textWidth(label, 2)) / 2), 37, label, 2, GUIDE.ink);
}

function menuList(c, x, y, width, items, highlighted) {
  const rowHeight = 40;
  c.roundRect(x, y, width, items.length * rowHeight + 16, 10, GUIDE.bar);
  items.forEach((item, i) => {
    const top = y + 8 + i * rowHeight;
    if (i === highlighted) {
      c.roundRect(x + 8, top, width - 16, rowHeight - 4, 8, GUIDE.accent);
      c.text(x + 24, top + 11, item, 2, WHITE);
    } else {
      c.text(x + 24, top + 11, item, 2, GUIDE.ink);
    }
  });
}

function field(c, x, y, width, label, focused) {
  c.text(x, y, label, 2, GUIDE.ink);
  c.roundRect(x, y + 24, width, 44, 8, focused ? GUIDE.accent : GUIDE.line);
  c.roundRect(x + 2, y + 26, width - 4, 40, 7, focused ? GUIDE.accentSoft : GUIDE.window);
  c.rect(x + 16, y + 42, Math.round(width * 0.45), 8, GUIDE.dim);
}

function guidePicture({ width, height, kind }) {
  const c = new Canvas(width, height, GUIDE.desk);
  if (kind === 'menu') {
    guideWindow(c, 'HELP');
    menuList(c, 56, 96, width - 112, ['ABOUT', 'TROUBLESHOOTING', 'ENABLE DEVELOPER MODE', 'REPORT ISSUE'], 2);
    c.rect(56, 320, width - 112, 1, GUIDE.line);
    for (let i = 0; i < 6; i += 1) c.roundRect(56, 352 + i * 52, (width - 112) * (0.9 - i * 0.1), 18, 6, GUIDE.bar);
  } else if (kind === 'submenu') {
    guideWindow(c, 'DEVELOPER');
    menuList(c, 56, 96, width - 112, ['RELOAD', 'SHOW LOGS', 'THIRD PARTY INFERENCE', 'MCP LOG'], 2);
    for (let i = 0; i < 5; i += 1) c.roundRect(56, 320 + i * 56, (width - 112) * (0.85 - i * 0.12), 18, 6, GUIDE.bar);
  } else if (kind === 'form') {
    guideWindow(c, 'THIRD PARTY INFERENCE');
    c.roundRect(48, 88, 180, height - 136, 10, GUIDE.bar);
    for (let i = 0; i < 6; i += 1) c.roundRect(64, 108 + i * 44, 148, 24, 6, i === 1 ? GUIDE.accentSoft : GUIDE.window);
    const x = 260;
    const fieldWidth = width - x - 56;
    field(c, x, 100, fieldWidth, 'GATEWAY', false);
    field(c, x, 200, fieldWidth, 'BASE URL', true);
    field(c, x, 300, fieldWidth, 'API KEY', true);
    field(c, x, 400, fieldWidth, 'MODEL', false);
    c.roundRect(width - 56 - 140, height - 100, 140, 44, 10, GUIDE.accent);
    c.text(width - 56 - 140 + Math.round((140 - textWidth('SAVE', 3)) / 2), height - 89, 'SAVE', 3, WHITE);
  } else {
    guideWindow(c, 'EGRESS HOSTS');
    const x = 56;
    const listWidth = width - 112;
    c.roundRect(x, 96, listWidth, height - 220, 10, GUIDE.bar);
    for (let i = 0; i < 6; i += 1) {
      const top = 112 + i * 56;
      const added = i === 5;
      c.roundRect(x + 16, top, listWidth - 32, 44, 8, added ? GUIDE.accent : GUIDE.window);
      c.roundRect(x + 32, top + 16, (listWidth - 96) * (0.4 + ((i * 7) % 5) / 10), 12, 4, added ? WHITE : GUIDE.dim);
    }
    c.roundRect(x, height - 100, 120, 44, 10, GUIDE.accent);
    c.text(x + Math.round((120 - textWidth('ADD', 3)) / 2), height - 89, 'ADD', 3, WHITE);
  }
  return encodeWebpLossless(width, height, c.data);
}

// ------------------------------------------------------------------------------------------
// Program icon: a rounded tile with a T.

function icon(size) {
  const mask = new Canvas(size, size);
  const inset = size / 16;
  mask.roundRect(inset, inset, size - inset * 2, size - inset * 2, size * 0.22, WHITE);
  const c = new Canvas(size, size);
  const top = [47, 111, 236];
  const bottom = [138, 92, 246];
  for (let y = 0; y < size; y += 1) {
    const t = y / (size - 1);
    const colour = top.map((v, i) => Math.round(v + (bottom[i] - v) * t));
    for (let x = 0; x < size; x += 1) {
      c.blend(x, y, [...colour, 255], mask.data[(y * size + x) * 4 + 3] / 255);
    }
  }
  const bar = size * 0.5;
  const stroke = Math.max(3, Math.round(size * 0.13));
  c.roundRect((size - bar) / 2, size * 0.27, bar, stroke, stroke / 3, WHITE);
  c.roundRect((size - stroke) / 2, size * 0.27, stroke, size * 0.46, stroke / 3, WHITE);
  return encodePng(size, size, c.data);
}

// ------------------------------------------------------------------------------------------

// Several builds may share one ui/ folder (the page test and the program's build folders), and
// a build copies public/ while another one runs this script: a file is only ever replaced
// whole (written beside, then renamed over) and only when its content changes, and no folder
// is emptied first.
function writeWhole(path, bytes, scratch) {
  mkdirSync(dirname(path), { recursive: true });
  const data = Buffer.from(bytes);
  try {
    if (readFileSync(path).equals(data)) return;
  } catch {
    // not there yet
  }
  mkdirSync(scratch, { recursive: true });
  const temp = join(scratch, `${process.pid}-${Math.random().toString(36).slice(2)}`);
  writeFileSync(temp, data);
  renameSync(temp, path);
}

function removeOthers(dir, names) {
  let present = [];
  try {
    present = readdirSync(dir);
  } catch {
    return;
  }
  for (const name of present) {
    if (!names.includes(name)) rmSync(join(dir, name), { recursive: true, force: true });
  }
}

export function generate(root = UI) {
  const providers = join(root, 'public', 'providers');
  const guides = join(root, 'public', 'guides', 'claude-desktop');
  const icons = join(root, 'icons');
  const scratch = join(root, 'node_modules', '.tva-assets');
  const write = (path, bytes) => writeWhole(path, bytes, scratch);
  removeOthers(providers, PROVIDER_FILES);
  removeOthers(guides, GUIDE_FILES.map((g) => g.name));
  removeOthers(icons, ICON_FILES.map((i) => i.name));
  for (const file of PROVIDER_FILES) {
    const id = file.replace(/\.(png|svg)$/, '');
    write(join(providers, file), file.endsWith('.svg') ? providerSvg(id) : providerPng(id));
  }
  for (const picture of GUIDE_FILES) write(join(guides, picture.name), guidePicture(picture));
  for (const { name, size } of ICON_FILES) write(join(icons, name), icon(size));
  return { providers: PROVIDER_FILES.length, guides: GUIDE_FILES.length, icons: ICON_FILES.length };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const made = generate();
  console.log(`assets: ${made.providers} provider marks, ${made.guides} guide pictures, ${made.icons} icons`);
}
