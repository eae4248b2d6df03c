// Small records for the screens' page tests, and the steps they share.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { after, before } from 'node:test';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, startPageServer } from './host.mjs';

// The page's clock stands still here, so the overview's `now` and the
// page's own time agree.
export const NOW = Date.UTC(2026, 2, 10, 15, 30, 0);

// Starts the page server and the browser for the test file; answers the way
// to open one test's page, past the intro, with the fake's answers and
// scripts. The page closes with the test, which fails on a page error or a
// policy violation.
export function pages() {
  let host;
  let browser;
  before(async () => {
    host = await startPageServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.close();
  });
  return async (t, { answers = {}, scripts = {}, colorScheme } = {}) => {
    const opened = await openPage(browser, host, { init: { answers, scripts }, clock: NOW });
    t.after(async () => {
      assert.deepEqual(opened.errors, []);
      assert.deepEqual(await opened.page.evaluate(() => window.__fake.violations), []);
      await opened.context.close();
    });
    if (colorScheme) await opened.page.emulateMedia({ colorScheme });
    await opened.page.clock.runFor(1100);
    return opened.page;
  };
}

// One overview role entry; `away` is how long ago it entered its state.
export function entry(role, state, deviceName = null, away = 60_000) {
  const deviceId = deviceName === null ? null : `win:${deviceName}`;
  return { role, deviceId, deviceName, state, sinceMs: state === 'unassigned' ? 0 : NOW - away, detail: null };
}

// An overview whose roles are given by role name (the rest unassigned).
export function overview({ roles = {}, store = 'Colmado Ñandú', queue = { pending: 0, stuck: 0 }, updatePending = false } = {}) {
  return {
    machineName: 'CAJA-1',
    now: NOW,
    queue,
    roles: ['receipt', 'label', 'drawer', 'scale'].map((r) => roles[r] ?? entry(r, 'unassigned')),
    server: { port: 17321, state: 'listening' },
    store,
    updatePending,
    version: '1.0.0',
  };
}

export function printer(name, { id = `win:${name}`, kind = 'windows', guess = null, isDefault = false, online = true, paperMm } = {}) {
  const p = { id, name, kind, online, guess, isDefault };
  if (paperMm !== undefined) p.paperMm = paperMm;
  return p;
}

// The home row of a role, by its display name.
export function row(page, name) {
  return page.locator('.role-row', { has: page.locator('.role-name', { hasText: name }) });
}

export function toast(page) {
  return page.locator('.toast');
}

export function waitHeld(page, cmd, n = 1) {
  return page.waitForFunction(([c, k]) => window.__fake.held(c) === k, [cmd, n]);
}

export function release(page, cmd, step) {
  return page.evaluate(([c, s]) => window.__fake.release(c, s), [cmd, step]);
}

export function count(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => x.cmd === c).length, cmd);
}

// Screenshots kept for a person to look at, beside the build's test files.
export async function keepScreenshot(page, name) {
  const dir = process.env.KV_UI_SHOTS ?? path.join(os.tmpdir(), 'kavri-veveruv-ui-shots');
  await mkdir(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}
