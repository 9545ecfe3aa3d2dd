// One list of commands: the page's command table (src/lib/client.ts) against the program's
// dispatcher table, read from the C++ sources under src/ wherever it lives there. Both must
// name the same commands with the same argument keys and split them alike into those the
// program answers at once and those it runs as tasks.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { AT_ONCE_COMMANDS, COMMANDS, commandArgs, type CommandName } from '../../src/lib/client';
import { DESKTOP_GUIDE_URL } from '../../src/screens/connect/catalog';

const ROOT = fileURLToPath(new URL('../../..', import.meta.url));

interface ProgramCommand {
  name: string;
  atOnce: boolean;
  /** The keys the page sends, in the order the program takes them (the application state aside). */
  keys: string[];
  /** The keys that may be missing or null. */
  optional: string[];
  file: string;
}

/** The source with its comments blanked out; string and character literals stay as they are. */
function withoutComments(source: string): string {
  let out = '';
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      while (i < source.length && source[i] !== '\n') i += 1;
    } else if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      const stop = end === -1 ? source.length : end + 2;
      out += source.slice(i, stop).replace(/[^\n]/g, ' ');
      i = stop;
    } else if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(source[i - 1] ?? ''))) {
      const start = i;
      i += 1;
      while (i < source.length && source[i] !== c) i += source[i] === '\\' ? 2 : 1;
      i += 1;
      out += source.slice(start, i);
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

/** The index of the bracket that closes the one at open; literals are skipped. */
function closing(source: string, open: number): number {
  let depth = 0;
  for (let i = open; i < source.length; i += 1) {
    const c = source[i];
    if (c === '"' || c === "'") {
      i += 1;
      while (i < source.length && source[i] !== c) i += source[i] === '\\' ? 2 : 1;
    } else if (c === '{' || c === '(') {
      depth += 1;
    } else if (c === '}' || c === ')') {
      depth -= 1;
      if (depth === 0) return i;
    }
  }
  throw new Error(`unbalanced bracket at ${open}`);
}

/** The parts of a bracketed list between its top-level commas. */
function topLevelItems(list: string): string[] {
  const items: string[] = [];
  let start = 0;
  for (let i = 0; i < list.length; i += 1) {
    const c = list[i];
    if (c === '{' || c === '(' || c === '"' || c === "'") {
      i = c === '"' || c === "'" ? closingQuote(list, i) : closing(list, i);
    } else if (c === ',') {
      items.push(list.slice(start, i));
      start = i + 1;
    }
  }
  items.push(list.slice(start));
  return items.map((item) => item.trim()).filter((item) => item !== '');
}

function closingQuote(source: string, open: number): number {
  let i = open + 1;
  while (i < source.length && source[i] !== source[open]) i += source[i] === '\\' ? 2 : 1;
  return i;
}

// A row: now("name", {arguments}, ...) or task("name", {arguments}, ...).
const ROW = /\b(now|task)\(\s*"([a-z0-9_]+)"\s*,\s*\{/g;

/** The command rows of one C++ source text. */
function tableRows(text: string, file: string): ProgramCommand[] {
  const source = withoutComments(text);
  return [...source.matchAll(ROW)].map((match) => {
    const open = (match.index ?? 0) + match[0].length - 1;
    const args = topLevelItems(source.slice(open + 1, closing(source, open)));
    const keyed = args.flatMap((arg) => {
      const key = /"([^"\\]*)"/.exec(arg);
      return key ? [{ key: key[1], optional: /\bopt_|ArgKind::optional_/.test(arg) }] : [];
    });
    return {
      name: match[2],
      atOnce: match[1] === 'now',
      keys: keyed.map((k) => k.key),
      optional: keyed.filter((k) => k.optional).map((k) => k.key),
      file,
    };
  });
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|cc|hpp|h)$/.test(name) ? [path] : [];
  });
}

/** The program's command table, from whichever files under src/ hold its rows. */
function programTable(): ProgramCommand[] {
  return sources(join(ROOT, 'src')).flatMap((file) => tableRows(readFileSync(file, 'utf8'), relative(ROOT, file)));
}

describe('reading the program table', () => {
  const FIXTURE = `
    // now("commented_out", {text("x")}),
    /* task("also_commented", {}), */
    Command now(std::string_view name, std::vector<ArgSpec> args, AtOnceBody body = nullptr) { return {}; }
    task("a_b", {kState, opt_text("keyId"), {"models", ArgKind::text_map},
                 opt_flag("listTolvara"), {"listed", ArgKind::optional_listed}}),
    now("c", {}, [](const App& app, const Args& a) { return f(app, "{", '}'); }),
    task("d", {{"profile", ArgKind::record, check_profile}, text("note"), flag("on")}, body),
    now("e", {{"quietSecs", ArgKind::optional_seconds}, text("tag")}),
  `;

  it('reads each row: name, at once or task, argument keys and which are optional', () => {
    expect(tableRows(FIXTURE, 'f.cpp').map(({ file, ...row }) => row)).toEqual([
      { name: 'a_b', atOnce: false, keys: ['keyId', 'models', 'listTolvara', 'listed'], optional: ['keyId', 'listTolvara', 'listed'] },
      { name: 'c', atOnce: true, keys: [], optional: [] },
      { name: 'd', atOnce: false, keys: ['profile', 'note', 'on'], optional: [] },
      { name: 'e', atOnce: true, keys: ['quietSecs', 'tag'], optional: ['quietSecs'] },
    ]);
  });
});

describe('the page and the program', () => {
  const program = programTable();
  const byName = new Map(program.map((c) => [c.name, c]));
  const page = Object.keys(COMMANDS) as CommandName[];

  it('find the program table under src/, each command once', () => {
    expect(program.length).toBeGreaterThan(0);
    const twice = program.filter((c, i) => program.findIndex((o) => o.name === c.name) !== i);
    expect(twice.map((c) => `${c.name} (${c.file})`)).toEqual([]);
  });

  it('name the same commands', () => {
    expect([...byName.keys()].sort()).toEqual([...page].sort());
  });

  it('give each command the same argument keys', () => {
    const differ = page.flatMap((name) => {
      const theirs = byName.get(name);
      const ours: readonly string[] = COMMANDS[name];
      if (!theirs || [...theirs.keys].sort().join() === [...ours].sort().join()) return [];
      return [`${name}: page [${ours.join(', ')}], program [${theirs.keys.join(', ')}] (${theirs.file})`];
    });
    expect(differ).toEqual([]);
  });

  it('split the commands alike into those answered at once and those run as tasks', () => {
    const program = [...byName.values()].filter((c) => c.atOnce).map((c) => c.name).sort();
    expect([...AT_ONCE_COMMANDS].sort()).toEqual(program);
  });

  it('fill in null by themselves only for arguments the program takes as optional', () => {
    const refused = page.flatMap((name) => {
      const theirs = byName.get(name);
      if (!theirs) return [];
      return Object.entries(commandArgs(name, []))
        .filter(([key, value]) => value === null && !theirs.optional.includes(key))
        .map(([key]) => `${name}.${key}`);
    });
    expect(refused).toEqual([]);
  });
});

describe('the Claude desktop guide', () => {
  it('opens an address that the program’s open_doc allows, byte for byte', () => {
    const allowList = sources(join(ROOT, 'src'))
      .map((file) => withoutComments(readFileSync(file, 'utf8')))
      .filter((text) => /\bis_linked_doc\s*\([^)]*\)\s*\{/.test(text));
    expect(allowList).toHaveLength(1);
    expect(allowList[0].match(/"[^"\n]*"/g)).toContain(`"${DESKTOP_GUIDE_URL}"`);
  });
});
