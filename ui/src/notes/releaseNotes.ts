// The release notes of every version, in both languages, and the "what's new" rule.

import { readChoice, writeChoice } from '../lib/prefs';
import ReleaseNotesText from './RELEASE_NOTES.md?raw';

export const ReleaseNotes: string = ReleaseNotesText;

/** Splits text at every line that begins with marker and drops what comes before the first. */
function sections(text: string, marker: string): string[] {
  return text
    .split(/\r?\n/)
    .reduce<string[][]>((parts, line) => {
      if (line.startsWith(marker)) {
        parts.push([line.slice(marker.length)]);
      } else if (parts.length > 0) {
        parts[parts.length - 1].push(line);
      }
      return parts;
    }, [])
    .map((lines) => lines.join('\n'));
}

/**
 * The notes of a version in a language: its "### <language>" part, else its Vietnamese
 * part, without the heading line and trimmed. null when the version or the part is missing
 * or empty.
 */
export function notesFor(version: string, language: string, notes: string = ReleaseNotes): string | null {
  const section = sections(notes, '## ').find((piece) => piece.split(/\s/, 1)[0] === version);
  if (section === undefined) {
    return null;
  }
  const parts = sections(section, '### ');
  const part = parts.find((p) => p.startsWith(`${language}\n`)) ?? parts.find((p) => p.startsWith('vi\n'));
  if (part === undefined) {
    return null;
  }
  const body = part.slice(part.indexOf('\n') + 1).trim();
  return body === '' ? null : body;
}

/**
 * Records the running version as seen and tells whether the release notes should open by
 * themselves: only when an earlier, different version was seen and the notes know this one.
 */
export function takeVersionChange(version: string, language: string, notes: string = ReleaseNotes): boolean {
  const seen = readChoice('seen_version');
  writeChoice('seen_version', version);
  return seen !== null && seen !== version && notesFor(version, language, notes) !== null;
}
