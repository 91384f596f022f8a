// Builds the benchmark page against the front end's own sources and
// packages (no dependencies of its own).
import { fileURLToPath } from 'node:url';

const ui = fileURLToPath(new URL('../../ui/', import.meta.url));
const fromUi = (name) => ({ find: new RegExp(`^${name}(/.*)?$`), replacement: `${ui}node_modules/${name}$1` });

export default {
  root: fileURLToPath(new URL('./page/', import.meta.url)),
  base: './',
  logLevel: 'warn',
  resolve: { alias: ['preact', 'micromark', 'micromark-extension-gfm'].map(fromUi) },
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: { outDir: process.env.BENCH_PAGE_DIR, emptyOutDir: true, reportCompressedSize: false },
};
