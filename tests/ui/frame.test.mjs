// The frame of the page: the screen rule and its splashes, the overview's
// refresh rules, the toast, the events and the pairing prompt.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { calls, launchBrowser, openPage, startPageServer } from './host.mjs';

const T0 = 1_800_000_000_000;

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

// A page on the paused clock; closes with the test.
async function open(t, options = {}) {
  const opened = await openPage(browser, host, { clock: T0, ...options });
  t.after(async () => {
    assert.deepEqual(opened.errors, []);
    assert.deepEqual(await opened.page.evaluate(() => window.__fake.violations), []);
    await opened.context.close();
  });
  return opened.page;
}

const overviewWith = (server) => ({
  machineName: 'CAJA-1',
  now: T0,
  queue: { pending: 0, stuck: 0 },
  roles: [],
  server,
  store: null,
  updatePending: false,
  version: '1.0.0',
});
const STARTING = overviewWith({ state: 'starting' });
const LISTENING = overviewWith({ port: 17321, state: 'listening' });

const request = (id, extra = {}) => ({
  requestId: id,
  storeName: 'Super Colmado',
  terminalName: 'Caja 2',
  origin: 'https://app.kavri.do',
  expiresAt: T0 + 60_000,
  ...extra,
});

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
const count = async (page, cmd) => (await calls(page, cmd)).length;
const brand = (page) => page.getByRole('img', { name: 'Kavri Veveruv' });
const prompt = (page) => page.getByRole('alertdialog');
const allowButton = (page) => page.getByRole('button', { name: 'Permitir', exact: true });
const refuseButton = (page) => page.getByRole('button', { name: 'No permitir' });
const toastText = (page) => page.getByRole('status').innerText();

