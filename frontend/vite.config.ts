import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// Qt 6.4's WebEngine is Chromium 102: everything is compiled down to what it runs.
const engine = 'chrome102';

// The log line format is local time; the tables are written for one fixed zone.
process.env.TZ = 'Asia/Shanghai';

// Qt's own copy of the WebChannel client, served by the shell: a classic script that is no part of
// the bundle, so it is written into the page after bundling rather than left for Vite to skip.
// Classic scripts run as they are parsed, module scripts only after: it is there before the bundle.
const qwebchannel: Plugin = {
  name: 'qwebchannel',
  transformIndexHtml: {
    order: 'post',
    handler: () => [{ tag: 'script', attrs: { src: '/qwebchannel.js' }, injectTo: 'head' }],
  },
};

// KaTeX's style sheet names each font three times (woff2, woff, ttf). The engine reads woff2, and
// the shell embeds the pages file by file: only the woff2 fonts go into the build.
const katexWoff2Only: Plugin = {
  name: 'katex-woff2-only',
  enforce: 'pre',
  transform(code, id) {
    if (!/katex(\.min)?\.css$/.test(id)) return null;
    return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, '');
  },
};

export default defineConfig({
  base: '/',
  plugins: [qwebchannel, katexWoff2Only],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: engine,
    cssTarget: engine,
    outDir: process.env.VELLUMO_PAGES_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // Fixed names: the shell's build embeds these files by name.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.{ts,tsx}'],
    environment: 'node',
    // Above every bounded wait in the tests, so a wait that runs out fails naming what it waited for.
    testTimeout: 30_000,
  },
});
