// The service's catalog of skills and add-ons, the skills script address and the lines and
// settings that add the chosen add-ons to a tool. Catalog fields come from the service, so
// every field that lands in a command line is checked and quoted first; an add-on that fails
// a check is left out.

import { list, obj } from './model';
import { scriptBase, scriptExtension, scriptLang } from './runs';
import { shellQuote } from './snippets';

/** The Claude desktop app's own guide to its in-app gateway settings; the program's open_doc allows exactly this address. */
export const DESKTOP_GUIDE_URL = 'https://claude.com/docs/third-party/claude-desktop/in-app-configuration';

export interface CatalogEntry {
  key: string;
  name: string;
  summary: { vi: string; en: string };
  targets: string[];
  default_selected: boolean;
}

export type AddonKind = 'mcp' | 'claude_plugin' | 'codex_skill';

export interface Addon extends CatalogEntry {
  kind: AddonKind;
  command?: string[];
  url?: string;
  token_env?: string;
  sign_in?: boolean;
  marketplace?: { name: string; source: string };
}

export interface ConnectCatalog {
  skills: CatalogEntry[];
  addons: Addon[];
}

export const EMPTY_CATALOG: ConnectCatalog = { skills: [], addons: [] };

const KEY_FORM = /^[a-z0-9]+(-[a-z0-9]+)*$/;
const nonBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

function readEntry(raw: Record<string, unknown>, allowed: readonly string[]): CatalogEntry | null {
  if (typeof raw.key !== 'string' || !KEY_FORM.test(raw.key) || !nonBlank(raw.name)) return null;
  const summary = obj(raw.summary);
  const vi = typeof summary.vi === 'string' ? summary.vi : null;
  const en = typeof summary.en === 'string' ? summary.en : null;
  const targets = list(raw.targets).filter((t): t is string => typeof t === 'string' && allowed.includes(t));
  if (targets.length === 0) return null;
  return {
    key: raw.key,
    name: raw.name,
    summary: { vi: vi ?? en ?? '', en: en ?? vi ?? '' },
    targets,
    default_selected: raw.default_selected === true,
  };
}

export function parseCatalog(answer: unknown): ConnectCatalog {
  const raw = obj(answer);
  const skills = list(raw.skills).flatMap((s) => {
    const entry = readEntry(obj(s), ['claude', 'codex']);
    return entry ? [entry] : [];
  });
  const addons = list(raw.addons).flatMap((a) => {
    const r = obj(a);
    if (r.kind !== 'mcp' && r.kind !== 'claude_plugin' && r.kind !== 'codex_skill') return [];
    const entry = readEntry(r, ['claude', 'codex', 'desktop']);
    if (!entry) return [];
    const addon: Addon = { ...entry, kind: r.kind };
    const command = list(r.command).filter((w): w is string => typeof w === 'string');
    if (Array.isArray(r.command) && command.length > 0) addon.command = command;
    if (nonBlank(r.url)) addon.url = r.url;
    if (nonBlank(r.token_env)) addon.token_env = r.token_env;
    if (r.sign_in === true) addon.sign_in = true;
    const market = obj(r.marketplace);
    if (nonBlank(market.name) && nonBlank(market.source)) addon.marketplace = { name: market.name, source: market.source };
    return [addon];
  });
  return { skills, addons };
}

export interface SkillTarget {
  id: string;
  label: string;
  logo: string;
  catalogTarget: string | null;
  folder: string;
}

