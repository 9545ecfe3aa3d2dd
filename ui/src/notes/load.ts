// The release notes are read only by the what's-new dialog and the check after an update:
// their text loads as a chunk of its own, after the first screen.

export type ReleaseNotesModule = typeof import('./releaseNotes');

let loading: Promise<ReleaseNotesModule> | null = null;

export function loadReleaseNotes(): Promise<ReleaseNotesModule> {
  loading ??= import('./releaseNotes').catch((e: unknown) => {
    loading = null;
    throw e;
  });
  return loading;
}
