import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const UI = fileURLToPath(new URL('../..', import.meta.url));

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// Outside texts (service notices, script output, agent names) must only ever become text
// nodes, and the security policy allows no eval: none of these may appear in page code.
const FORBIDDEN = [
  /innerHTML/,
  /outerHTML/,
  /insertAdjacentHTML/,
  /dangerouslySetInnerHTML/,
  /document\.write/,
  /\beval\s*\(/,
  /new\s+Function\b/,
  /\bsetTimeout\s*\(\s*['"`]/,
  /\bsetInterval\s*\(\s*['"`]/,
  /createContextualFragment/,
];

describe('page code', () => {
  const sources = [...files(join(UI, 'src')), join(UI, 'bridge', 'tva-bridge.js')].filter((f) =>
    /\.(ts|tsx|js)$/.test(f),
  );

  it('renders outside text as text only and never evaluates strings', () => {
    const hits = sources.flatMap((file) => {
      const text = readFileSync(file, 'utf8');
      return FORBIDDEN.filter((rule) => rule.test(text)).map((rule) => `${relative(UI, file)}: ${rule}`);
    });
    expect(sources.length).toBeGreaterThan(5);
    expect(hits).toEqual([]);
  });
});