describe('the screen rule', () => {
  it('shows the intro for 1,100 ms, then the chosen screen', async (t) => {
    const page = await open(t);
    assert.match((await brand(page).getAttribute('class')) ?? '', /brand-intro/);
    await page.clock.runFor(1099);
    assert.match((await brand(page).getAttribute('class')) ?? '', /brand-intro/);
    await page.clock.runFor(1);
    assert.match((await brand(page).getAttribute('class')) ?? '', /brand-sm/);
    assert.deepEqual(
      (await calls(page)).map((c) => c.cmd),
      ['overview', 'pending_pair'],
    );
  });

  it('shows a waiting request at once, over the intro', async (t) => {
    const page = await open(t, { init: { answers: { pending_pair: request('r1') } } });
    await prompt(page).waitFor();
    assert.equal(await page.locator('.brand-intro').count(), 0);
  });

  it('shows a request that arrives while pending_pair is still asked', async (t) => {
    const page = await open(t, { init: { scripts: { pending_pair: [{ hold: true }] } } });
    await emit(page, 'pair-request', request('r-event'));
    // The answer was taken before the request arrived.
    await page.evaluate(() => window.__fake.release('pending_pair', { answer: null }));
    await page.clock.runFor(2000);
    await prompt(page).waitFor();
    assert.match(await prompt(page).innerText(), /Super Colmado/);
  });

  it('keeps the preparing splash while overview fails, and tries again every 5,000 ms', async (t) => {
    const fail = { fail: 'AppState no está registrado.' };
    const page = await open(t, { init: { scripts: { overview: [fail, fail] } } });
    await page.clock.runFor(1100);
    await page.getByText('Preparando Kavri Veveruv…').waitFor();
    assert.match((await brand(page).getAttribute('class')) ?? '', /brand-pulse/);
    await page.clock.runFor(3899);
    assert.equal(await count(page, 'overview'), 1);
    await page.clock.runFor(1);
    assert.equal(await count(page, 'overview'), 2);
    await page.getByText('Preparando Kavri Veveruv…').waitFor();
    await page.clock.runFor(5000);
    assert.equal(await count(page, 'overview'), 3);
    assert.equal(await page.getByText('Preparando Kavri Veveruv…').count(), 0);
  });

  it('asks for the overview every 300 ms while the server starts, and stops once it listens', async (t) => {
    const page = await open(t, {
      init: { scripts: { overview: [{ answer: STARTING }, { answer: STARTING }, { answer: LISTENING }] } },
    });
    assert.equal(await count(page, 'overview'), 1);
    await page.clock.runFor(299);
    assert.equal(await count(page, 'overview'), 1);
    await page.clock.runFor(1);
    assert.equal(await count(page, 'overview'), 2);
    await page.clock.runFor(300);
    assert.equal(await count(page, 'overview'), 3);
    await page.clock.runFor(3000);
    assert.equal(await count(page, 'overview'), 3);
    assert.equal(await page.getByText('Preparando Kavri Veveruv…').count(), 0);
  });

  it('starts the 300 ms wait again from each newer overview', async (t) => {
    const page = await open(t, {
      init: { scripts: { overview: [{ answer: STARTING }, { answer: STARTING }, { answer: LISTENING }] } },
    });
    await page.clock.runFor(100);
    await emit(page, 'veveruv-changed');
    assert.equal(await count(page, 'overview'), 2);
    // The wait armed by the first overview was cancelled by the second.
    await page.clock.runFor(299);
    assert.equal(await count(page, 'overview'), 2);
    await page.clock.runFor(1);
    assert.equal(await count(page, 'overview'), 3);
  });

  it('leaves a failure in the starting chain to the 5,000 ms timer', async (t) => {
    const page = await open(t, {
      init: { scripts: { overview: [{ answer: STARTING }, { fail: 'x' }, { answer: LISTENING }] } },
    });
    await page.clock.runFor(300);
    assert.equal(await count(page, 'overview'), 2);
    await page.clock.runFor(4000);
    assert.equal(await count(page, 'overview'), 2);
    await page.getByText('Preparando Kavri Veveruv…').waitFor();
    await page.clock.runFor(700);
    assert.equal(await count(page, 'overview'), 3);
    assert.equal(await page.getByText('Preparando Kavri Veveruv…').count(), 0);
  });

  const busyCases = [
    ['with the program that holds the port', 'otro-agente.exe', 'Programa: otro-agente.exe'],
    ['without a process', null, null],
    ['with an empty process', '', null],
  ];
  for (const [what, process, line] of busyCases) {
    it(`shows the ports-busy splash ${what}`, async (t) => {
      const page = await open(t, {
        init: { answers: { overview: overviewWith({ process, state: 'portsBusy' }) } },
      });
      await page.clock.runFor(1100);
      const lines = await page.locator('main p').allInnerTexts();
      assert.deepEqual(lines, [
        'Otro programa usa los puertos de Kavri Veveruv.',
        ...(line ? [line] : []),
        'Ciérralo (o reinicia la PC) y vuelve a abrir Kavri Veveruv.',
      ]);
    });
  }

  it('runs one overview at a time, dropping the asks made meanwhile', async (t) => {
    const page = await open(t, { init: { scripts: { overview: [{ hold: true }] } } });
    await emit(page, 'veveruv-changed');
    await emit(page, 'veveruv-changed');
    await page.clock.runFor(5000);
    assert.equal(await count(page, 'overview'), 1);
    await page.evaluate(() => window.__fake.release('overview', { answer: null }));
    await emit(page, 'veveruv-changed');
    assert.equal(await count(page, 'overview'), 2);
  });
});

describe('the root', () => {
  it('shows a sentence instead of an empty window when a screen breaks', async (t) => {
    // An overview without its list of roles breaks the home screen.
    const page = await open(t, { init: { answers: { overview: { ...LISTENING, roles: null } } } });
    await page.clock.runFor(1100);
    await page.getByText('Algo salió mal. Vuelve a intentarlo.').waitFor();
  });
});

describe('the toast', () => {
  it('keeps its life when the same text comes again, and is replaced by a new one', async (t) => {
    const page = await open(t);
    await emit(page, 'toast', 'Impresora lista.');
    assert.equal(await toastText(page), 'Impresora lista.');
    await page.clock.runFor(2000);
    await emit(page, 'toast', 'Impresora lista.');
    await page.clock.runFor(1199);
    assert.equal(await toastText(page), 'Impresora lista.');
    await page.clock.runFor(1);
    assert.equal(await toastText(page), '');

    await emit(page, 'toast', 'Primero');
    await page.clock.runFor(3000);
    await emit(page, 'toast', 'Segundo');
    assert.equal(await toastText(page), 'Segundo');
    await page.clock.runFor(3199);
    assert.equal(await toastText(page), 'Segundo');
    await page.clock.runFor(1);
    assert.equal(await toastText(page), '');
  });

  it('shows outside texts as text', async (t) => {
    const page = await open(t);
    await emit(page, 'toast', '<img src=x onerror=alert(1)>');
    assert.equal(await toastText(page), '<img src=x onerror=alert(1)>');
    assert.equal(await page.locator('img[src=x]').count(), 0);
  });
});

