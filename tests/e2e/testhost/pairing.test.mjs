// A real pairing through the test host: a browser's WebCrypto key (made by
// tests/server/webcrypto_signer.mjs) asks the host's local server to pair
// while the page shows the prompt, and the person's answer decides it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { request } from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openHostPage, startHost } from './host.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const signer = path.join(here, '..', '..', 'server', 'webcrypto_signer.mjs');
const ORIGIN = 'https://kavri.app';

// Runs the signer on `input`.
function webcrypto(input) {
  return new Promise((resolve, reject) => {
    const child = execFile(process.execPath, [signer], (err, stdout) =>
      err ? reject(err) : resolve(JSON.parse(stdout)),
    );
    child.stdin.end(JSON.stringify(input));
  });
}

// One request to the local server, as a web page of ORIGIN sends it.
function send(port, method, target, headers, body = '') {
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: '127.0.0.1',
        port,
        method,
        path: target,
        headers: { Host: `127.0.0.1:${port}`, Origin: ORIGIN, 'X-Kavri-Veveruv': '1', ...headers },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// A new browser key and its pairing request, not yet answered.
async function askToPair(port, storeName) {
  const key = await webcrypto({ requests: [] });
  const der = Buffer.from(key.publicKey, 'base64');
  const keyId = createHash('sha256').update(der).digest().subarray(0, 16).toString('base64url');
  const body = JSON.stringify({
    keyId,
    publicKeySpki: key.publicKey,
    storeName,
    storeId: 'tienda-7',
    terminalName: 'Caja 2',
    origin: ORIGIN,
  });
  const answer = send(port, 'POST', '/v1/pair', { 'Content-Type': 'application/json' }, body);
  return { key, keyId, answer };
}

// GET /v1/status signed with the key.
async function signedStatus(port, key, keyId) {
  const ts = String(Date.now());
  const nonce = randomBytes(16).toString('base64url');
  const { signatures } = await webcrypto({
    privateKey: key.privateKey,
    requests: [{ method: 'GET', path: '/v1/status', ts, nonce, body: '' }],
  });
  return send(port, 'GET', '/v1/status', {
    'X-Veveruv-Key-Id': keyId,
    'X-Veveruv-Ts': ts,
    'X-Veveruv-Nonce': nonce,
    'X-Veveruv-Sig': signatures[0],
  });
}

// Waits for `locator` in the prompt; fails at once with the station's answer
// when the request was answered before the prompt showed.
async function shown(locator, answer) {
  const early = answer.then((r) => {
    throw new Error(`answered ${r.status} ${r.body} before the prompt showed`);
  });
  await Promise.race([locator.waitFor(), early]);
  early.catch(() => {});
}

describe('pairing through the test host', () => {
  let host;
  let browser;
  let info;
  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    info = await host.info();
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  const prompt = (page) => page.getByRole('alertdialog');
  const configText = () => readFile(path.join(info.dataDir, 'config.json'), 'utf8').catch(() => '');

  it('"Permitir" stores the key and the browser gets 200; its signed requests pass', async () => {
    const { page, context, errors } = await openHostPage(browser, host);
    try {
      const { key, keyId, answer } = await askToPair(info.apiPort, 'Tienda Norte');
      await shown(prompt(page).getByText('Tienda Norte', { exact: true }), answer);
      // Playwright's click waits out the 1,500 ms before "Permitir" takes a tap.
      await page.getByRole('button', { name: 'Permitir', exact: true }).click();
      const reply = await answer;
      assert.equal(reply.status, 200, reply.body);
      await prompt(page).waitFor({ state: 'detached' });
      const config = JSON.parse(await configText());
      assert.deepEqual(
        config.pairedKeys.map((k) => [k.keyId, k.storeName, k.origin]),
        [[keyId, 'Tienda Norte', ORIGIN]],
      );
      const status = await signedStatus(info.apiPort, key, keyId);
      assert.equal(status.status, 200, status.body);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('"No permitir" gives 403 and stores nothing', async () => {
    const { page, context } = await openHostPage(browser, host);
    try {
      const before = await configText();
      const { keyId, answer } = await askToPair(info.apiPort, 'Tienda Sur');
      await shown(prompt(page).getByText('Tienda Sur', { exact: true }), answer);
      await page.getByRole('button', { name: 'No permitir' }).click();
      const reply = await answer;
      assert.equal(reply.status, 403, reply.body);
      const after = await configText();
      assert.equal(after, before);
      assert.ok(!after.includes(keyId));
    } finally {
      await context.close();
    }
  });

  it('shows a store name with markup as its text', async () => {
    const { page, context, dialogs, errors } = await openHostPage(browser, host);
    try {
      const name = '<img src=x onerror=alert(1)>';
      const { answer } = await askToPair(info.apiPort, name);
      const bold = prompt(page).locator('.prompt-question b');
      await shown(bold, answer);
      assert.equal(await bold.textContent(), name);
      assert.equal(await bold.locator('*').count(), 0);
      await page.getByRole('button', { name: 'No permitir' }).click();
      assert.equal((await answer).status, 403);
      assert.deepEqual(dialogs, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