export const SkillTargets: readonly SkillTarget[] = [
  { id: 'claude', label: 'Claude Code / Desktop', logo: 'claude-code', catalogTarget: 'claude', folder: '.claude' },
  { id: 'codex', label: 'Codex', logo: 'codex', catalogTarget: 'codex', folder: '.codex' },
  { id: 'tolvara', label: 'TOLVARA', logo: 'tolvara', catalogTarget: 'codex', folder: '.tolvara' },
  { id: 'gemini', label: 'Gemini CLI', logo: 'gemini-cli', catalogTarget: null, folder: '.gemini' },
  { id: 'opencode', label: 'OpenCode', logo: 'opencode', catalogTarget: null, folder: '.config/opencode' },
  { id: 'cursor', label: 'Cursor', logo: 'cursor', catalogTarget: null, folder: '.cursor' },
  { id: 'copilot', label: 'GitHub Copilot', logo: 'copilot', catalogTarget: null, folder: '.copilot' },
  { id: 'droid', label: 'Factory Droid', logo: 'droid', catalogTarget: null, folder: '.factory' },
  { id: 'antigravity', label: 'Antigravity', logo: 'antigravity', catalogTarget: null, folder: '.gemini/config' },
];

export function skillTarget(id: string): SkillTarget {
  return SkillTargets.find((t) => t.id === id) ?? SkillTargets[0];
}

export function skillsFolder(id: string, os: string): string {
  const { folder } = skillTarget(id);
  return os === 'windows' ? `%USERPROFILE%\\${folder.replace(/\//g, '\\')}\\skills` : `~/${folder}/skills`;
}

/** The skills a target shows: those carrying its catalog target, or all for a target without one. */
export function shownSkills(catalog: ConnectCatalog, targetId: string): CatalogEntry[] {
  const target = skillTarget(targetId).catalogTarget;
  return target === null ? catalog.skills : catalog.skills.filter((s) => s.targets.includes(target));
}

export function initialSkillTarget(tool: string): string {
  return tool === 'codex' || tool === 'opencode' || tool === 'droid' ? tool : 'claude';
}

/** The address of the skills script; null when no key is fit for it. */
export function skillsScriptUrl(apiUrl: string, os: string, target: string, skills: readonly string[], action: 'install' | 'remove', language: string): string | null {
  const keys = [...new Set(skills.filter((k) => k.length <= 64 && KEY_FORM.test(k)))];
  if (keys.length === 0) return null;
  const base = scriptBase(apiUrl);
  if (base === null) return null;
  const params = new URLSearchParams();
  params.append('skills', keys.join(','));
  params.append('target', SkillTargets.some((t) => t.id === target) ? target : 'claude');
  if (action === 'remove') params.append('action', 'remove');
  params.append('lang', scriptLang(language));
  return `${base}/api/v1/connect/skills/install.${scriptExtension(os)}?${params.toString()}`;
}

export type AddonTarget = 'claude' | 'codex' | 'desktop';

export function initialAddonTarget(tool: string): AddonTarget {
  if (tool === 'codex') return 'codex';
  if (tool === 'claude-desktop') return 'desktop';
  return 'claude';
}

const GATEWAY_TOKEN = 'TOLVARA_API_KEY';
const API_KEY = /^[A-Za-z0-9._~+/=-]{8,256}$/;
const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]{0,127}$/;
const WORD = /^[A-Za-z0-9._~/:@%+=,^-]+$/;
const MARKET_NAME = /^[A-Za-z0-9._-]+$/;
const SAFE_WORD = /^[A-Za-z0-9._/:@%+=,-]+$/;

function isGateway(addon: Addon): boolean {
  return addon.kind === 'mcp' && addon.url !== undefined && addon.token_env === GATEWAY_TOKEN;
}

