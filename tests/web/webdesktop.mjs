// A private desktop for the browser viewer's tests and benchmark: Xvfb,
// quirn with a password and its HTTP server, and a headless Chromium driven
// by playwright-core. Importing this module exits with 77 (skipped) when the
// browser or its driver is not installed.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '../..');
export const binDir = process.env.QUIRN_BIN_DIR || path.join(sourceDir, 'build/bin');
const chromiumPath = process.env.QUIRN_CHROMIUM || '/usr/bin/chromium';

let playwright = null;
try {
  playwright = createRequire(path.join(sourceDir, 'tools/web/package.json'))('playwright-core');
} catch (error) {
  console.log('SKIP: playwright-core is not installed in tools/web (run scripts/install-deps.sh)');
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) {
  console.log('SKIP: no Chromium at ' + chromiumPath + ' (Debian package chromium, see scripts/install-deps.sh)');
  process.exit(77);
}

export const WIDTH = 800, HEIGHT = 600;
export const PASSWORD = 'secret';
export const WAIT_MS = 30000;  // generous: the machine may be busy
// The pointer is parked in this corner; the server draws it into its picture.
export const POINTER_CORNER = { x: WIDTH - 40, y: HEIGHT - 40 };

// The one desktop of a test or benchmark run: its folder, X display, HTTP
// port and browser.
export const desktop = { home: fs.mkdtempSync(path.join(os.tmpdir(), 'quirn-web-')), display: '', httpPort: 0, browser: null, quirn: null };
const children = [];

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(what, condition, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

export function start(program, args, options = {}) {
  const child = spawn(program, args, { stdio: 'ignore', ...options, env: { ...process.env, DISPLAY: desktop.display, ...options.env } });
  children.push(child);
  return child;
}

export function run(program, args, input) {
  return new Promise((resolve, reject) => {
    const child = execFile(program, args, { env: { ...process.env, DISPLAY: desktop.display }, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 20000 },
      (error, stdout) => (error ? reject(error) : resolve(stdout)));
    if (input !== undefined) child.stdin.end(input);
  });
}

export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(xvfb);
  let text = '';
  xvfb.stdio[3].on('data', (data) => { text += data; });
  await waitFor('Xvfb', () => text.includes('\n'));
  desktop.display = ':' + text.trim();
}

// The log of the quirn started here.
const logPath = () => path.join(desktop.home, '.local', 'state', 'quirn', 'quirn.log');

function readLog() {
  try {
    return fs.readFileSync(logPath(), 'utf8');
  } catch {
    return '';
  }
}

