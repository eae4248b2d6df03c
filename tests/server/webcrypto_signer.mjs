// Signs requests the way a browser page does, with WebCrypto's ECDSA P-256,
// as an independent check of the station's verifier.
//
// stdin:  {"privateKey"?: base64 PKCS#8, "requests": [{"method", "path", "ts",
//          "nonce", "body": base64}], "variants"?: true}
// stdout: {"privateKey", "publicKey": base64 SPKI, "signatures": [base64url],
//          "variants"?: {"rLeadingZero", "sLeadingZero", "rTopBit", "sTopBit",
//          "highS", "lowS"}}  (signatures of the first request)
import { webcrypto } from 'node:crypto';

const subtle = webcrypto.subtle;
const algorithm = { name: 'ECDSA', namedCurve: 'P-256' };
const signing = { name: 'ECDSA', hash: 'SHA-256' };
const halfOrder = BigInt('0x7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8');

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');  // no padding

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

async function signedText(r) {
  const body = Buffer.from(r.body ?? '', 'base64');
  const digest = new Uint8Array(await subtle.digest('SHA-256', body));
  const lines = [r.method, r.path === '' ? '/' : r.path, r.ts, r.nonce, b64url(digest)];
  return new TextEncoder().encode(lines.join('\n'));
}

const input = await readStdin();
let privateKey;
let publicKey;
if (input.privateKey) {
  privateKey = await subtle.importKey('pkcs8', Buffer.from(input.privateKey, 'base64'), algorithm, true, ['sign']);
  const jwk = await subtle.exportKey('jwk', privateKey);
  delete jwk.d;
  jwk.key_ops = ['verify'];
  publicKey = await subtle.importKey('jwk', jwk, algorithm, true, ['verify']);
} else {
  ({ privateKey, publicKey } = await subtle.generateKey(algorithm, true, ['sign', 'verify']));
}

const out = {
  privateKey: b64(await subtle.exportKey('pkcs8', privateKey)),
  publicKey: b64(await subtle.exportKey('spki', publicKey)),
  signatures: [],
};
for (const r of input.requests) {
  out.signatures.push(b64url(await subtle.sign(signing, privateKey, await signedText(r))));
}

if (input.variants && input.requests.length > 0) {
  // ECDSA signatures are random: sign until each shape has turned up.
  const text = await signedText(input.requests[0]);
  const wanted = {
    rLeadingZero: (r, s) => r[0] === 0,
    sLeadingZero: (r, s) => s[0] === 0,
    rTopBit: (r, s) => (r[0] & 0x80) !== 0,
    sTopBit: (r, s) => (s[0] & 0x80) !== 0,
    highS: (r, s) => BigInt('0x' + Buffer.from(s).toString('hex')) > halfOrder,
    lowS: (r, s) => BigInt('0x' + Buffer.from(s).toString('hex')) <= halfOrder,
  };
  out.variants = {};
  for (let i = 0; i < 100000 && Object.keys(out.variants).length < Object.keys(wanted).length; ++i) {
    const sig = new Uint8Array(await subtle.sign(signing, privateKey, text));
    const r = sig.subarray(0, 32);
    const s = sig.subarray(32);
    for (const [name, test] of Object.entries(wanted)) {
      if (!(name in out.variants) && test(r, s)) out.variants[name] = b64url(sig);
    }
  }
}
process.stdout.write(JSON.stringify(out));
