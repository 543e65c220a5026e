// The X clipboard from outside the program, the way another application fills and reads it:
// xclip owns the selection while it runs (-quiet keeps it in the foreground, so its process is the
// owner and can be ended by the test), and reads what the program put there.

import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { WaitTimeout, bounded, run, waitFor } from './app.mjs';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An RGB PNG of the given size; `pixel(x, y)` gives [r, g, b].
export function makePng(width, height, pixel) {
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8; // bit depth
  head[9] = 2; // truecolour
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    raw[row] = 0; // no filter
    for (let x = 0; x < width; x++) raw.set(pixel(x, y), row + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// What the clipboard offers right now (xclip fails on an empty clipboard: nothing).
export async function clipboardTargets() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o'])).stdout.split('\n').map((l) => l.trim()).filter(Boolean);
  } catch (e) {
    if (e instanceof WaitTimeout) throw e;
    return [];
  }
}

export async function clipboardText() {
  return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout;
}

// Puts `data` on the clipboard as `type` and keeps offering it until stop() or until another
// program takes the clipboard. Returns once the clipboard offers the type.
export async function offerClipboard(data, type, path) {
  writeFileSync(path, data);
  const proc = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', path], { stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const owner = {
    proc,
    exited,
    running: () => proc.exitCode === null && proc.signalCode === null,
    async stop() {
      if (owner.running()) proc.kill('SIGTERM');
      await bounded(`xclip (${type}) to end`, exited, 5000);
    },
  };
  try {
    await waitFor(`the clipboard to offer ${type}`, async () => {
      if (!owner.running()) throw new Error(`xclip ended with ${proc.exitCode ?? proc.signalCode}`);
      return (await clipboardTargets()).includes(type);
    });
  } catch (e) {
    await owner.stop().catch(() => {});
    throw e;
  }
  return owner;
}