// quirn listens on a port of the system's choosing; its HTTP server needs the
// one 100 below as well, which may be taken. Then quirn says so in its log,
// and it is started again to get another pair.
// With rfbPort, on that port (and its HTTP port) or not at all.
export async function startQuirn(rfbPort = 0) {
  const config = path.join(desktop.home, 'config');
  fs.mkdirSync(path.join(config, 'quirn'), { recursive: true });
  fs.mkdirSync(path.join(desktop.home, 'run'), { mode: 0o700, recursive: true });
  const profile = path.join(config, 'quirn/quirn.ini');
  fs.writeFileSync(profile, `[QX_QUIRND]\nAuthRequired=1\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=${rfbPort}\n` +
    'HTTPConnect=1\nLogLevel=9\nInputsEnabled=1\n', { mode: 0o600 });
  const environment = { HOME: desktop.home, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: path.join(desktop.home, 'run') };
  await new Promise((resolve, reject) => {
    const passwd = spawn(path.join(binDir, 'quirnpasswd'), [], { env: { ...process.env, ...environment }, stdio: ['pipe', 'ignore', 'inherit'] });
    passwd.on('exit', (code) => (code === 0 ? resolve() : reject(new Error('quirnpasswd failed'))));
    passwd.stdin.end(PASSWORD + '\n');
  });
  for (let attempt = 0; attempt < 20; attempt++) {
    fs.rmSync(logPath(), { force: true });
    const quirn = start(path.join(binDir, 'quirn'), [], { cwd: desktop.home, env: environment, stdio: ['ignore', fs.openSync(path.join(desktop.home, 'output.txt'), 'w'), 'inherit'] });
    const said = await waitFor('quirn to start its HTTP server', () => {
      const log = readLog();
      const serving = log.match(/zebserver : browser viewer at http:\/\/[^/]+:(\d+)\//);
      if (serving) return Number(serving[1]);
      return log.includes('zebserver : HTTP port ') ? 'taken' : null;
    });
    if (said !== 'taken') {
      desktop.httpPort = said;
      desktop.quirn = quirn;
      return;
    }
    if (rfbPort) break;
    if (quirn.exitCode === null && quirn.signalCode === null) {
      await new Promise((resolve) => {
        quirn.once('exit', resolve);
        quirn.kill('SIGTERM');
      });
    }
  }
  throw new Error(rfbPort ? `HTTP port ${rfbPort - 100} is taken` : 'no RFB port with a free HTTP port below it');
}

// Ends quirn (as its user would) and resolves once it has exited.
export async function stopQuirn() {
  const quirn = desktop.quirn;
  desktop.quirn = null;
  if (!quirn || quirn.exitCode !== null || quirn.signalCode !== null) return;
  await new Promise((resolve) => {
    quirn.once('exit', resolve);
    quirn.kill('SIGTERM');
  });
}

// Smooth colour with light noise, as a photograph has: few neighbours equal.
export function photoLike(seed) {
  // -4 … 4, from a hash of the place, so that a pixel is the same however often it is asked for.
  const noise = (x, y, c) => (Math.imul((x * 7919 + y * 104729 + c * 31 + seed * 613) | 0, 2654435761) >>> 24) % 9 - 4;
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
  return (x, y) => [
    clamp(128 + 100 * Math.sin((x + seed * 40) / 23) + noise(x, y, 0)),
    clamp(128 + 90 * Math.cos((y - seed * 17) / 19) + noise(x, y, 1)),
    clamp(128 + 80 * Math.sin((x + y) / 31 + seed) + noise(x, y, 2))];
}

// A picture with many colours (gradients for raw and RLE tiles, stripes for
// palettes), shown by xwud from an XWD file written here. colourAt(x, y)
// → [r, g, b] paints another picture instead.
export function writePicture(file, width, height, colourAt = null) {
  const header = Buffer.alloc(100 + 8);
  const fields = [100 + 8, 7, 2, 24, width, height, 0, 0, 32, 0, 32, 32, width * 4, 4,
    0xff0000, 0x00ff00, 0x0000ff, 8, 256, 0, width, height, 0, 0, 0];
  fields.forEach((value, i) => header.writeUInt32BE(value, i * 4));
  header.write('picture\0', 100);
  const pixels = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      if (colourAt) {
        const [r, g, b] = colourAt(x, y);
        pixels[at] = b;
        pixels[at + 1] = g;
        pixels[at + 2] = r;
        continue;
      }
      const stripe = ((x >> 3) + (y >> 4)) % 3;
      pixels[at] = y < height / 2 ? (x * 255 / width) | 0 : [0x20, 0x80, 0xe0][stripe];  // blue
      pixels[at + 1] = y < height / 2 ? (y * 511 / height) & 0xff : [0xff, 0x40, 0x10][stripe];
      pixels[at + 2] = y < height / 2 ? ((x ^ y) & 0xff) : [0x00, 0xc0, 0x60][stripe];
      pixels[at + 3] = 0;
    }
  }
  fs.writeFileSync(file, Buffer.concat([header, pixels]));
}

// The X screen as RGBA bytes, from xwd's ZPixmap dump.
export async function xScreen() {
  const dump = await run('xwd', ['-root', '-silent']);
  const field = (i) => dump.readUInt32BE(i * 4);
  const headerSize = field(0), width = field(4), height = field(5), byteOrder = field(7);
  const bytesPerLine = field(12), colours = field(19);
  const redMask = field(14), greenMask = field(15), blueMask = field(16);
  assert.equal(field(11), 32, 'xwd bits per pixel');
  const data = dump.subarray(headerSize + colours * 12);
  const rgba = new Uint8Array(width * height * 4);
  const channel = (pixel, mask) => (pixel & mask) >>> (31 - Math.clz32(mask) - 7);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = y * bytesPerLine + x * 4;
      const pixel = byteOrder === 0 ? data.readUInt32LE(at) : data.readUInt32BE(at);
      const out = (y * width + x) * 4;
      rgba[out] = channel(pixel, redMask);
      rgba[out + 1] = channel(pixel, greenMask);
      rgba[out + 2] = channel(pixel, blueMask);
      rgba[out + 3] = 255;
    }
  }
  return { width, height, rgba };
}

