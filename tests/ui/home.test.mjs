// The home screen: the role tests and where each row leads.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls } from './host.mjs';
import { count, entry, keepScreenshot, overview, pages, release, row, toast, waitHeld } from './screens_fixture.mjs';

const open = pages();

const action = (page, name) => row(page, name).locator('.btn');
const heading = (page) => page.getByRole('heading', { level: 1 });

const READY = overview({
  roles: {
    receipt: entry('receipt', 'ready', 'EPSON TM-T20III'),
    label: entry('label', 'ready', 'Zebra ZD220'),
    drawer: entry('drawer', 'ready', 'EPSON TM-T20III'),
    scale: entry('scale', 'ready', 'Puerto COM3'),
  },
});

describe('a role test', () => {
  it('shows the answer as the toast and loads the overview', async (t) => {
    const page = await open(t, {
      answers: { overview: READY },
      scripts: { test_role: [{ answer: 'Mandamos la factura de prueba.' }] },
    });
    const before = await count(page, 'overview');
    await action(page, 'Facturas').click();
    await toast(page).filter({ hasText: 'Mandamos la factura de prueba.' }).waitFor();
    assert.deepEqual(await calls(page, 'test_role'), [{ cmd: 'test_role', args: { role: 'receipt' } }]);
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'overview').length === n + 1, before);
  });

  it('keeps a PRINT-key scale on "…" until its answer', async (t) => {
    const page = await open(t, { answers: { overview: READY }, scripts: { test_role: [{ hold: true }] } });
    await action(page, 'Balanza').click();
    await waitHeld(page, 'test_role');
    // Eight seconds of listening pass on the station's side, not here.
    await page.clock.runFor(8000);
    assert.equal(await action(page, 'Balanza').innerText(), '…');
    assert.equal(await action(page, 'Balanza').isDisabled(), true);
    await release(page, 'test_role', { answer: 'No llegó ningún PRINT. Aprieta PRINT en la balanza mientras pruebas.' });
    await toast(page).filter({ hasText: 'No llegó ningún PRINT.' }).waitFor();
    assert.equal(await action(page, 'Balanza').innerText(), 'Probar');
    assert.equal(await action(page, 'Balanza').isEnabled(), true);
  });

  it('moves the busy mark to a second row, and the first test to end clears it', async (t) => {
    const page = await open(t, { answers: { overview: READY }, scripts: { test_role: [{ hold: true }, { hold: true }] } });
    await action(page, 'Balanza').click();
    await action(page, 'Etiquetas').click();
    await waitHeld(page, 'test_role', 2);
    assert.equal(await action(page, 'Etiquetas').innerText(), '…');
    assert.equal(await action(page, 'Balanza').innerText(), 'Probar');
    await release(page, 'test_role', { answer: '0.500 kg · Estable' });
    await toast(page).filter({ hasText: '0.500 kg · Estable' }).waitFor();
    assert.equal(await action(page, 'Etiquetas').innerText(), 'Probar');
    await release(page, 'test_role', { answer: 'Mandamos la etiqueta de prueba.' });
    await toast(page).filter({ hasText: 'Mandamos la etiqueta de prueba.' }).waitFor();
  });

  it('shows a failure by its text and still loads the overview', async (t) => {
    const text = 'No hay impresora de etiquetas asignada en Kavri Veveruv. Configúrala en Equipos.';
    const page = await open(t, { answers: { overview: READY }, scripts: { test_role: [{ fail: text }] } });
    const before = await count(page, 'overview');
    await action(page, 'Etiquetas').click();
    await toast(page).filter({ hasText: text }).waitFor();
    await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === 'overview').length === n + 1, before);
    assert.equal(await action(page, 'Etiquetas').innerText(), 'Probar');
  });
});

describe('where a row leads', () => {
  const lost = (role) => entry(role, 'offline', role === 'scale' ? 'Puerto COM3' : 'EPSON TM-T20III', 60_000);
  const cases = [
    ['the drawer row itself', { drawer: entry('drawer', 'unassigned') }, 'Cajón', 'main', 'Impresora de facturas'],
    ['the drawer row\'s "Conectar"', { drawer: entry('drawer', 'unassigned') }, 'Cajón', 'action', 'Impresora de facturas'],
    ['an offline drawer\'s "Conectar"', { drawer: lost('drawer') }, 'Cajón', 'action', 'Impresora de facturas'],
    ['an offline receipt printer\'s "Abrir"', { receipt: lost('receipt') }, 'Facturas', 'action', 'Colas'],
    ['an offline label printer\'s "Abrir"', { label: lost('label') }, 'Etiquetas', 'action', 'Colas'],
    ['an offline scale\'s "Conectar"', { scale: lost('scale') }, 'Balanza', 'action', 'Balanza'],
    ['the label row itself', {}, 'Etiquetas', 'main', 'Impresora de etiquetas'],
  ];
  for (const [what, roles, name, button, title] of cases) {
    it(`${what} opens "${title}"`, async (t) => {
      const page = await open(t, { answers: { overview: overview({ roles }) } });
      const target = button === 'main' ? row(page, name).getByTitle('Cambiar equipo') : action(page, name);
      await target.click();
      await heading(page).filter({ hasText: title }).waitFor();
    });
  }

  it('"Ajustes" and the queue link open their screens', async (t) => {
    const page = await open(t, { answers: { overview: overview({ queue: { pending: 1, stuck: 0 } }) } });
    await page.getByRole('button', { name: '1 en cola' }).click();
    await heading(page).filter({ hasText: 'Colas' }).waitFor();
    await page.getByRole('button', { name: '‹ Inicio' }).click();
    await page.getByRole('button', { name: 'Ajustes' }).click();
    await heading(page).filter({ hasText: 'Ajustes' }).waitFor();
  });
});

describe('the look', () => {
  const full = overview({
    queue: { pending: 1, stuck: 2 },
    updatePending: true,
    roles: {
      receipt: entry('receipt', 'ready', 'EPSON TM-T20III Receipt'),
      label: entry('label', 'offline', 'Zebra ZD220', 10_000),
      drawer: entry('drawer', 'busy', 'EPSON TM-T20III Receipt'),
      scale: entry('scale', 'error', 'Puerto COM3', 45_000),
    },
  });
  for (const colorScheme of ['light', 'dark']) {
    it(`home in ${colorScheme}`, async (t) => {
      const page = await open(t, { answers: { overview: full }, colorScheme });
      await page.getByText('Conectado con Colmado Ñandú').waitFor();
      await page.getByText('Kavri Veveruv se actualizará en un momento.').waitFor();
      assert.deepEqual(await page.getByRole('list', { name: 'Equipos' }).locator('.role-device').allInnerTexts(), [
        'EPSON TM-T20III Receipt',
        'Zebra ZD220',
        'Por EPSON TM-T20III Receipt',
        'Puerto COM3',
      ]);
      await keepScreenshot(page, `home-${colorScheme}`);
    });
  }

  it('says it waits for Kavri while no browser is paired, and shows no notice', async (t) => {
    const page = await open(t, { answers: { overview: overview({ store: null }) } });
    await page.locator('.home-store.muted', { hasText: 'Esperando a Kavri' }).waitFor();
    assert.equal(await page.getByText('se actualizará').count(), 0);
  });
});
