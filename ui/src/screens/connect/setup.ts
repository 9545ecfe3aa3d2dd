// Rules of the setup panel and the quick setup: where a tool's settings file is, how the
// chosen models read in one line, and which tools the quick setup offers.

import { readChoice, writeChoice } from '../../lib/prefs';
import { isInstalled, isSetupTool, type KeyModel, type ToolStatus } from './model';

/** The tools that can be set up for one project folder. */
export const FolderTools = ['claude-code', 'opencode', 'kilo', 'droid', 'crush', 'qwen-code', 'aider'] as const;

export function isFolderTool(tool: string): boolean {
  return (FolderTools as readonly string[]).includes(tool);
}

const ProjectConfigFiles: Readonly<Record<string, string[]>> = {
  'claude-code': ['.claude', 'settings.local.json'],
  opencode: ['opencode.json'],
  kilo: ['.kilo', 'kilo.jsonc'],
  droid: ['.factory', 'settings.local.json'],
  crush: ['.crush.json'],
  'qwen-code': ['.qwen', 'settings.json'],
  aider: ['.aider.conf.yml'],
};

const ToolConfigPaths: Readonly<Record<string, { posix: string; windows: string; file: string }>> = {
  'claude-code': { posix: '~/.claude', windows: '%USERPROFILE%\\.claude', file: 'settings.json' },
  opencode: { posix: '~/.config/opencode', windows: '%USERPROFILE%\\.config\\opencode', file: 'opencode.json' },
  kilo: { posix: '~/.config/kilo', windows: '%USERPROFILE%\\.config\\kilo', file: 'kilo.jsonc' },
  droid: { posix: '~/.factory', windows: '%USERPROFILE%\\.factory', file: 'settings.json' },
  crush: { posix: '~/.config/crush', windows: '%LOCALAPPDATA%\\crush', file: 'crush.json' },
  'qwen-code': { posix: '~/.qwen', windows: '%USERPROFILE%\\.qwen', file: 'settings.json' },
  aider: { posix: '~', windows: '%USERPROFILE%', file: '.aider.conf.yml' },
};

/** The desktop app a tool's setup closes and reopens, by system. */
const DesktopApps: Readonly<Record<string, { app: string; systems: string[] }>> = {
  codex: { app: 'ChatGPT (Codex app)', systems: ['macos', 'linux', 'windows'] },
  'claude-code': { app: 'Claude', systems: ['macos', 'windows'] },
  opencode: { app: 'OpenCode', systems: ['macos', 'linux', 'windows'] },
};

export function desktopAppOf(tool: string, os: string): string | null {
  const entry = DesktopApps[tool];
  return entry && entry.systems.includes(os) ? entry.app : null;
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** The settings file a setup writes: in the project folder for a folder tool, else the computer-wide one. */
export function configFilePath(tool: string, os: string, folder: string | null): string {
  const sep = os === 'windows' ? '\\' : '/';
  if (folder !== null && folder.length <= 1024 && !CONTROL.test(folder) && isFolderTool(tool)) {
    const trimmed = folder.trim() || '.';
    const parts = ProjectConfigFiles[tool].join(sep);
    const separators = os === 'windows' ? /[\\/]+$/ : /\/+$/;
    const bare = trimmed.replace(separators, '');
    return bare === '' ? `${trimmed}${parts}` : `${bare}${sep}${parts}`;
  }
  const paths = ToolConfigPaths[tool];
  if (!paths) return '';
  return `${os === 'windows' ? paths.windows : paths.posix}${sep}${paths.file}`;
}

/** The file named in the project-scope hint, without a leading "./" or ".\". */
export function hintFilePath(tool: string, os: string, folder: string): string {
  return configFilePath(tool, os, folder === '' ? '.' : folder).replace(/^\.[\\/]/, '');
}

/** The chosen models in one line: names, no repeats, a shared first word dropped. */
export function modelSummary(values: readonly (string | null | undefined)[], models: readonly KeyModel[]): string {
  const names: string[] = [];
  for (const value of values) {
    if (!value) continue;
    const name = models.find((m) => m.id === value)?.name || value;
    if (!names.includes(name)) names.push(name);
  }
  if (names.length > 1) {
    const first = names[0].split(' ')[0];
    if (names.every((n) => n.startsWith(`${first} `))) {
      return names.map((n) => n.slice(first.length + 1)).join(' · ');
    }
  }
  return names.join(' · ');
}

// ---------------------------------------------------------------------------------------
// Quick setup

/** Installed setup tools not yet on the service, in scan order; Kilo is left out (the program runs no Kilo script). */
export function quickCandidates(tools: readonly ToolStatus[]): ToolStatus[] {
  return tools.filter((t) => isSetupTool(t.id) && t.id !== 'kilo' && isInstalled(t) && t.connection !== 'tolvara');
}

const DISMISSED = 'quick_setup.dismissed_tools';
const OLD_FLAG = 'quick_setup.dismissed';

export function readDismissed(): string[] {
  try {
    const value: unknown = JSON.parse(readChoice(DISMISSED) ?? '');
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

export function storeDismissed(ids: readonly string[]): void {
  writeChoice(DISMISSED, JSON.stringify(ids));
}

/** The dismissed list; an empty one with the older flag set takes the current candidates once. */
export function dismissedFor(candidates: readonly string[]): string[] {
  const stored = readDismissed();
  if (stored.length === 0 && readChoice(OLD_FLAG) === '1' && candidates.length > 0) {
    storeDismissed(candidates);
    return [...candidates];
  }
  return stored;
}

export function allDismissed(candidates: readonly string[], dismissed: readonly string[]): boolean {
  return candidates.every((id) => dismissed.includes(id));
}

/** "Later": every current candidate joins the dismissed list. */
export function dismissCandidates(candidates: readonly string[]): void {
  const stored = readDismissed();
  storeDismissed([...stored, ...candidates.filter((id) => !stored.includes(id))]);
}

/** The error of a key-limit check, or null when the keys to create fit. */
export function keyLimitExceeded(maxKeys: number | null, inUse: number, needed: number): boolean {
  return maxKeys !== null && inUse + needed > maxKeys;
}
