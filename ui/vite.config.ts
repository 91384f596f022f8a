import { defineConfig } from 'vitest/config';

// The build is embedded into the program and served from app://localhost, so
// every file is addressed from the root and nothing may be fetched from
// elsewhere at run time.
export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    target: 'safari16',
    // Media stays a separate file of its own: the page fetches the video
    // into a blob and the embedded table serves each file by path.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
