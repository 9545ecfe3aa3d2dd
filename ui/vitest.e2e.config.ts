import { defineConfig } from 'vitest/config';

// Browser flows against the built page in ui/dist (run `npm run build` first). One Chromium
// serves every test file (tests/e2e/global-setup.ts); each test has a browser context of its
// own, so the files share no state and run in two workers at once.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['tests/e2e/global-setup.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: true,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
