// The sizes of the page's script and stylesheet, raw and Brotli-compressed
// (as the program stores them), against their goals: the script under 80 KB
// minified, its Brotli form under a third of that.
//
//   node bench/ui/sizes.mjs build/release/ui/dist
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = process.argv[2] ?? 'build/release/ui/dist';
const assets = path.join(dist, 'assets');
for (const name of readdirSync(assets).sort()) {
  const raw = readFileSync(path.join(assets, name));
  const packed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_LGWIN]: constants.BROTLI_MAX_WINDOW_BITS,
      [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
    },
  });
  const ratio = packed.length / raw.length;
  let goal = '';
  if (name.endsWith('.js')) {
    const within = raw.length < 80 * 1024 && ratio < 1 / 3;
    goal = within ? '  within its goal' : '  OVER its goal (80 KB, a third)';
  }
  console.log(`${name.padEnd(28)} ${String(raw.length).padStart(7)} B  brotli ${String(packed.length).padStart(6)} B  (${(ratio * 100).toFixed(1)} %)${goal}`);
}
