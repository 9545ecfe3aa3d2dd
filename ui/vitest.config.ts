import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // Some tests encode whole pictures; on a busy machine they take longer than the default.
    testTimeout: 60_000,
  },
});