export async function canvasPixels(page) {
  const text = await page.evaluate(() => {
    const canvas = document.getElementById('canvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = '';
    for (let i = 0; i < data.length; i += 0x8000) binary += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    return JSON.stringify({ width: canvas.width, height: canvas.height, pixels: btoa(binary) });
  });
  const result = JSON.parse(text);
  result.rgba = Buffer.from(result.pixels, 'base64');
  return result;
}

// Where the canvas differs from the screen outside the pointer corner (the
// first pixel, the count and the bounding box), or null.
export function firstDifference(canvas, screen) {
  if (canvas.width !== screen.width || canvas.height !== screen.height) return `size ${canvas.width}x${canvas.height}`;
  let first = null, count = 0, x0 = screen.width, y0 = screen.height, x1 = -1, y1 = -1;
  for (let y = 0; y < screen.height; y++) {
    for (let x = 0; x < screen.width; x++) {
      if (x >= POINTER_CORNER.x && y >= POINTER_CORNER.y) continue;
      const at = (y * screen.width + x) * 4;
      if (canvas.rgba[at] === screen.rgba[at] && canvas.rgba[at + 1] === screen.rgba[at + 1] && canvas.rgba[at + 2] === screen.rgba[at + 2]) continue;
      first = first || `(${x},${y}) canvas ${canvas.rgba.subarray(at, at + 3).join(',')} screen ${screen.rgba.subarray(at, at + 3).join(',')}`;
      count++;
      x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
    }
  }
  return first && `${first}; ${count} pixels differ in (${x0},${y0})-(${x1},${y1})`;
}

// A page logged in to the desktop. onPage sees the page before it loads
// (to listen to its WebSocket); fragment adds options to the address.
export async function openViewer(encoding, { onPage = null, fragment = 'reconnect=0', scheme = 'http' } = {}) {
  const page = await desktop.browser.newPage();
  page.on('pageerror', (error) => console.log('page error: ' + error.message));
  if (onPage) onPage(page);
  await page.goto(`${scheme}://127.0.0.1:${desktop.httpPort}/viewer.html#encoding=${encoding}&${fragment}`);
  await logIn(page);
  return page;
}

// Answers the password prompt and waits for the first picture.
export async function logIn(page) {
  await page.waitForSelector('#password', { state: 'visible', timeout: WAIT_MS })
    .catch(async (error) => { throw new Error(error.message + '; status: ' + await page.textContent('#status')); });
  await page.fill('#password', PASSWORD);
  await page.press('#password', 'Enter');
  await page.waitForFunction(() => window.quirnViewer.state === 'connected' && window.quirnViewer.updates > 0, null, { timeout: WAIT_MS });
}

// The page point over framebuffer pixel (x, y), through the canvas scaling.
export async function pagePoint(page, x, y) {
  const box = await page.locator('#canvas').boundingBox();
  return { x: box.x + (x + 0.5) * box.width / WIDTH, y: box.y + (y + 0.5) * box.height / HEIGHT };
}


// The browser trusts the certificate quirn made on its first start, and
// nothing else it would not trust anyway: by the SHA-256 of its public key.
function trustedCertificateArgs() {
  const file = path.join(desktop.home, 'config/quirn/tls-certificate.pem');
  if (!fs.existsSync(file)) return [];
  const key = new crypto.X509Certificate(fs.readFileSync(file)).publicKey.export({ type: 'spki', format: 'der' });
  return ['--ignore-certificate-errors-spki-list=' + crypto.createHash('sha256').update(key).digest('base64')];
}

export async function launchBrowser() {
  // A fresh profile folder per run (Playwright passes it as --user-data-dir).
  desktop.browser = await playwright.chromium.launchPersistentContext(path.join(desktop.home, 'chromium'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1000, height: 760 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...trustedCertificateArgs()],
  });
  return desktop.browser;
}

// Ends the browser and every process started here, and removes the folder.
export async function stopAll() {
  if (desktop.browser) await desktop.browser.close().catch(() => {});
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
  await sleep(300);
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (process.env.QUIRN_WEB_DEBUG) {
    console.log(readLog().split('\n').slice(-80).join('\n'));
  }
  fs.rmSync(desktop.home, { recursive: true, force: true });
}
