// The browser viewer end to end: a real headless Chromium opens
// /viewer.html from quirn's HTTP port, talks RFB over the WebSocket at
// /websockify, and is checked against a private Xvfb: its canvas pixel for
// pixel in every encoding, typed text in an xterm, a click, the clipboard
// both ways. Exits 77 (skipped) only when the browser or its driver is not
// installed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import {
  HEIGHT, WIDTH, canvasPixels, desktop, firstDifference, launchBrowser, openViewer, pagePoint, run, start,
  startQuirn, startXvfb, stopAll, waitFor, writePicture, xScreen, PASSWORD, WAIT_MS,
} from './webdesktop.mjs';

let xterm = null, xev = null, xevOutput = '';
const typedFile = path.join(desktop.home, 'typed.txt');

before(async () => {
  await startXvfb();
  const picture = path.join(desktop.home, 'picture.xwd');
  writePicture(picture, 300, 240);
  start('xwud', ['-in', picture, '-geometry', '+450+20', '-noclick']);
  xterm = start('xterm', ['-geometry', '50x10+0+0', '-e', 'sh', '-c', `stty -echo; cat > ${typedFile}`],
    { env: { LC_ALL: 'C.UTF-8' } });
  xev = start('xev', ['-geometry', '100x100+600+380', '-event', 'button'], { stdio: ['ignore', 'pipe', 'ignore'] });
  xev.stdout.on('data', (data) => { xevOutput += data; });
  let tree = '';
  await waitFor('the X clients', async () => {
    tree = (await run('xwininfo', ['-root', '-children'])).toString();
    return tree.includes('"XTerm"') && tree.includes('"Event Tester"') && tree.includes('"Xwud"');
  }).catch((error) => { throw new Error(error.message + ': ' + tree); });
  await run('xdotool', ['mousemove', String(WIDTH - 1), String(HEIGHT - 1)]);
  await startQuirn();
  await launchBrowser();
});

after(stopAll);

test('the page asks for the password and refuses a wrong one', async () => {
  const page = await desktop.browser.newPage();
  await page.goto(`http://127.0.0.1:${desktop.httpPort}/viewer.html#reconnect=0`);
  await page.waitForSelector('#password', { state: 'visible', timeout: WAIT_MS });
  await page.fill('#password', 'wrong');
  await page.press('#password', 'Enter');
  await page.waitForFunction(() => window.quirnViewer.state === 'closed', null, { timeout: WAIT_MS });
  assert.match(await page.textContent('#status'), /authentication failed/);
  await page.close();
});

test('a broken connection is retried, asking for the password again', async () => {
  const page = await desktop.browser.newPage();
  await page.goto(`http://127.0.0.1:${desktop.httpPort}/viewer.html`);
  for (let round = 0; round < 2; round++) {
    await page.waitForSelector('#password', { state: 'visible', timeout: WAIT_MS });
    await page.fill('#password', PASSWORD);
    await page.press('#password', 'Enter');
    await page.waitForFunction(() => window.quirnViewer.state === 'connected' && window.quirnViewer.updates > 0, null, { timeout: WAIT_MS });
    if (round === 0) await page.evaluate(() => window.quirnViewer.session.socket.close());
  }
  assert.match(await page.textContent('#status'), /^Connected to /);
  await page.close();
});

for (const [encoding, number] of [['raw', 0], ['hextile', 5], ['zrle', 16]]) {
  test(`the canvas equals the X screen in ${encoding}`, async () => {
    const page = await openViewer(encoding);
    let difference = 'not compared';
    await waitFor(`equal pixels (${encoding}): ${difference}`, async () => {
      difference = firstDifference(await canvasPixels(page), await xScreen());
      return difference === null;
    }).catch((error) => assert.fail(`canvas differs from the screen in ${encoding}: ${difference} (${error.message})`));
    const seen = await page.evaluate(() => window.quirnViewer.session.seen);
    assert.ok(seen[number] > 0, `${encoding} rectangles arrived: ${JSON.stringify(seen)}`);
    await page.close();
  });
}

test('the pointer follows through the scaling, and a click lands where it was made', async () => {
  const page = await openViewer('zrle');
  // Scaled to the window: a whole page pixel maps to the screen pixel below it.
  const box = await page.locator('#canvas').boundingBox();
  assert.notEqual(Math.round(box.width), WIDTH, 'the canvas is scaled');
  const client = { x: Math.round(box.x + box.width * 0.3), y: Math.round(box.y + box.height * 0.7) };
  await page.mouse.move(client.x, client.y);
  const expected = `x:${Math.floor((client.x - box.x) * WIDTH / box.width)} y:${Math.floor((client.y - box.y) * HEIGHT / box.height)} `;
  await waitFor('the scaled pointer position', async () => (await run('xdotool', ['getmouselocation'])).toString().startsWith(expected))
    .catch(async () => assert.fail(`pointer at ${await run('xdotool', ['getmouselocation'])}, expected ${expected}`));

  // Unscaled, every screen pixel can be hit exactly.
  await page.uncheck('#scale');
  const target = await pagePoint(page, 650, 430);
  await page.mouse.click(target.x, target.y);
  await waitFor('the click in the xev window', () => /ButtonPress[^]*?root:\(650,430\),\s+state 0x0, button 1,/.test(xevOutput))
    .catch(() => assert.fail('xev saw: ' + xevOutput));

  // Without a window manager the keyboard follows the pointer into the xterm.
  const overXterm = await pagePoint(page, 100, 60);
  await page.mouse.move(overXterm.x, overXterm.y);
  await waitFor('the pointer over the xterm', async () => /^x:100 y:60 /.test((await run('xdotool', ['getmouselocation'])).toString()));
  await page.keyboard.type('Hello, World! ~{}|');
  await page.keyboard.down('Shift');
  await page.keyboard.press('KeyQ');
  await page.keyboard.up('Shift');
  // A French keyboard's é key (where a US one has 2): the browser reports
  // the character, and the viewer must send it whatever the layout.
  const cdp = await desktop.browser.newCDPSession(page);
  for (const type of ['keyDown', 'keyUp']) {
    await cdp.send('Input.dispatchKeyEvent', { type, key: 'é', code: 'Digit2', text: type === 'keyDown' ? 'é' : undefined, windowsVirtualKeyCode: 50 });
  }
  await page.keyboard.press('Enter');
  await waitFor('the typed line', () => fs.existsSync(typedFile) && fs.readFileSync(typedFile, 'utf8').includes('\n'))
    .catch(() => assert.fail('the xterm received: ' + JSON.stringify(fs.existsSync(typedFile) ? fs.readFileSync(typedFile, 'utf8') : '')));
  assert.equal(fs.readFileSync(typedFile, 'utf8'), 'Hello, World! ~{}|Qé\n');
  await page.close();
});

