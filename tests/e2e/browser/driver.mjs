// The browser side of the whole-program test, run inside the program's own
// network namespace: it serves the web app at https://caja.kavri.app (a
// local HTTPS server with a certificate made for this run), starts Debian's
// chromium through Playwright and runs the test's commands in the page.
//
// The test talks to it over fd 3, one JSON object a line each way:
//   -> {"cmd": "open", "grant": bool}   a fresh profile, with or without the
//                                       local-network permission; loads the app
//   -> {"cmd": "call", "fn", "args"}    window.kavri[fn](...args) in the page
//   -> {"cmd": "preflights"}            the OPTIONS requests seen so far
//   <- {"ok": true, "value"} or {"ok": false, "error", "console"}
// It starts with {"ok": true, "value": {"browser": version}} and ends when
// fd 3 closes.
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const work = process.env.KV_BROWSER_WORK;
const origin = 'https://caja.kavri.app';
const appPort = 8443;

// A certificate for the app's host alone; chromium accepts it by its key's
// hash, so nothing else is trusted.
const keyFile = path.join(work, 'app-key.pem');
const certFile = path.join(work, 'app-cert.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
                         '-keyout', keyFile, '-out', certFile, '-days', '2', '-subj', '/CN=caja.kavri.app',
                         '-addext', 'subjectAltName=DNS:caja.kavri.app'], { stdio: 'ignore' });
const spki = new X509Certificate(fs.readFileSync(certFile)).publicKey.export({ type: 'spki', format: 'der' });
const spkiHash = createHash('sha256').update(spki).digest('base64');

const files = { '/': 'index.html', '/app.js': 'app.js' };
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) }, (req, res) => {
  const file = files[new URL(req.url, origin).pathname];
  if (!file) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': types[path.extname(file)] });
  res.end(fs.readFileSync(path.join(here, 'app', file)));
});
await new Promise((resolve) => server.listen(appPort, '127.0.0.1', resolve));

const browser = await chromium.launch({
  executablePath: process.env.KV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    // The namespace maps this process to root, and chromium's own sandbox
    // needs namespaces that a nested one cannot make.
    '--no-sandbox',
    `--host-resolver-rules=MAP caja.kavri.app:443 127.0.0.1:${appPort}`,
    `--ignore-certificate-errors-spki-list=${spkiHash}`,
    // The app's server counts as the public internet, as the real one is, so
    // the browser's rules for reaching the PC's own addresses apply.
    `--ip-address-space-overrides=127.0.0.1:${appPort}=public`,
  ],
});

let context = null;
let page = null;
let consoleLines = [];
let preflights = [];

async function open(grant) {
  if (context) await context.close();
  context = await browser.newContext();
  if (grant) await context.grantPermissions(['local-network-access'], { origin });
  page = await context.newPage();
  consoleLines = [];
  preflights = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  const cdp = await context.newCDPSession(page);
  const methods = new Map();
  cdp.on('Network.requestWillBeSent', (e) => methods.set(e.requestId, { method: e.request.method, url: e.request.url }));
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => {
    const seen = methods.get(e.requestId);
    if (seen?.method === 'OPTIONS') preflights.push({ url: seen.url, headers: e.headers });
  });
  await cdp.send('Network.enable');
  await page.goto(origin + '/');
  return {};
}

async function run(message) {
  switch (message.cmd) {
    case 'open':
      return open(message.grant);
    case 'call':
      return page.evaluate(([fn, args]) => window.kavri[fn](...args), [message.fn, message.args ?? []]);
    case 'preflights':
      return preflights;
    default:
      throw new Error(`unknown command ${message.cmd}`);
  }
}

const channel = new net.Socket({ fd: 3, readable: true, writable: true });
const send = (reply) => channel.write(JSON.stringify(reply) + '\n');
send({ ok: true, value: { browser: browser.version() } });
// One command at a time, in order.
let queue = Promise.resolve();
readline.createInterface({ input: channel }).on('line', (line) => {
  queue = queue.then(async () => {
    try {
      send({ ok: true, value: await run(JSON.parse(line)) });
    } catch (e) {
      send({ ok: false, error: String(e.message ?? e).split('\n')[0], console: consoleLines });
    }
  });
}).on('close', async () => {
  await queue;
  await browser.close();
  server.close();
  process.exit(0);
});
