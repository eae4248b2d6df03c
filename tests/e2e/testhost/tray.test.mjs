// The tray's events reach the page through the test host: "toast" shows its
// text as text, and "open-detect" opens the receipt picker, whose search runs
// on the real station over the fake devices.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openHostPage, startHost } from './host.mjs';

describe("the tray's events through the test host", () => {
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

  it('shows a toast as text, and searches for the receipt printer on "open-detect"', async () => {
    const { page, context, errors } = await openHostPage(browser, host);
    try {
      await page.getByText('Esperando a Kavri').waitFor();

      const text = '<b>Hola</b> desde la bandeja';
      await host.test('event', { name: 'toast', payload: text });
      const toast = page.getByRole('status');
      await toast.getByText(text, { exact: true }).waitFor();
      assert.equal(await toast.locator('b').count(), 0);

      await host.test('printers', { printers: [{ name: 'Térmica Caja 80', isDefault: true }] });
      await host.test('event', { name: 'open-detect' });
      await page.getByRole('heading', { name: 'Impresora de facturas' }).waitFor();
      await page.getByText('Térmica Caja 80').first().waitFor({ timeout: 20_000 });
      assert.equal(await host.calls('detect_devices'), 1);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
