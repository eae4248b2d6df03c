// The device picker: its lists, its searches and the choice of a device.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls } from './host.mjs';
import {
  count,
  entry,
  keepScreenshot,
  overview,
  pages,
  printer,
  release,
  row,
  toast,
  waitHeld,
} from './screens_fixture.mjs';

const open = pages();

const heading = (page) => page.getByRole('heading', { level: 1 });
const items = (page) => page.locator('.pick-item .pick-title');
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);

// Opens the picker of a role from its home row.
async function picker(page, name) {
  await row(page, name).getByTitle('Cambiar equipo').click();
  await heading(page).waitFor();
}

const EPSON = printer('EPSON TM-T20III', { guess: 'receipt', paperMm: 80 });
const NETWORK = printer('Impresora de red 192.168.1.50', { id: 'net:192.168.1.50:9100', kind: 'network' });
const COM3 = { id: 'com:COM3', path: 'COM3', chip: 'CH340' };

describe('opening by "open-detect"', () => {
  it('lists and searches at once, and a listing that answers after the search is dropped', async (t) => {
    const page = await open(t, { scripts: { list_devices: [{ hold: true }], detect_devices: [{ hold: true }] } });
    await emit(page, 'open-detect');
    await heading(page).filter({ hasText: 'Impresora de facturas' }).waitFor();
    await waitHeld(page, 'list_devices');
    await waitHeld(page, 'detect_devices');
    await page.getByText('Buscando equipos…').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Buscar equipos' }).isDisabled(), true);

    await release(page, 'detect_devices', { answer: { printers: [EPSON, NETWORK], serialPorts: [] } });
    await items(page).filter({ hasText: NETWORK.name }).waitFor();
    assert.equal(await page.getByText('Buscando equipos…').count(), 0);
    // The listing, slowed by a busy spooler, carries the cache from before the search.
    await release(page, 'list_devices', { answer: { printers: [EPSON], serialPorts: [] } });
    // Its answer and the drawing it would cause run before the next call
    // from here: microtasks, no timer.
    assert.deepEqual(await items(page).allInnerTexts(), ['EPSON TM-T20IIISugerida', NETWORK.name]);
  });

  it('lets a listing that answers first be replaced by the search', async (t) => {
    const page = await open(t, {
      answers: { list_devices: { printers: [EPSON], serialPorts: [] } },
      scripts: { detect_devices: [{ hold: true }] },
    });
    await emit(page, 'open-detect');
    await items(page).first().waitFor();
    assert.equal(await items(page).count(), 1);
    await release(page, 'detect_devices', { answer: { printers: [EPSON, NETWORK], serialPorts: [] } });
    await items(page).filter({ hasText: NETWORK.name }).waitFor();
  });
});

describe('choosing a device', () => {
  it('from the drawer row, assigns the receipt printer, goes home and loads the overview', async (t) => {
    const page = await open(t, { answers: { list_devices: { printers: [EPSON], serialPorts: [COM3] } } });
    await picker(page, 'Cajón');
    assert.equal(await heading(page).innerText(), 'Impresora de facturas');
    const before = await count(page, 'overview');
    await items(page).filter({ hasText: 'Puerto COM3' }).click();
    await toast(page).filter({ hasText: 'Facturas: listo.' }).waitFor();
    await page.locator('.home').waitFor();
    assert.deepEqual(await calls(page, 'assign_role'), [
      { cmd: 'assign_role', args: { role: 'receipt', deviceId: 'com:COM3' } },
    ]);
    assert.equal(await count(page, 'overview'), before + 1);
  });

  it('keeps the picker open with the text when the choice is refused', async (t) => {
    const text = 'No se pudo guardar la configuración: permiso denegado';
    const page = await open(t, {
      answers: { list_devices: { printers: [EPSON], serialPorts: [] } },
      scripts: { assign_role: [{ fail: text }] },
    });
    await picker(page, 'Facturas');
    await items(page).first().click();
    await toast(page).filter({ hasText: text }).waitFor();
    assert.equal(await heading(page).innerText(), 'Impresora de facturas');
    assert.equal(await items(page).count(), 1);
  });

  it('removes the device of a role that has one', async (t) => {
    const page = await open(t, {
      answers: {
        overview: overview({ roles: { label: entry('label', 'ready', 'Zebra ZD220') } }),
        list_devices: { printers: [printer('Zebra ZD220', { guess: 'label' })], serialPorts: [] },
      },
    });
    await picker(page, 'Etiquetas');
    await items(page).first().waitFor();
    assert.equal(await items(page).first().innerText(), 'Zebra ZD220ActualSugerida');
    await page.getByRole('button', { name: 'Quitar este equipo' }).click();
    await toast(page).filter({ hasText: 'Etiquetas: sin equipo.' }).waitFor();
    assert.deepEqual((await calls(page, 'assign_role'))[0].args, { role: 'label', deviceId: null });
  });
});

