import { defineConfig } from 'vite';

// Dev-only: the pages on the fake bridge with canned scenarios, for looking at them in a browser.
// Not part of the product build (vite.config.ts builds index.html alone).
export default defineConfig({
  root: 'preview',
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: { target: 'chrome102', cssTarget: 'chrome102', outDir: '../preview-dist', emptyOutDir: true },
});