describe('the events', () => {
  it('loads the overview on "veveruv-changed" and ignores unknown events', async (t) => {
    const page = await open(t);
    await emit(page, 'veveruv-changed');
    await emit(page, 'something-else', { a: 1 });
    assert.equal(await count(page, 'overview'), 2);
  });

  it('takes a payload as JSON text, as the window sends it, or as the value itself', async (t) => {
    const page = await open(t);
    await page.evaluate(() => window.__kavriEvent('toast', 'Texto suelto'));
    assert.equal(await toastText(page), 'Texto suelto');
    await page.evaluate(() => window.__kavriEvent('toast', '"Texto en JSON"'));
    assert.equal(await toastText(page), 'Texto en JSON');
    await page.evaluate((r) => window.__kavriEvent('pair-request', r), request('r-value'));
    await prompt(page).waitFor();
  });

  const receiptPicker = (page) => page.getByRole('heading', { name: 'Impresora de facturas' });

  it('opens the receipt picker with its search on "open-detect", once, however often it comes', async (t) => {
    const page = await open(t);
    await page.clock.runFor(1100);
    await emit(page, 'open-detect');
    await receiptPicker(page).waitFor();
    await emit(page, 'open-detect');
    assert.equal(await count(page, 'detect_devices'), 1);
  });

  it('replaces another picker by the receipt picker, which searches at once', async (t) => {
    const page = await open(t);
    await page.clock.runFor(1100);
    await page.getByRole('button', { name: /Etiquetas/ }).first().click();
    await page.getByRole('heading', { name: /etiquetas/i }).waitFor();
    assert.equal(await count(page, 'detect_devices'), 0);
    await emit(page, 'open-detect');
    await receiptPicker(page).waitFor();
    assert.equal(await count(page, 'detect_devices'), 1);
  });

  it('shows the picker and searches once a covering prompt is answered, and searches again after a later one', async (t) => {
    const page = await open(t);
    await page.clock.runFor(1100);
    await emit(page, 'pair-request', request('r1'));
    await emit(page, 'open-detect');
    await prompt(page).waitFor();
    assert.equal(await count(page, 'detect_devices'), 0);
    await refuseButton(page).click();
    await receiptPicker(page).waitFor();
    assert.equal(await count(page, 'detect_devices'), 1);
    await emit(page, 'pair-request', request('r2'));
    await refuseButton(page).click();
    await receiptPicker(page).waitFor();
    assert.equal(await count(page, 'detect_devices'), 2);
  });
});

