// Shared by the browser tests: starting `redeye edit`, launching Debian's
// chromium through playwright-core, and reading and writing the few PNG files
// the tests need (screenshots in, generated photos out).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const tool = process.env.REDEYE_TOOL || path.join(repo, 'build/default/tools/redeye');
export const photos = process.env.REDEYE_PHOTOS || path.join(repo, '../shared/photos');
export const shots = process.env.REDEYE_SCREENSHOTS || path.join(repo, 'build/browser-screenshots');

export function scratch(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `redeye-${name}-`));
}

// The chromium on PATH (Debian's package); never a downloaded browser.
export function findChromium() {
  for (const folder of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(folder, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (error) { /* next */ }
    }
  }
  throw new Error('no chromium on PATH: install Debian\'s chromium package');
}

export async function launchBrowser() {
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // The sandbox cannot start as root; anyone else keeps it. A container's
    // small /dev/shm would make the renderer crash; ordinary temporary files do.
    args: ['--disable-dev-shm-usage', ...(root ? ['--no-sandbox'] : [])],
  });
}

// Starts `redeye edit PHOTO OUTPUT --no-browser` and waits for the address it prints.
export function startEdit(photo, output, extra = []) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(tool, ['edit', photo, output, '--no-browser', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`redeye edit printed no address: ${err}`)), 20000);
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/^(http:\/\/127\.0\.0\.1:(\d+)\/)\?token=([0-9a-f]{32})\n/);
      if (!match) return;
      clearTimeout(timer);
      resolve({
        url: `${match[1]}?token=${match[3]}`, base: match[1].slice(0, -1), port: Number(match[2]), token: match[3],
        child, started, stderr: () => err,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) return done(child.exitCode);
          child.once('exit', (code) => done(code));
          child.kill('SIGTERM');
        }),
      });
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`redeye edit exited ${code}: ${err}`)); });
  });
}

// The demo portrait (640x480 PNG) and its two pupil centres, from `redeye demo`.
export function demoPortrait(folder) {
  const report = execFileSync(tool, ['demo', '--out', folder], { encoding: 'utf8' });
  const eyes = [...report.matchAll(/eye \d+ at (\d+),(\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
  if (eyes.length !== 2) throw new Error(`unexpected demo report: ${report}`);
  return { photo: path.join(folder, 'before.png'), width: 640, height: 480, eyes };
}

// The first shared photo with its eyes, or null when the shared photos are not there.
export function sharedPhoto() {
  try {
    const eyes = JSON.parse(fs.readFileSync(path.join(photos, 'eyes.json'), 'utf8'));
    const name = 'portrait-1.jpg';
    const entry = eyes[name];
    if (!entry || !fs.existsSync(path.join(photos, name))) return null;
    return { photo: path.join(photos, name), width: entry.width, height: entry.height, eyes: entry.eyes_px };
  } catch (error) {
    return null;
  }
}

// --- PNG ------------------------------------------------------------------

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

// An 8-bit RGB PNG of width x height; pixel(x, y) returns [r, g, b].
export function encodePng(width, height, rowOf) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) rowOf(y, raw.subarray(y * (width * 3 + 1) + 1, (y + 1) * (width * 3 + 1)));
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw, { level: 1 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Decodes the 8-bit RGB or RGBA, non-interlaced PNG files that chromium and the tool write.
export function decodePng(file) {
  let offset = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (offset < file.length) {
    const length = file.readUInt32BE(offset);
    const type = file.toString('latin1', offset + 4, offset + 8);
    const body = file.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('unsupported PNG');
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error('unsupported PNG colour type');
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - corner);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      pixels[y * stride + x] = value & 255;
    }
  }
  return { width, height, channels, pixels };
}

// How many pixels of a decoded image are strongly red (red well above green and blue).
export function redPixels(image) {
  let count = 0;
  for (let i = 0; i < image.pixels.length; i += image.channels) {
    const r = image.pixels[i], g = image.pixels[i + 1], b = image.pixels[i + 2];
    if (r > 100 && r > 1.6 * g && r > 1.6 * b) ++count;
  }
  return count;
}