describe('the printer lists', () => {
  const ports = { printers: [], serialPorts: [COM3, { id: 'com:COM4', path: 'COM4' }] };

  it('ends the serial ports with "No vemos impresoras todavía." when there is no printer', async (t) => {
    const page = await open(t, { answers: { list_devices: ports } });
    await picker(page, 'Facturas');
    await items(page).first().waitFor();
    assert.deepEqual(await page.locator('.pick-list > li').allInnerTexts(), [
      'Puerto COM3\nTérmica por puerto serie · CH340',
      'Puerto COM4\nTérmica por puerto serie',
      'No vemos impresoras todavía.',
    ]);
    // Nothing to remove while the role has no device.
    assert.equal(await page.getByRole('button', { name: 'Quitar este equipo' }).count(), 0);
  });

  it('lists no serial port for the label printer', async (t) => {
    const page = await open(t, { answers: { list_devices: ports } });
    await picker(page, 'Etiquetas');
    await page.getByText('No vemos impresoras todavía.').waitFor();
    assert.equal(await items(page).count(), 0);
  });

  it('shows the Windows guide with its three steps in bold', async (t) => {
    const page = await open(t, { answers: { list_devices: { printers: [], serialPorts: [] } } });
    await picker(page, 'Facturas');
    await page.getByRole('button', { name: 'Preparar impresora' }).click();
    assert.deepEqual(await page.locator('.pick-guide b').allInnerTexts(), [
      'Agregar dispositivo',
      'Agregarla manualmente',
      'Generic / Text Only',
    ]);
    assert.equal(await count(page, 'prepare_printer'), 1);
  });

  for (const colorScheme of ['light', 'dark']) {
    it(`the receipt picker in ${colorScheme}`, async (t) => {
      const page = await open(t, {
        colorScheme,
        answers: {
          overview: overview({ roles: { receipt: entry('receipt', 'ready', 'EPSON TM-T20III') } }),
          list_devices: {
            printers: [printer('HP Oficina', { guess: 'a4', isDefault: true }), NETWORK, EPSON],
            serialPorts: [COM3],
          },
        },
      });
      await picker(page, 'Facturas');
      await page.getByRole('button', { name: 'Preparar impresora' }).click();
      assert.deepEqual(await items(page).allInnerTexts(), [
        'EPSON TM-T20IIIActualSugerida',
        NETWORK.name,
        'HP Oficina',
        'Puerto COM3',
      ]);
      await keepScreenshot(page, `picker-receipt-${colorScheme}`);
    });
  }
});

describe('the scale', () => {
  const found = {
    deviceId: 'com:COM3',
    protocol: 'toledo8217',
    baud: 9600,
    dataBits: 7,
    parity: 'even',
    stopBits: 1,
    sample: '1.250 kg',
  };

  it('searches on demand, tells an empty answer, and assigns a found scale without its sample', async (t) => {
    const page = await open(t, { scripts: { scale_detect: [{ answer: [] }, { hold: true }] } });
    await picker(page, 'Balanza');
    await page.getByText('Toca «Buscar balanza» para probar los puertos de este equipo.').waitFor();
    assert.equal(await count(page, 'scale_detect'), 0);

    await page.getByRole('button', { name: 'Buscar balanza' }).click();
    await page.getByText('No encontramos una balanza. Revisa el cable y que esté encendida.').waitFor();

    await page.getByRole('button', { name: 'Buscar balanza' }).click();
    await page.getByText('Buscando la balanza (hasta 15 s)…').waitFor();
    await release(page, 'scale_detect', { answer: [found] });
    await page.locator('.pick-item').first().waitFor();
    assert.deepEqual(await page.locator('.pick-item').allInnerTexts(), ['COM3\n1.250 kg · toledo8217']);

    await page.locator('.pick-item').first().click();
    await toast(page).filter({ hasText: 'Balanza lista.' }).waitFor();
    await page.locator('.home').waitFor();
    const { sample: _sample, ...choice } = found;
    assert.deepEqual(await calls(page, 'assign_scale'), [{ cmd: 'assign_scale', args: { choice } }]);
  });

  it('keeps the list it had when a search fails', async (t) => {
    const busy = 'Kavri Veveruv está buscando la balanza. Espera a que termine.';
    const page = await open(t, { scripts: { scale_detect: [{ answer: [found] }, { fail: busy }] } });
    await picker(page, 'Balanza');
    await page.getByRole('button', { name: 'Buscar balanza' }).click();
    await page.locator('.pick-item').first().waitFor();
    await page.getByRole('button', { name: 'Buscar balanza' }).click();
    await toast(page).filter({ hasText: busy }).waitFor();
    assert.equal(await page.locator('.pick-item').count(), 1);
  });
});