describe('the pairing prompt', () => {
  it('asks with the store in bold, the terminal, and the origin with the seconds left', async (t) => {
    const page = await open(t, {
      init: {
        answers: { pending_pair: request('r1', { storeName: '<img src=x onerror=alert(1)>', expiresAt: T0 + 59_400 }) },
      },
    });
    const dialog = prompt(page);
    await dialog.waitFor();
    assert.equal(
      await dialog.getAttribute('aria-labelledby'),
      await dialog.locator('.prompt-question').getAttribute('id'),
    );
    assert.equal(await dialog.locator('.prompt-question b').innerText(), '<img src=x onerror=alert(1)>');
    assert.equal(await page.locator('img[src=x]').count(), 0);
    assert.equal(await dialog.getByText('Caja 2').count(), 1);
    assert.equal(await dialog.locator('.prompt-origin').innerText(), 'https://app.kavri.do · 59 s');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'No permitir');
  });

  const countdown = [
    [59_500, 'https://app.kavri.do · 60 s'],
    [400, 'https://app.kavri.do'],
  ];
  for (const [left, shown] of countdown) {
    it(`shows "${shown}" with ${left} ms left`, async (t) => {
      const page = await open(t, { init: { answers: { pending_pair: request('r1', { expiresAt: T0 + left }) } } });
      assert.equal(await page.locator('.prompt-origin').innerText(), shown);
    });
  }

  it('counts down each second, shows no terminal line without one, and stays at 0', async (t) => {
    const page = await open(t, {
      init: { answers: { pending_pair: request('r1', { terminalName: '', expiresAt: T0 + 2_000 }) } },
    });
    const origin = page.locator('.prompt-origin');
    assert.equal(await origin.innerText(), 'https://app.kavri.do · 2 s');
    assert.equal(await prompt(page).locator('p').count(), 2);
    await page.clock.runFor(1000);
    assert.equal(await origin.innerText(), 'https://app.kavri.do · 1 s');
    await page.clock.runFor(5000);
    assert.equal(await origin.innerText(), 'https://app.kavri.do');
    await prompt(page).waitFor();
  });

  it('takes "Permitir" only from 1,500 ms on', async (t) => {
    const page = await open(t, { init: { answers: { pending_pair: request('r1') } } });
    await page.clock.runFor(1499);
    assert.equal(await allowButton(page).isDisabled(), true);
    await allowButton(page).click({ force: true });
    assert.equal(await count(page, 'pair_respond'), 0);
    await page.clock.runFor(1);
    await allowButton(page).click();
    assert.deepEqual(await calls(page, 'pair_respond'), [
      { cmd: 'pair_respond', args: { requestId: 'r1', allow: true } },
    ]);
    assert.equal(await toastText(page), 'Listo: Kavri ya puede usar este equipo.');
    assert.equal(await prompt(page).count(), 0);
    // The overview is loaded after the answer.
    assert.equal(await count(page, 'overview'), 2);
  });

  it('refuses with Enter as soon as it shows', async (t) => {
    const page = await open(t, { init: { answers: { pending_pair: request('r1') } } });
    await page.keyboard.press('Enter');
    assert.deepEqual(await calls(page, 'pair_respond'), [
      { cmd: 'pair_respond', args: { requestId: 'r1', allow: false } },
    ]);
    assert.equal(await toastText(page), 'No se dio permiso.');
    assert.equal(await prompt(page).count(), 0);
  });

  it('is replaced by a new request, which guards "Permitir" afresh; the same one again changes nothing', async (t) => {
    const page = await open(t, { init: { answers: { pending_pair: request('r1') } } });
    await page.clock.runFor(1000);
    await emit(page, 'pair-request', request('r1'));
    await page.clock.runFor(500);
    assert.equal(await allowButton(page).isDisabled(), false);
    await emit(page, 'pair-request', request('r2', { storeName: 'Farmacia Luz' }));
    assert.match(await prompt(page).innerText(), /Farmacia Luz/);
    assert.equal(await allowButton(page).isDisabled(), true);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'No permitir');
    await page.clock.runFor(1500);
    await allowButton(page).click();
    assert.deepEqual((await calls(page, 'pair_respond')).map((c) => c.args.requestId), ['r2']);
  });

  const gone = [
    ['answers false', { answer: false }],
    ['fails', { fail: 'AppState no está registrado.' }],
  ];
  for (const [what, step] of gone) {
    it(`says the request was no longer waiting when pair_respond ${what} after "Permitir"`, async (t) => {
      const page = await open(t, {
        init: { answers: { pending_pair: request('r1') }, scripts: { pair_respond: [step] } },
      });
      await page.clock.runFor(61_000);
      await allowButton(page).click();
      assert.equal(await toastText(page), 'Esa solicitud ya no estaba esperando. Vuelve a emparejar desde Kavri.');
      assert.equal(await prompt(page).count(), 0);
    });
  }

  it('stays on show while pair_respond runs, and keeps a request that arrived meanwhile', async (t) => {
    const page = await open(t, {
      init: { answers: { pending_pair: request('r1') }, scripts: { pair_respond: [{ hold: true }] } },
    });
    await refuseButton(page).click();
    await refuseButton(page).click();
    assert.equal(await count(page, 'pair_respond'), 1);
    await prompt(page).waitFor();
    await emit(page, 'pair-request', request('r2', { storeName: 'Farmacia Luz' }));
    await page.evaluate(() => window.__fake.release('pair_respond', { answer: false }));
    assert.match(await prompt(page).innerText(), /Farmacia Luz/);
    assert.equal(await toastText(page), 'No se dio permiso.');
  });
});
