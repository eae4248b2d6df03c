import { defineConfig } from 'vite';

// The program carries exactly the page, one stylesheet, one script and the two
// images of public/; its embed step refuses any other file.
export default defineConfig({
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    target: 'es2020',
    // The script runs as a module; the window's engine needs no polyfill.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // The program stores the script Brotli-compressed: Terser's output is
    // smaller than esbuild's both raw and compressed. No map goes into dist.
    sourcemap: false,
    minify: 'terser',
    terserOptions: {
      ecma: 2020,
      module: true,
      compress: { passes: 2 },
      format: { comments: false },
    },
  },
});
