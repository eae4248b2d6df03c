// The settings screen: paired browsers, start with Windows, the update
// check and the fine settings saved from a working copy.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls } from './host.mjs';
import { NOW, count, pages, release, toast, waitHeld } from './screens_fixture.mjs';

const open = pages();

const ROLES = {
  drawer: { pin: 2, via: 'receipt' },
  label: { deviceId: 'win:Zebra ZD220', dpi: 203, heightMm: 25, language: 'tspl', widthMm: 50 },
  receipt: { cut: true, darkness: 136, deviceId: 'win:EPSON', marginDots: 0, paperMm: 80, widthDots: 576 },
  scale: {
    baud: 9600,
    dataBits: 7,
    deviceId: 'com:COM3',
    mode: 'weight',
    parity: 'even',
    protocol: 'toledo8217',
    stopBits: 1,
  },
};
const KEY = { keyId: 'k1', origin: 'https://caja.kavri.app', storeName: 'Colmado Ñandú', terminalName: 'Caja 2' };
const view = (extra = {}) => ({
  appVersion: '1.0.0',
  autostart: true,
  pairedKeys: [KEY],
  roles: ROLES,
  update: { checkedAt: null, message: null, state: 'idle', version: null },
  version: 1,
  ...extra,
});

async function settings(page, { fold = true } = {}) {
  await page.getByRole('button', { name: 'Ajustes' }).click();
  await page.getByRole('heading', { level: 1, name: 'Ajustes' }).waitFor();
  if (fold) {
    await page.getByText('Ajustes finos').click();
    await margin(page).waitFor();
  }
}
const margin = (page) => page.getByLabel('Margen izquierdo (puntos)');
const save = (page) => page.getByRole('button', { name: 'Guardar' });
const settingsLoaded = (page, n) =>
  page.waitForFunction((k) => window.__fake.calls.filter((c) => c.cmd === 'settings').length === k, n);

describe('loading', () => {
  it('shows only its head until the answer, then the keys, start, version and a closed fold', async (t) => {
    const keys = [
      KEY,
      { ...KEY, keyId: 'k2', origin: 'http://localhost:5173', terminalName: '' },
      // config.json is edited by hand at times.
      { ...KEY, keyId: 'k3', origin: 'no es un origen', terminalName: '' },
    ];
    const page = await open(t, { scripts: { settings: [{ hold: true }] } });
    await settings(page, { fold: false });
    await waitHeld(page, 'settings');
    assert.equal(await page.locator('main > *').count(), 1);
    await release(page, 'settings', { answer: view({ pairedKeys: keys }) });
    await page.getByText('Kavri Veveruv 1.0.0').waitFor();
    assert.deepEqual(await page.locator('.q-row .q-left').allInnerTexts(), [
      'Colmado Ñandú · Caja 2 · caja.kavri.app',
      'Colmado Ñandú · localhost:5173',
      'Colmado Ñandú · no es un origen',
      'Kavri Veveruv 1.0.0',
    ]);
    assert.equal(await page.getByLabel('Iniciar con Windows').isChecked(), true);
    assert.equal(await margin(page).isVisible(), false);
  });

  it('tells when no browser is paired', async (t) => {
    const page = await open(t, { answers: { settings: view({ pairedKeys: [] }) } });
    await settings(page, { fold: false });
    await page.getByText('Todavía ninguno. Conecta desde Kavri › Ajustes › Recibo › Equipos.').waitFor();
  });
});

