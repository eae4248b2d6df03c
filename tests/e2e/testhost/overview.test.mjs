// The frame on the real station while `overview` fails, then hangs, then
// answers: the preparing splash stays, and the periodic refresh never sends
// a second `overview` while one is in flight.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openHostPage, startHost } from './host.mjs';

const T0 = Date.UTC(2027, 0, 4, 9, 0, 0);

describe('the overview through the test host', () => {
  let host;
  let browser;
  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  it('keeps preparing while overview fails or waits, with one in flight, then shows home', async () => {
    await host.test('overview', { mode: 'fail', text: 'La estación no responde.' });
    const { page, context, errors } = await openHostPage(browser, host, { clock: T0 });
    try {
      const preparing = page.getByText('Preparando Kavri Veveruv…');
      await host.untilCalls('overview', 1);
      await page.clock.runFor(1100);
      await preparing.waitFor();

      // The refresh tries again, and fails again.
      await page.clock.runFor(5000);
      assert.equal(await host.untilCalls('overview', 2), 2);
      await preparing.waitFor();

      // One that hangs: the next refreshes are dropped while it runs.
      await host.test('overview', { mode: 'wait' });
      await page.clock.runFor(5000);
      assert.equal(await host.untilCalls('overview', 3), 3);
      await page.clock.runFor(15000);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await host.calls('overview'), 3);
      await preparing.waitFor();

      // Its answer, the real station's, brings the home screen.
      await host.test('overview', { mode: 'normal' });
      await page.getByText('Esperando a Kavri').waitFor();
      assert.equal(await preparing.count(), 0);
      assert.equal(await host.calls('overview'), 3);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
