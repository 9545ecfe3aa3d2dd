import { beforeEach, describe, expect, it } from 'vitest';
import { ReleaseNotes, notesFor, takeVersionChange } from '../../src/notes/releaseNotes';
import { fakeStorage } from '../support/fake-bridge';

const VERSIONS = [
  ['1.3.9', '2026-12-06'], ['1.3.8', '2026-12-04'], ['1.3.7', '2026-12-04'], ['1.3.6', '2026-11-29'],
  ['1.3.5', '2026-11-29'], ['1.3.4', '2026-11-27'], ['1.3.3', '2026-11-27'], ['1.3.2', '2026-11-22'],
  ['1.3.1', '2026-11-22'], ['1.3.0', '2026-11-22'], ['1.2.2', '2026-11-20'], ['1.2.1', '2026-11-19'],
  ['1.2.0', '2026-11-18'], ['1.1.6', '2026-11-15'], ['1.1.5', '2026-11-15'], ['1.1.4', '2026-11-15'],
  ['1.1.3', '2026-11-14'], ['1.1.2', '2026-11-14'], ['1.0.5', '2026-11-08'], ['1.0.4', '2026-11-03'],
  ['1.0.3', '2026-11-03'], ['1.0.2', '2026-11-03'], ['1.0.1', '2026-11-02'], ['1.0.0', '2026-11-02'],
];

const items = (text: string | null) => (text ?? '').split('\n').filter((l) => l.startsWith('- '));

describe('the release notes text', () => {
  it('has the product heading, then one section per version, newest first, with its date', () => {
    const lines = ReleaseNotes.split('\n');
    expect(lines[0]).toBe('# TOLVARA Connect');
    expect(lines[1]).toBe('');
    const headings = lines.filter((l) => l.startsWith('## '));
    expect(headings).toEqual(VERSIONS.map(([v, d]) => `## ${v} (${d})`));
  });

  it('gives every version a Vietnamese and an English part of the same length, only list lines', () => {
    const counts = VERSIONS.map(([v]) => {
      const vi = notesFor(v, 'vi');
      const en = notesFor(v, 'en');
      expect(vi, v).not.toBeNull();
      expect(en, v).not.toBeNull();
      expect(vi, v).not.toBe(en);
      for (const text of [vi, en]) {
        const lines = (text as string).split('\n').filter((l) => l.trim() !== '');
        expect(lines.every((l) => l.startsWith('- ') && l.trim().length > 2), v).toBe(true);
      }
      expect(items(vi).length, v).toBe(items(en).length);
      return items(en).length;
    });
    expect(counts.reduce((a, b) => a + b, 0)).toBe(78);
    expect(counts[0]).toBe(1);
    expect(Math.max(...counts)).toBe(13);
    expect(counts[VERSIONS.findIndex(([v]) => v === '1.1.2')]).toBe(13);
  });

  it('has the Vietnamese part first in every section', () => {
    for (const section of ReleaseNotes.split('\n## ').slice(1)) {
      expect(section.indexOf('### vi')).toBeGreaterThan(0);
      expect(section.indexOf('### vi')).toBeLessThan(section.indexOf('### en'));
    }
  });
});

const SAMPLE = [
  '# TOLVARA Connect',
  '',
  'For the editors.',
  '',
  '## 1.3.9 (2026-12-06)',
  '',
  '### vi',
  '',
  '- Một',
  '',
  '### en',
  '',
  '- One',
  '- Two',
  '',
  '## 1.3 (2026-01-01)',
  '',
  '### en',
  '- Short',
  '',
  '## 1.2.0 (2026-11-18)',
  '',
  '### vi',
  '',
  '- Chỉ tiếng Việt',
  '',
  '## 1.1.0 (2026-11-01)',
  '',
  '### vi',
  '',
  '',
].join('\n');

describe('notesFor', () => {
  it.each([
    ['1.3.9', 'en', '- One\n- Two'],
    ['1.3.9', 'vi', '- Một'],
    ['1.3', 'en', '- Short'],
    ['1.3.', 'en', null],
    ['1.2.0', 'en', '- Chỉ tiếng Việt'],
    ['1.2.0', 'fr', '- Chỉ tiếng Việt'],
    ['1.3', 'vi', null],
    ['1.1.0', 'vi', null],
    ['9.9.9', 'en', null],
    ['', 'en', null],
  ])('%s in %s → %j', (version, language, notes) => {
    expect(notesFor(version, language, SAMPLE)).toBe(notes);
  });

  it('matches the whole version: 1.3 is not 1.3.9', () => {
    expect(notesFor('1.3', 'en')).toBeNull();
    expect(notesFor('1.3.9', 'en')).toBe('- Fixed the sign-in code box: a dash or a space inside the code no longer makes a correct code count as wrong.');
  });

  it('reads notes written with Windows line ends', () => {
    expect(notesFor('1.3.9', 'en', SAMPLE.replace(/\n/g, '\r\n'))).toBe('- One\n- Two');
  });
});

describe("what's new after an update", () => {
  let storage: ReturnType<typeof fakeStorage>;
  beforeEach(() => {
    storage = fakeStorage();
  });

  it('stays closed on a first start and remembers the version', () => {
    expect(takeVersionChange('1.3.9', 'vi')).toBe(false);
    expect(storage.data.get('tva.choice.seen_version')).toBe('1.3.9');
  });

  it('opens once after an update, and after a downgrade to a version with notes', () => {
    storage.data.set('tva.choice.seen_version', '1.3.8');
    expect(takeVersionChange('1.3.9', 'en')).toBe(true);
    expect(takeVersionChange('1.3.9', 'en')).toBe(false);
    expect(takeVersionChange('1.3.8', 'en')).toBe(true);
  });

  it('stays closed for a version the notes do not know, yet remembers it', () => {
    storage.data.set('tva.choice.seen_version', '1.3.9');
    expect(takeVersionChange('1.4.0-test', 'vi')).toBe(false);
    expect(storage.data.get('tva.choice.seen_version')).toBe('1.4.0-test');
  });
});