describe('the fine settings', () => {
  it('sends the whole working copy, a cleared field as 0, and loads again', async (t) => {
    const page = await open(t, { answers: { settings: view({ roles: { ...ROLES, receipt: { ...ROLES.receipt, marginDots: 12 } } }) } });
    await settings(page);
    await margin(page).fill('');
    await page.getByLabel('Oscuridad de la factura').fill('152');
    await page.getByText('Más oscura').waitFor();
    await page.getByLabel('Cortar el papel al final').uncheck();
    await page.getByRole('radiogroup', { name: 'Pin del cajón' }).getByRole('radio', { name: 'Pin 5' }).click();
    await page.getByLabel('Ancho en mm').fill('58');
    await page.getByLabel('Alto en mm').fill('40');
    await page.getByLabel('Protocolo de la balanza').selectOption({ label: 'Con botón PRINT' });
    await save(page).click();
    await toast(page).filter({ hasText: 'Ajustes guardados.' }).waitFor();
    assert.deepEqual(await calls(page, 'save_roles'), [
      {
        cmd: 'save_roles',
        args: {
          roles: {
            drawer: { pin: 5, via: 'receipt' },
            label: { ...ROLES.label, heightMm: 40, widthMm: 58 },
            receipt: { ...ROLES.receipt, cut: false, darkness: 152, marginDots: 0 },
            scale: { ...ROLES.scale, protocol: 'printKey' },
          },
        },
      },
    ]);
    await settingsLoaded(page, 2);
  });

  it('keeps a refused value in its field and in the copy', async (t) => {
    const text = 'El margen va de 0 a 64 puntos.';
    const page = await open(t, { answers: { settings: view() }, scripts: { save_roles: [{ fail: text }] } });
    await settings(page);
    await margin(page).fill('80');
    await save(page).click();
    await toast(page).filter({ hasText: text }).waitFor();
    assert.equal(await margin(page).inputValue(), '80');
    assert.equal((await calls(page, 'save_roles'))[0].args.roles.receipt.marginDots, 80);
    assert.equal(await count(page, 'settings'), 1);
  });

  it('drops unsaved changes when a key is removed, and reloads on either answer', async (t) => {
    const page = await open(t, { answers: { settings: view() }, scripts: { remove_key: [{ answer: false }] } });
    await settings(page);
    await margin(page).fill('10');
    await page.getByRole('button', { name: 'Quitar' }).click();
    await settingsLoaded(page, 2);
    assert.deepEqual(await calls(page, 'remove_key'), [{ cmd: 'remove_key', args: { keyId: 'k1' } }]);
    await page.getByText('Ajustes finos').click();
    assert.equal(await margin(page).inputValue(), '0');
  });

  it('leaves the list as it was when removing a key fails', async (t) => {
    const page = await open(t, { answers: { settings: view() }, scripts: { remove_key: [{ fail: 'command remove_key failed' }] } });
    await settings(page);
    await margin(page).fill('10');
    await page.getByRole('button', { name: 'Quitar' }).click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'remove_key'));
    assert.equal(await count(page, 'settings'), 1);
    assert.equal(await margin(page).inputValue(), '10');
    assert.equal(await toast(page).count(), 0);
  });

  it('drops unsaved changes when a pairing prompt covers the screen', async (t) => {
    const page = await open(t, { answers: { settings: view() } });
    await settings(page);
    await margin(page).fill('10');
    await page.evaluate(
      (now) =>
        window.__fake.emit('pair-request', {
          requestId: 'r1',
          storeName: 'Otra tienda',
          terminalName: '',
          origin: 'https://caja.kavri.app',
          expiresAt: now + 60_000,
        }),
      NOW,
    );
    await page.getByRole('button', { name: 'No permitir' }).click();
    await page.getByRole('heading', { level: 1, name: 'Ajustes' }).waitFor();
    await settingsLoaded(page, 2);
    await page.getByText('Ajustes finos').click();
    assert.equal(await margin(page).inputValue(), '0');
  });
});

describe('start with Windows and updates', () => {
  it('shows what set_autostart answers, and keeps the switch on a failure', async (t) => {
    const page = await open(t, {
      answers: { settings: view({ autostart: true }) },
      scripts: { set_autostart: [{ answer: true }, { fail: 'Acceso denegado.' }] },
    });
    await settings(page, { fold: false });
    const autostart = page.getByLabel('Iniciar con Windows');
    await autostart.click();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'set_autostart'));
    assert.deepEqual((await calls(page, 'set_autostart'))[0].args, { enabled: false });
    assert.equal(await autostart.isChecked(), true);
    await autostart.click();
    await toast(page).filter({ hasText: 'Acceso denegado.' }).waitFor();
    assert.equal(await autostart.isChecked(), true);
  });

  it('reads "Buscando…" while the check runs, then toasts its outcome', async (t) => {
    const page = await open(t, { answers: { settings: view() }, scripts: { check_update: [{ hold: true }] } });
    await settings(page, { fold: false });
    await page.getByRole('button', { name: 'Buscar actualización' }).click();
    await waitHeld(page, 'check_update');
    const button = page.locator('.btn-soft');
    assert.equal(await button.innerText(), 'Buscando…');
    assert.equal(await button.isDisabled(), true);
    await release(page, 'check_update', { answer: { message: null, state: 'ready', version: '1.1.0' } });
    await toast(page).filter({ hasText: 'Versión 1.1.0 lista; se instala cuando no haya trabajos.' }).waitFor();
    assert.equal(await button.innerText(), 'Buscar actualización');
    assert.equal(await button.isEnabled(), true);
  });
});
