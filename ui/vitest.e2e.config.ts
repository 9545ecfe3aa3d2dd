import { defineConfig } from 'vitest/config';

// Browser flows against the built page in ui/dist (run `npm run build` first). One Chromium
// serves every test file (tests/e2e/global-setup.ts); each test has a browser context of its
// own, so the files share no state and run in two workers at once.
//
// The tests wait for what they start, never for a fixed time. The limits of those waits are
// sized for a loaded two-core machine, where Chromium, the page server and other builds share
// the processors: a check that passes at once on an idle machine can take seconds there.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['tests/e2e/global-setup.ts'],
    // A whole test holds several waits: its limit leaves room for more than one slow one.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    // expect.poll() gives up after 1 s unless told otherwise: far too short on a busy machine.
    expect: { poll: { timeout: 30_000 } },
    fileParallelism: true,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
