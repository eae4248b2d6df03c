// Public keys exported by WebCrypto as SubjectPublicKeyInfo, exactly as a
// browser page exports the key it pairs with.
//
// argv[2]: how many P-256 keys
// stdout:  {"p256": [base64 SPKI], "p384": base64 SPKI, "rsa": base64 SPKI}
import { webcrypto } from 'node:crypto';

const subtle = webcrypto.subtle;
const spki = async (pair) => Buffer.from(await subtle.exportKey('spki', pair.publicKey)).toString('base64');
const ec = (namedCurve) => subtle.generateKey({ name: 'ECDSA', namedCurve }, true, ['sign', 'verify']);

const count = Number(process.argv[2] ?? '1');
const out = { p256: [] };
for (let i = 0; i < count; ++i) out.p256.push(await spki(await ec('P-256')));
out.p384 = await spki(await ec('P-384'));
out.rsa = await spki(await subtle.generateKey(
    { name: 'RSASSA-PKCS1-v1_5', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: 'SHA-256' },
    true, ['sign', 'verify']));
process.stdout.write(JSON.stringify(out));
