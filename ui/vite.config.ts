import { defineConfig } from 'vite';

// The built page is embedded in the program and served under the security policy of the
// window: one module script (which imports its other chunks), one style sheet, no inline
// script, no eval. Everything below keeps the output in that shape.
export default defineConfig({
  base: '/',
  publicDir: 'public',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
    legalComments: 'none',
  },
  server: {
    port: 1420,
    strictPort: true,
    host: '127.0.0.1',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // No modulepreload polyfill: it would be an inline script the policy refuses.
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        // The code of the screens not shown at start: loaded after the first screen is drawn.
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
});
