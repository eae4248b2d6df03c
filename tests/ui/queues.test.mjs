// The queues screen: the Windows queues, the purge, the history and its retry.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls } from './host.mjs';
import { NOW, count, pages, release, toast, waitHeld } from './screens_fixture.mjs';

const open = pages();

async function queues(page) {
  await page.getByRole('button', { name: 'Colas' }).click();
  await page.getByRole('heading', { level: 1, name: 'Colas' }).waitFor();
}

const section = (page, title) =>
  page.locator('.section', { has: page.getByRole('heading', { level: 2, name: title, exact: true }) });
const rows = (page, title) => section(page, title).locator('.q-row');

const job = (id, status, document = `Factura ${id}`, ago = 90_000) => ({
  document,
  id,
  status,
  submittedAt: NOW - ago,
});
const entry = (jobId, state, error) => ({
  createdAt: NOW - 30_000,
  deviceId: 'win:EPSON TM-T20III',
  ...(error === undefined ? {} : { error }),
  jobId,
  state,
  title: 'Factura',
  updatedAt: NOW - 20_000,
});
const EPSON = (jobs) => ({ deviceId: 'win:EPSON TM-T20III', jobs, name: 'EPSON TM-T20III' });

describe('loading', () => {
  it('shows "Cargando…" and the history heading until the first answer, then the empty texts', async (t) => {
    const page = await open(t, { scripts: { queue_view: [{ hold: true }] } });
    await queues(page);
    await waitHeld(page, 'queue_view');
    await page.getByText('Cargando…').waitFor();
    await section(page, 'Historial').waitFor();
    assert.equal(await page.getByText('Todavía no hay trabajos.').count(), 0);
    await release(page, 'queue_view', { answer: { history: [], printers: [] } });
    await page.getByText('Las colas de Windows aparecen cuando asignas una impresora de Windows.').waitFor();
    await page.getByText('Todavía no hay trabajos.').waitFor();
    assert.equal(await page.getByText('Cargando…').count(), 0);
  });

  it('loads again on "veveruv-changed" and on every refresh tick, and keeps the last answer on a failure', async (t) => {
    const page = await open(t, {
      answers: { queue_view: { history: [entry('j1', 'done')], printers: [] } },
    });
    await queues(page);
    await rows(page, 'Historial').first().waitFor();
    assert.equal(await count(page, 'queue_view'), 1);
    await page.evaluate(() => window.__fake.emit('veveruv-changed'));
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'queue_view').length === 2);
    await page.evaluate(() => window.__fake.script('queue_view', { fail: 'Algo salió mal. Vuelve a intentarlo.' }));
    await page.clock.runFor(5000);
    await toast(page).filter({ hasText: 'Algo salió mal. Vuelve a intentarlo.' }).waitFor();
    assert.equal(await count(page, 'queue_view'), 3);
    assert.equal(await rows(page, 'Historial').count(), 1);
  });
});

describe('the Windows queues', () => {
  it('lists the jobs with their state, and "Trabajo {id}" for a job without a document', async (t) => {
    const page = await open(t, {
      answers: {
        queue_view: {
          history: [],
          printers: [
            EPSON([job(7, 'waiting'), job(8, 'printed', ''), job(9, 'error', 'Reporte', 30_000)]),
            { deviceId: 'win:Zebra ZD220', jobs: [], name: 'Zebra ZD220' },
          ],
        },
      },
    });
    await queues(page);
    await rows(page, 'EPSON TM-T20III').first().waitFor();
    assert.deepEqual(await rows(page, 'EPSON TM-T20III').allInnerTexts(), [
      'Factura 7 · hace 2 min\nEn espera',
      'Trabajo 8 · hace 2 min\nImpresa',
      'Reporte · hace un momento\nCon error',
    ]);
    await section(page, 'Zebra ZD220').getByText('La cola está vacía.').waitFor();
    // Only stuck jobs are cleared; a queue of failed ones offers nothing.
    assert.equal(await page.getByRole('button', { name: 'Limpiar cola atascada' }).count(), 0);
  });

  it('clears a stuck queue, tells how many went, and loads again', async (t) => {
    const page = await open(t, {
      answers: { queue_view: { history: [], printers: [EPSON([job(7, 'stuck'), job(8, 'waiting')])] } },
      scripts: { purge_queue: [{ answer: 1 }, { fail: 'Esa impresora no está instalada en esta PC.' }] },
    });
    await queues(page);
    const purge = section(page, 'EPSON TM-T20III').getByRole('button', { name: 'Limpiar cola atascada' });
    await purge.click();
    await toast(page).filter({ hasText: 'Se quitó 1 trabajo atascado.' }).waitFor();
    assert.deepEqual(await calls(page, 'purge_queue'), [
      { cmd: 'purge_queue', args: { deviceId: 'win:EPSON TM-T20III' } },
    ]);
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'queue_view').length === 2);
    await purge.click();
    await toast(page).filter({ hasText: 'Esa impresora no está instalada en esta PC.' }).waitFor();
    assert.equal(await count(page, 'queue_view'), 2);
  });
});

describe('the history', () => {
  it('offers "Reintentar" for finished jobs only and shows a job\'s error on its own line', async (t) => {
    const states = ['queued', 'printing', 'done', 'failed', 'stuck'];
    const page = await open(t, {
      answers: {
        queue_view: {
          history: states.map((s) =>
            entry(`j-${s}`, s, s === 'failed' ? 'La impresora no respondió.' : undefined),
          ),
          printers: [],
        },
      },
    });
    await queues(page);
    await rows(page, 'Historial').first().waitFor();
    assert.deepEqual(await rows(page, 'Historial').allInnerTexts(), [
      'Factura · hace un momento\nEn cola',
      'Factura · hace un momento\nImprimiendo',
      'Factura · hace un momento\nImpresa\nReintentar',
      'Factura · hace un momento\nLa impresora no respondió.\nNo se imprimió\nReintentar',
      'Factura · hace un momento\nAtascada\nReintentar',
    ]);
  });

  it('sends a job again, says so and loads again', async (t) => {
    const page = await open(t, { answers: { queue_view: { history: [entry('j1', 'failed', 'Sin papel.')], printers: [] } } });
    await queues(page);
    await page.getByRole('button', { name: 'Reintentar' }).click();
    await toast(page).filter({ hasText: 'Lo mandamos otra vez.' }).waitFor();
    assert.deepEqual(await calls(page, 'retry_job'), [{ cmd: 'retry_job', args: { jobId: 'j1' } }]);
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === 'queue_view').length === 2);
  });
});
