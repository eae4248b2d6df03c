// The UI's test host: the built page (ui/dist) served on 127.0.0.1 under the
// window's content security policy, and Debian's chromium driven by
// Playwright, with the fake station in the page before its script.
//
// Each NAME.test.mjs beside this file is the ctest entry UiPage.NAME (label
// e2e), run with node --test; unit/*.test.ts are Vitest's (UiRules).
//
// The build hands the places over in the environment: KV_UI_DIST (the built
// page), KV_UI_NODE_MODULES (this folder's packages, installed in the build
// tree) and optionally KV_CHROMIUM.
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { installFakeStation } from './fake_station.js';

const require = createRequire(path.join(process.env.KV_UI_NODE_MODULES ?? '.', 'noop.js'));
const { chromium } = require('playwright-core');

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.svg': 'image/svg+xml',
};

async function scriptHash(dist) {
  const [js] = (await readdir(path.join(dist, 'assets'))).filter((f) => f.endsWith('.js'));
  const digest = createHash('sha256').update(await readFile(path.join(dist, 'assets', js))).digest('base64');
  return `'sha256-${digest}'`;
}

// The window's policy, with the script's hash as the program adds it.
export function windowPolicy(hash) {
  return (
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
    `script-src 'self' ${hash}; connect-src ipc: ipc://localhost; object-src 'none'; ` +
    "base-uri 'none'; frame-ancestors 'none'"
  );
}

// Serves the built page's files on a free loopback port.
export async function startPageServer(dist = process.env.KV_UI_DIST) {
  if (!dist) throw new Error('KV_UI_DIST is not set');
  const policy = windowPolicy(await scriptHash(dist));
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.resolve(dist, rel);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(path.resolve(dist) + path.sep) || !type || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Security-Policy': policy }).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': policy }).end(body);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': policy }).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
}

// One test's page: a fresh context in the window's size with the fake
// station installed. `init` gives the fake's starting answers and scripts;
// `clock` (a Unix ms time) installs Playwright's clock, paused there, before
// the page loads. Also answers `errors`, the page's uncaught errors.
export async function openPage(browser, host, { init = {}, clock, reducedMotion } = {}) {
  const context = await browser.newContext({
    viewport: { width: 440, height: 640 },
    reducedMotion: reducedMotion ?? 'no-preference',
  });
  if (clock !== undefined) {
    // Set on the context before it has a page, the clock is only recorded and
    // each new document replays it, already paused at the time. Set on a page,
    // it would run in real time between the two calls, and the pause would
    // fail once a loaded machine let it run past the time.
    await context.clock.install({ time: clock - 60_000 });
    await context.clock.pauseAt(clock);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(installFakeStation, init);
  await page.goto(host.url);
  return { page, context, errors };
}

// The commands that the page called, as [{cmd, args}].
export function calls(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => c === undefined || x.cmd === c), cmd);
}
