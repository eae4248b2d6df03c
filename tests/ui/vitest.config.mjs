// Vitest for the page's pure rules. The packages live in the build tree, so
// the tests use Vitest's globals rather than importing it, and its cache goes
// there too.
export default {
  cacheDir: process.env.KV_UI_CACHE,
  test: {
    root: new URL('.', import.meta.url).pathname,
    include: ['unit/**/*.test.ts'],
    globals: true,
    environment: 'node',
  },
};
