// Starts kavri-veveruv-testhost (KV_TESTHOST) on the built page (KV_UI_DIST)
// and drives it: its /test/ routes, and headless Debian chromium on its page.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(path.join(process.env.KV_UI_NODE_MODULES ?? '.', 'noop.js'));
const { chromium } = require('playwright-core');

// The host, once it printed "ready {url}". `stop()` ends it by its pid.
export async function startHost() {
  const child = spawn(process.env.KV_TESTHOST, ['--dist', process.env.KV_UI_DIST], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the test host did not get ready')), 30_000);
    child.once('exit', (code) => reject(new Error(`the test host ended (${code})`)));
    lines.on('line', (line) => {
      const m = /^ready (\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  const token = new URL(url).searchParams.get('token');
  const host = {
    url,
    token,
    async test(route, body) {
      const res = await fetch(new URL(`/test/${route}?token=${token}`, url), {
        method: 'POST',
        body: JSON.stringify(body ?? {}),
      });
      if (!res.ok) throw new Error(`/test/${route}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    // apiPort, dataDir, eventStreams and calls once the local server listens.
    async info() {
      for (let i = 0; i < 500; i++) {
        const info = await host.test('info');
        if (info.apiPort !== 0) return info;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error('the local server did not start');
    },
    // How many times the page called `cmd`.
    async calls(cmd) {
      return (await host.test('info')).calls[cmd] ?? 0;
    },
    // Waits until the page called `cmd` `count` times.
    async untilCalls(cmd, count) {
      for (let i = 0; i < 500; i++) {
        const n = await host.calls(cmd);
        if (n >= count) return n;
        await new Promise((r) => setTimeout(r, 20));
      }
      throw new Error(`${cmd} was not called ${count} times`);
    },
    stop() {
      if (child.exitCode !== null) return Promise.resolve();
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      return ended;
    },
  };
  return host;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
}

// The host's page in the window's size, once its events are connected.
// `clock` (a Unix ms time) installs Playwright's clock, paused there, before
// the page loads.
export async function openHostPage(browser, host, { clock } = {}) {
  const context = await browser.newContext({ viewport: { width: 440, height: 640 } });
  const page = await context.newPage();
  if (clock !== undefined) {
    await page.clock.install({ time: clock - 60_000 });
    await page.clock.pauseAt(clock);
  }
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  const before = (await host.info()).eventStreams;
  await page.goto(host.url);
  for (let i = 0; (await host.info()).eventStreams <= before; i++) {
    if (i > 500) throw new Error('the page did not open /events');
    await new Promise((r) => setTimeout(r, 20));
  }
  return { page, context, errors, dialogs };
}
