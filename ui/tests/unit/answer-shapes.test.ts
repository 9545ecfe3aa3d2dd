// The program's own answers (kept in tests/answers by the program's tests, which fail when
// the program's answer takes another shape) read by the page's readers: a member the page
// reads must come out as the program sent it, or as the page's documented reading of it.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { readAppInfo, readUpdateStatus } from '../../src/lib/appInfo';
import { readRelayStatus } from '../../src/screens/antigravity/model';
import { readInstallInfo } from '../../src/screens/connect/cards';
import { readMcpStatus } from '../../src/screens/connect/extensions';
import { readProfiles } from '../../src/screens/connect/SetupPanel';
import { readSellerStatus } from '../../src/screens/sell/model';
import { readPrefs } from '../../src/screens/settings/SettingsScreen';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

function kept(command: string): Json {
  return JSON.parse(readFileSync(new URL(`../answers/${command}.json`, import.meta.url), 'utf8')) as Json;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * Where the page's reading and the program's answer both have a member, the reading holds
 * the answer's value (a null in the answer lets the page choose its default). `readings`
 * names the members the page turns into something else, with what it must make of them.
 */
function differences(read: unknown, answer: unknown, readings: Record<string, (v: unknown) => unknown>, path = ''): string[] {
  if (path in readings) {
    const want = readings[path]!(answer);
    return JSON.stringify(read) === JSON.stringify(want) ? [] : [`${path}: read ${JSON.stringify(read)}, expected ${JSON.stringify(want)}`];
  }
  if (answer === null || answer === undefined) return [];
  if (Array.isArray(answer)) {
    if (!Array.isArray(read)) return [`${path}: the page read ${JSON.stringify(read)} from a list`];
    if (read.length !== answer.length) return [`${path}: the page kept ${read.length} of ${answer.length} entries`];
    return answer.flatMap((entry, i) => differences(read[i], entry, readings, `${path}[]`));
  }
  if (isRecord(answer)) {
    if (!isRecord(read)) return [`${path}: the page read ${JSON.stringify(read)} from an object`];
    return Object.keys(read)
      .filter((key) => key in answer)
      .flatMap((key) => differences(read[key], answer[key], readings, `${path}.${key}`));
  }
  return JSON.stringify(read) === JSON.stringify(answer) ? [] : [`${path}: read ${JSON.stringify(read)} from ${JSON.stringify(answer)}`];
}

const available = (v: unknown) => typeof v === 'string' && v.trim() !== '';

const CASES: { command: string; read: (answer: unknown) => unknown; readings?: Record<string, (v: unknown) => unknown>; members: string[] }[] = [
  // The bridge is the executable's path or null; the page asks only whether there is one.
  { command: 'mcp_status', read: readMcpStatus, readings: { '.bridge': available }, members: ['targets', 'bridge'] },
  { command: 'app_info', read: readAppInfo, members: ['version', 'platform', 'os', 'api_url', 'site_url', 'device', 'signed_in', 'persistent_session'] },
  { command: 'updates_status', read: readUpdateStatus, members: ['phase', 'current', 'version', 'required', 'downloaded', 'last_checked', 'error', 'left_aside'] },
  { command: 'desktop_prefs', read: readPrefs, readings: { '.background': (v) => v === true }, members: ['background', 'autostart'] },
  { command: 'install_info', read: readInstallInfo, members: ['command', 'needs_node', 'docs'] },
  { command: 'profiles_list', read: readProfiles, members: ['profiles', 'active'] },
  { command: 'sell_status', read: readSellerStatus, members: ['settings', 'has_token', 'running', 'tunnel', 'kinds'] },
  { command: 'antigravity_status', read: readRelayStatus, members: ['installed', 'relay', 'current', 'paused', 'models', 'listed'] },
];

describe("the page reads the program's answers", () => {
  it.each(CASES)('$command', ({ command, read, readings, members }) => {
    const answer = kept(command);
    expect(isRecord(answer)).toBe(true);
    const reading = read(answer);
    // The members the page relies on are in the program's answer and in the page's reading.
    for (const m of members) {
      expect(answer as Record<string, unknown>, `the program answers ${command}.${m}`).toHaveProperty(m);
      expect(reading as Record<string, unknown>, `the page reads ${command}.${m}`).toHaveProperty(m);
    }
    expect(differences(reading, answer, readings ?? {})).toEqual([]);
  });

  it('takes an MCP bridge only when the program names one', () => {
    const answer = kept('mcp_status') as Record<string, Json>;
    expect(readMcpStatus(answer).bridge).toBe(true);
    expect(readMcpStatus({ ...answer, bridge: null }).bridge).toBe(false);
    expect(readMcpStatus({ ...answer, bridge: '' }).bridge).toBe(false);
  });
});
