// A loopback update site for the self-update: the version file, the installer, its release manifest
// and the manifest's detached Ed25519 signature, served the way a test sets them, with every
// request kept.

import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { createServer } from 'node:http';
import { bounded } from './app.mjs';

export const INSTALLER = 'vellumo-client-x86_64-installer.run';

// A signing key as the build would hold it: the public half as 64 hex digits.
export function makeSigningKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return {
    publicHex: raw.toString('hex'),
    // The raw 64-byte signature of `bytes`.
    sign: (bytes) => sign(null, Buffer.from(bytes), privateKey),
  };
}

// The release manifest of `installer` as scripts/release-sign.sh writes it; `bend` changes fields.
export function manifestOf(installer, bend = {}) {
  const fields = {
    product: 'vellumo-client',
    platform: 'linux-x86_64',
    version: '0.2.4',
    file: INSTALLER,
    size: installer.length,
    sha256: createHash('sha256').update(installer).digest('hex'),
    ...bend,
  };
  return Buffer.from(`${JSON.stringify(fields)}\n`);
}

// Serves a release: the installer, its manifest and the manifest's signature (null: 404).
export function publish(site, { installer, manifest, signature }) {
  site.set(INSTALLER, installer);
  site.set(`${INSTALLER}.manifest.json`, manifest);
  site.set(`${INSTALLER}.manifest.json.sig`, signature);
}

// Each file is { status = 200, body, cut }: `cut` sends only that many bytes of the body after
// declaring its whole length, then drops the connection. A file not set answers 404.
export async function startUpdateSite() {
  const files = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ path: req.url, method: req.method, headers: req.headers, at: Date.now() });
    const file = files.get(req.url);
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const body = Buffer.from(file.body ?? '');
    res.writeHead(file.status ?? 200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    if (file.cut === undefined) {
      res.end(body);
      return;
    }
    res.write(body.subarray(0, file.cut), () => setTimeout(() => res.socket?.destroy(), 50));
  });
  await bounded('the update site to listen', new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  }), 5000);
  const root = `http://127.0.0.1:${server.address().port}`;
  return {
    base: `${root}/update`,
    requests,
    set(name, file) {
      if (file) files.set(`/update/${name}`, file);
      else files.delete(`/update/${name}`);
    },
    close: () => bounded('the update site to close', new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }), 5000),
  };
}
