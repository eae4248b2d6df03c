// A small point-of-sale page: it finds the station, pairs with a key of its
// own made by WebCrypto, and signs every later request with it, as the web
// app does. The test drives it through window.kavri; each call answers
// {status, body} (readable only when the station's CORS answer lets it) or
// throws what fetch threw.
const station = 'http://127.0.0.1:17321';
const subtle = crypto.subtle;
const algorithm = { name: 'ECDSA', namedCurve: 'P-256' };
const signing = { name: 'ECDSA', hash: 'SHA-256' };

let key = null;  // {keyId, privateKey}

const b64 = (bytes) => {
  let text = '';
  for (const b of new Uint8Array(bytes)) text += String.fromCharCode(b);
  return btoa(text);
};
const b64url = (bytes) => b64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

async function keyIdOf(spki) {
  return b64url(new Uint8Array(await subtle.digest('SHA-256', spki)).slice(0, 16));
}

async function answer(response) {
  const text = await response.text();
  let body = text;
  try {
    body = JSON.parse(text);
  } catch {
    // kept as text
  }
  return { status: response.status, body };
}

async function signedFetch(method, path, bodyText) {
  if (!key) throw new Error('sin llave');
  const bytes = new TextEncoder().encode(bodyText ?? '');
  const ts = String(Date.now());
  const nonce = b64url(crypto.getRandomValues(new Uint8Array(16)));
  const digest = b64url(await subtle.digest('SHA-256', bytes));
  const text = [method, path, ts, nonce, digest].join('\n');
  const sig = b64url(await subtle.sign(signing, key.privateKey, new TextEncoder().encode(text)));
  const headers = {
    'X-Kavri-Veveruv': '1',
    'X-Veveruv-Key-Id': key.keyId,
    'X-Veveruv-Ts': ts,
    'X-Veveruv-Nonce': nonce,
    'X-Veveruv-Sig': sig,
  };
  if (bodyText !== undefined) headers['Content-Type'] = 'application/json';
  return answer(await fetch(station + path, { method, headers, body: bodyText }));
}

window.kavri = {
  async hello() {
    const headers = key ? { 'X-Veveruv-Key-Id': key.keyId } : {};
    return answer(await fetch(station + '/v1/hello', { headers }));
  },

  // A new key pair whose private half never leaves WebCrypto, then the
  // pairing request, which waits for the person at the PC.
  async pair(storeName, storeId, terminalName) {
    const pair = await subtle.generateKey(algorithm, false, ['sign', 'verify']);
    const spki = await subtle.exportKey('spki', pair.publicKey);
    const keyId = await keyIdOf(spki);
    const body = JSON.stringify({
      keyId,
      publicKeySpki: b64(spki),
      storeName,
      storeId,
      terminalName,
      origin: location.origin,
    });
    const result = await answer(await fetch(station + '/v1/pair', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kavri-Veveruv': '1' },
      body,
    }));
    if (result.status === 200) {
      key = { keyId, privateKey: pair.privateKey };
      document.getElementById('state').textContent = 'emparejado';
    }
    return { ...result, keyId };
  },


  // The receipt drawn in a canvas, as the point of sale draws its tickets.
  async printReceipt(text) {
    const canvas = document.createElement('canvas');
    canvas.width = 576;
    canvas.height = 96;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#000';
    g.font = 'bold 48px sans-serif';
    g.fillText(text, 16, 64);
    const png = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    const body = { jobId: crypto.randomUUID(), png: b64(await png.arrayBuffer()), widthDots: 576, copies: 1,
                   cut: true, openDrawer: false, kind: 'receipt' };
    return signedFetch('POST', '/v1/print/receipt', JSON.stringify(body));
  },

  job(id) {
    return signedFetch('GET', `/v1/jobs/${id}`);
  },
};