function validUrl(text: string): boolean {
  if (/[\s"'`\\]/.test(text)) return false;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

/** Whether every field of an add-on that can reach a command line is of a harmless form. */
export function addonIsSafe(addon: Addon): boolean {
  if (addon.command && !addon.command.every((w) => WORD.test(w))) return false;
  if (addon.url !== undefined && !validUrl(addon.url)) return false;
  if (addon.token_env !== undefined && !ENV_NAME.test(addon.token_env)) return false;
  if (addon.marketplace && (!MARKET_NAME.test(addon.marketplace.name) || !WORD.test(addon.marketplace.source))) return false;
  return true;
}

/** A word for the shell: as it is when it holds only harmless characters, else single-quoted. */
export function shellWord(word: string): string {
  return SAFE_WORD.test(word) ? word : shellQuote(word);
}

export interface AddonCommands {
  shell: string | null;
  inApp: string | null;
  desktop: string | null;
  signIn: string[];
  tokenEnv: string | null;
  needsNode: boolean;
}

const NODE_RUNNERS = ['npx', 'node', 'npm', 'pnpm', 'bunx'];

export function addonCommands(target: AddonTarget, os: string, selected: readonly string[], addons: readonly Addon[], apiKey?: string | null): AddonCommands {
  const chosen = addons.filter((a) => a.targets.includes(target) && selected.includes(a.key) && addonIsSafe(a));
  const key = apiKey && API_KEY.test(apiKey) ? apiKey : null;
  const envRef = (name: string) => (os === 'windows' ? `$env:${name}` : `$${name}`);
  const mcp = chosen.filter((a) => a.kind === 'mcp');
  const shell: string[] = [];

  if (target === 'claude') {
    for (const a of mcp) {
      if (a.command) {
        shell.push(`claude mcp add -s user ${a.key} -- ${a.command.map(shellWord).join(' ')}`);
      } else if (a.url) {
        const token = isGateway(a) && key ? key : a.token_env ? envRef(a.token_env) : null;
        const header = token ? ` -H "Authorization: Bearer ${token}"` : '';
        shell.push(`claude mcp add -s user --transport http ${a.key} ${shellWord(a.url)}${header}`);
      }
    }
    const plugins = chosen.filter((a) => a.kind === 'claude_plugin' && a.marketplace);
    for (const source of [...new Set(plugins.map((a) => a.marketplace!.source))]) {
      shell.push(`claude plugin marketplace add ${shellWord(source)}`);
    }
    for (const a of plugins) shell.push(`claude plugin install ${a.key}@${a.marketplace!.name}`);
  } else if (target === 'codex') {
    for (const a of mcp) {
      if (a.command) {
        shell.push(`codex mcp add ${a.key} -- ${a.command.map(shellWord).join(' ')}`);
      } else if (a.url) {
        shell.push(`codex mcp add ${a.key} --url ${shellWord(a.url)}${a.token_env ? ` --bearer-token-env-var ${a.token_env}` : ''}`);
      }
    }
    for (const a of mcp) if (!a.command && a.url && a.sign_in) shell.push(`codex mcp login ${a.key}`);
  }

  const skills = chosen.filter((a) => a.kind === 'codex_skill');
  const inApp = skills.length > 0 ? `$skill-installer ${skills.map((a) => a.key).join(' ')}` : null;

  let desktop: string | null = null;
  if (target === 'desktop') {
    const servers: Record<string, unknown> = {};
    for (const a of mcp) {
      if (!a.command && !a.url) continue;
      const words = a.command ?? ['npx', '-y', 'mcp-remote', a.url as string];
      const entry: Record<string, unknown> = { command: words[0], args: words.slice(1) };
      if (isGateway(a)) {
        entry.args = [...words.slice(1), '--header', 'Authorization:${AUTH_HEADER}'];
        entry.env = { AUTH_HEADER: `Bearer ${key ?? '<TOLVARA_API_KEY>'}` };
      }
      servers[a.key] = entry;
    }
    if (Object.keys(servers).length > 0) desktop = JSON.stringify({ mcpServers: servers }, null, 2);
  }

  const tokenOwner = chosen.find((a) => a.token_env !== undefined && !isGateway(a));
  const needsNode = mcp.some(
    (a) => (a.command !== undefined && NODE_RUNNERS.some((r) => a.command![0] === r || a.command![0].startsWith(`${r} `))) || (target === 'desktop' && a.url !== undefined && !a.command),
  );
  return {
    shell: shell.length > 0 ? shell.join('\n') : null,
    inApp,
    desktop,
    signIn: chosen.filter((a) => a.sign_in).map((a) => a.name),
    tokenEnv: tokenOwner?.token_env ?? null,
    needsNode,
  };
}