test('clipboard text crosses both ways', async () => {
  const page = await openViewer('hextile');
  // xclip keeps serving the selection until quirn takes it over.
  const owner = start('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end('copied on the desktop');
  await page.waitForFunction(() => window.quirnViewer.lastClipboard === 'copied on the desktop', null, { timeout: WAIT_MS });
  assert.equal(await page.inputValue('#clipboard'), 'copied on the desktop');

  await page.click('#clipboardButton');
  await page.fill('#clipboard', 'sent from the browser, naïve');
  await page.click('#clipboardSend');
  await waitFor('the desktop clipboard', async () => {
    const text = await run('xclip', ['-selection', 'clipboard', '-o']).catch(() => Buffer.alloc(0));
    return text.toString() === 'sent from the browser, naïve';
  });
  await page.close();
});

// A WebSocket RFB client written here, to leave in the middle of an update.
class RawWebSocketViewer {
  constructor(port) {
    this.socket = net.connect(port, '127.0.0.1');
    this.received = Buffer.alloc(0);  // before the upgrade: HTTP; after: frames
    this.stream = Buffer.alloc(0);    // the RFB bytes out of the frames
    this.upgraded = false;
    this.socket.on('data', (data) => this.onData(data));
    this.socket.on('error', () => {});
  }
  onData(data) {
    this.received = Buffer.concat([this.received, data]);
    if (!this.upgraded) return;
    for (;;) {
      if (this.received.length < 2) return;
      let length = this.received[1] & 0x7f, at = 2;
      if (length === 126) { if (this.received.length < 4) return; length = this.received.readUInt16BE(2); at = 4; }
      if (length === 127) { if (this.received.length < 10) return; length = Number(this.received.readBigUInt64BE(2)); at = 10; }
      if (this.received.length < at + length) return;
      this.stream = Buffer.concat([this.stream, this.received.subarray(at, at + length)]);
      this.received = this.received.subarray(at + length);
    }
  }
  async upgrade(port) {
    const key = crypto.randomBytes(16).toString('base64');
    this.socket.write(`GET /websockify HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    const end = await waitFor('the upgrade answer', () => { const at = this.received.indexOf('\r\n\r\n'); return at >= 0 && at + 4; });
    assert.match(this.received.subarray(0, end).toString(), /^HTTP\/1\.1 101 /);
    this.received = this.received.subarray(end);
    this.upgraded = true;
    this.onData(Buffer.alloc(0));
  }
  send(bytes) {
    const mask = crypto.randomBytes(4);
    const payload = Buffer.from(bytes).map((byte, i) => byte ^ mask[i & 3]);
    this.socket.write(Buffer.concat([Buffer.from([0x82, 0x80 | payload.length]), mask, payload]));
  }
  async read(count) {
    await waitFor(`${count} RFB bytes`, () => this.stream.length >= count);
    const bytes = this.stream.subarray(0, count);
    this.stream = this.stream.subarray(count);
    return bytes;
  }
}

test('a WebSocket viewer that leaves in the middle of an update disturbs nothing', async () => {
  const rfb = createRequire(import.meta.url)('../../viewer/web/viewer.js');
  // The pointer back in its corner, so no window's focus changes later on.
  await run('xdotool', ['mousemove', String(WIDTH - 1), String(HEIGHT - 1)]);
  const viewer = new RawWebSocketViewer(desktop.httpPort);
  await viewer.upgrade(desktop.httpPort);
  assert.equal((await viewer.read(12)).toString(), 'RFB 003.003\n');
  viewer.send(Buffer.from('RFB 003.003\n'));
  assert.equal((await viewer.read(4)).readUInt32BE(0), 2);
  viewer.send(rfb.authResponse(PASSWORD, new Uint8Array(await viewer.read(16))));
  assert.equal((await viewer.read(4)).readUInt32BE(0), 0);
  viewer.send([1]);
  const init = await viewer.read(24);
  await viewer.read(init.readUInt32BE(20));
  viewer.send([2, 0, 0, 1, 0, 0, 0, 0]);  // Raw only: the whole screen is a long update
  viewer.send([3, 0, 0, 0, 0, 0, WIDTH >> 8, WIDTH & 255, HEIGHT >> 8, HEIGHT & 255]);
  await viewer.read(4 + 12 + 1000);
  viewer.socket.destroy();

  // The server goes on: a browser viewer connects and shows the screen.
  const page = await openViewer('raw');
  let difference = 'not compared';
  await waitFor('equal pixels', async () => (difference = firstDifference(await canvasPixels(page), await xScreen())) === null)
    .catch(() => assert.fail('canvas differs from the screen: ' + difference));
  await page.close();
});
