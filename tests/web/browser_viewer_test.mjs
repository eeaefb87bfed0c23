// The browser viewer end to end: a real headless Chromium opens
// /viewer.html from quirn's HTTP port, talks RFB over the WebSocket at
// /websockify, and is checked against a private Xvfb: its canvas pixel for
// pixel in every encoding (with JPEG: close while a photograph changes, exact once it is still), the pointer drawn by the page itself, typed text in an xterm, a click, the clipboard
// both ways (Latin-1 and Unicode), the key menu, the wheel, the keypad, keys by place, view only, and the page
// coming back by itself when quirn restarts. Exits 77 (skipped) only when the browser or its driver is not
// installed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import http from 'node:http';
import {
  HEIGHT, WIDTH, canvasPixels, desktop, firstDifference, launchBrowser, logIn, openViewer, pagePoint, photoLike, run,
  start, startQuirn, startXvfb, stopAll, stopQuirn, waitFor, writePicture, xScreen, PASSWORD, WAIT_MS,
} from './webdesktop.mjs';

let xterm = null, xev = null, xevOutput = '';
// A second event tester for keys and buttons, and where it is on the screen.
let keyXevOutput = '';
const KEY_XEV = { x: 300, y: 380, width: 120, height: 100 };
const overKeyXev = { x: KEY_XEV.x + 60, y: KEY_XEV.y + 50 };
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
  const keyXev = start('xev', ['-geometry', `${KEY_XEV.width}x${KEY_XEV.height}+${KEY_XEV.x}+${KEY_XEV.y}`, '-event', 'keyboard', '-event', 'button'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  keyXev.stdout.on('data', (data) => { keyXevOutput += data; });
  let tree = '';
  await waitFor('the X clients', async () => {
    tree = (await run('xwininfo', ['-root', '-children'])).toString();
    return tree.includes('"XTerm"') && tree.split('"Event Tester"').length === 3 && tree.includes('"Xwud"');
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

for (const [encoding, number] of [['raw', 0], ['hextile', 5], ['zrle', 16], ['tight', 7]]) {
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

// Encoding 7 with a JPEG quality: photo-like pictures shown one after the
// other arrive as JPEG, each close to the screen, and once the last is still
// the server's lossless pass makes the canvas exact.
const PHOTO = { x: 10, y: 250, width: 256, height: 192 };
// The JPEG pixels of these smooth, lightly noisy pictures are off by at most
// this much a channel on average, at any level the server may lower the
// quality to on a busy link (measured: 2.7 at level 5, 4.9 at level 0).
const JPEG_MEAN_ERROR = 6;

test('with a JPEG quality the canvas stays close to a changing photograph, and exact once it is still', async () => {
  const page = await openViewer('tight', { fragment: 'reconnect=0&quality=5' });
  assert.match(await page.textContent('#status'), /tight, JPEG quality 5\)$/);
  // Every update that held JPEG rectangles leaves a copy of their pixels.
  await page.evaluate(() => {
    window.jpegUpdates = [];
    window.quirnViewer.onUpdate = () => {
      const session = window.quirnViewer.session;
      const rects = session.jpegRects.map(({ x, y, w, h }) => {
        const rgba = [];
        for (let row = y; row < y + h; row++) rgba.push(...session.framebuffer.pixels.subarray((row * session.framebuffer.width + x) * 4, (row * session.framebuffer.width + x + w) * 4));
        return { x, y, w, h, rgba };
      });
      if (rects.length) window.jpegUpdates.push(rects);
    };
  });
  const shown = [];
  // The mean error of the last JPEG update against the screen now, and
  // whether it was lossy at all.
  const lastJpegError = async () => {
    const updates = await page.evaluate(() => window.jpegUpdates.length);
    if (updates === 0) return null;
    const rects = await page.evaluate(() => window.jpegUpdates.at(-1));
    const screen = await xScreen();
    let sum = 0, count = 0, differing = 0;
    for (const { x, y, w, h, rgba } of rects) {
      for (let row = 0; row < h; row++) {
        for (let column = 0; column < w; column++) {
          const from = (row * w + column) * 4, at = ((y + row) * screen.width + x + column) * 4;
          let pixelDiffers = false;
          for (let c = 0; c < 3; c++) {
            const error = Math.abs(rgba[from + c] - screen.rgba[at + c]);
            sum += error;
            pixelDiffers ||= error > 0;
          }
          count += 3;
          if (pixelDiffers) differing++;
        }
      }
    }
    return { updates, mean: sum / count, differing, pixels: count / 3 };
  };
  try {
    for (let seed = 1; seed <= 3; seed++) {
      const picture = path.join(desktop.home, `photo${seed}.xwd`);
      writePicture(picture, PHOTO.width, PHOTO.height, photoLike(seed));
      const before = await page.evaluate(() => window.jpegUpdates.length);
      shown.push(start('xwud', ['-in', picture, '-geometry', `+${PHOTO.x}+${PHOTO.y}`, '-noclick']));
      let last = null;
      await waitFor(`picture ${seed} as JPEG within the bound`, async () => {
        last = await lastJpegError();
        return last && last.updates > before && last.mean <= JPEG_MEAN_ERROR;
      }).catch((error) => assert.fail(`picture ${seed}: ${JSON.stringify(last)} (${error.message})`));
      assert.ok(last.differing > 0, 'the JPEG was lossy: ' + JSON.stringify(last));
    }
    let difference = 'not compared';
    await waitFor('the lossless pass', async () => {
      difference = firstDifference(await canvasPixels(page), await xScreen());
      return difference === null;
    }).catch((error) => assert.fail(`the still picture stays lossy: ${difference} (${error.message})`));
    const counts = await page.evaluate(() => window.quirnViewer.session.tight.counts);
    assert.ok(counts.jpeg >= 3, JSON.stringify(counts));
  } finally {
    for (const child of shown) child.kill('SIGTERM');
    await page.close();
  }
});

test('the pointer is the canvas\'s own cursor, and the picture holds none', async () => {
  const page = await openViewer('raw');
  await run('xdotool', ['mousemove', '200', '300']);
  await page.waitForFunction(() => window.quirnViewer.cursor && window.quirnViewer.cursor.width > 0 &&
    document.getElementById('canvas').style.cursor.startsWith('url('), null, { timeout: WAIT_MS });
  let difference = 'not compared';
  await waitFor('equal pixels where the pointer is', async () => {
    difference = firstDifference(await canvasPixels(page), await xScreen());
    return difference === null;
  }).catch((error) => assert.fail(`the canvas holds more than the screen: ${difference} (${error.message})`));
  const seen = await page.evaluate(() => window.quirnViewer.session.seen);
  assert.ok(seen[-239] > 0, `the shape arrived: ${JSON.stringify(seen)}`);
  await run('xdotool', ['mousemove', String(WIDTH - 1), String(HEIGHT - 1)]);
  await page.close();
});

// The same page over https://: the viewer then opens wss://, and both come
// through TLS with the certificate quirn made (trusted by this browser only).
test('over https and wss the canvas equals the X screen', async () => {
  let socketUrl = '';
  const page = await openViewer('zrle', { scheme: 'https', onPage: (p) => p.on('websocket', (ws) => { socketUrl = ws.url(); }) });
  assert.equal(socketUrl, `wss://127.0.0.1:${desktop.httpPort}/websockify`);
  let difference = 'not compared';
  await waitFor(`equal pixels over TLS: ${difference}`, async () => {
    difference = firstDifference(await canvasPixels(page), await xScreen());
    return difference === null;
  }).catch((error) => assert.fail(`canvas differs from the screen over TLS: ${difference} (${error.message})`));
  await page.close();
});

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
  // A French keyboard's é key (where a US one has 2): the key goes by its
  // place, so the desktop's US layout makes it a 2, as a local keyboard would.
  const cdp = await desktop.browser.newCDPSession(page);
  for (const type of ['keyDown', 'keyUp']) {
    await cdp.send('Input.dispatchKeyEvent', { type, key: 'é', code: 'Digit2', text: type === 'keyDown' ? 'é' : undefined, windowsVirtualKeyCode: 50 });
  }
  await page.keyboard.press('Enter');
  await waitFor('the typed line', () => fs.existsSync(typedFile) && fs.readFileSync(typedFile, 'utf8').includes('\n'))
    .catch(() => assert.fail('the xterm received: ' + JSON.stringify(fs.existsSync(typedFile) ? fs.readFileSync(typedFile, 'utf8') : '')));
  assert.equal(fs.readFileSync(typedFile, 'utf8'), 'Hello, World! ~{}|Q2\n');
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

test('Unicode clipboard text crosses both ways through the extended clipboard', async () => {
  const page = await openViewer('hextile');
  await page.waitForFunction(() => window.quirnViewer.session.extendedClipboard?.active, null, { timeout: WAIT_MS });
  const fromDesktop = 'Ёж 🦔 на рабочем столе';
  const owner = start('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  owner.stdin.end(fromDesktop);
  await page.waitForFunction((text) => window.quirnViewer.lastClipboard === text, fromDesktop, { timeout: WAIT_MS });

  const fromBrowser = 'Привет из браузера 😀\nвторая строка';
  await page.click('#clipboardButton');
  await page.fill('#clipboard', fromBrowser);
  await page.click('#clipboardSend');
  await waitFor('the desktop clipboard', async () => {
    const text = await run('xclip', ['-selection', 'clipboard', '-o']).catch(() => Buffer.alloc(0));
    return text.toString() === fromBrowser;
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
  assert.equal((await viewer.read(12)).toString(), 'RFB 003.008\n');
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

// The key and button events the second event tester saw, in order: "+a" and
// "-a" for a key's press and release by keysym name, "+button4" for a button.
function keyXevEvents() {
  const found = [];
  const pattern = /(KeyPress|KeyRelease|ButtonPress|ButtonRelease) event,[^]*?(?:keysym 0x[0-9a-f]+, (\w+)\)|button (\d+),)/g;
  for (const [, kind, keysym, button] of keyXevOutput.matchAll(pattern)) {
    found.push((kind.endsWith('Press') ? '+' : '-') + (keysym || 'button' + button));
  }
  return found;
}

// Waits until the event tester's events after `from` end with `last`, and
// returns them all: anything that should not have come shows up before it.
async function eventsUntil(from, last) {
  let events = [];
  await waitFor(`${last} in the event tester`, () => (events = keyXevEvents().slice(from)).includes(last))
    .catch(() => assert.fail(`waiting for ${last}, the event tester saw ${JSON.stringify(events)}`));
  return events;
}

// A page with the X pointer over the second event tester, which then has the
// keyboard too (there is no window manager: the focus follows the pointer).
// Unscaled, so that the pointer lands on the very pixel.
async function viewerOverKeyXev(options) {
  const page = await openViewer('hextile', options);
  await page.uncheck('#scale');
  const point = await pagePoint(page, overKeyXev.x, overKeyXev.y);
  await page.mouse.move(point.x, point.y);
  const expected = `x:${overKeyXev.x} y:${overKeyXev.y} `;
  await waitFor('the pointer over the event tester', async () => (await run('xdotool', ['getmouselocation'])).toString().startsWith(expected));
  await page.focus('#canvas');
  return { page, point };
}

// Records the key event messages a page sends, as "+ffe3" for a press, and
// extended ones with their scan code, as "+ffe3@1d".
function recordKeyMessages(into) {
  return (page) => page.on('websocket', (socket) => socket.on('framesent', ({ payload }) => {
    const bytes = Buffer.from(payload);
    if (bytes.length === 8 && bytes[0] === 4) into.push((bytes[1] ? '+' : '-') + bytes.readUInt32BE(4).toString(16));
    if (bytes.length === 12 && bytes[0] === 255 && bytes[1] === 0) {
      into.push((bytes.readUInt16BE(2) ? '+' : '-') + bytes.readUInt32BE(4).toString(16) + '@' + bytes.readUInt32BE(8).toString(16));
    }
  }));
}

test('the key menu sends what the browser keeps for itself, pressed in order and released in reverse', async () => {
  const keyMessages = [];
  const { page } = await viewerOverKeyXev({ onPage: recordKeyMessages(keyMessages) });
  const from = keyXevEvents().length;
  for (const choice of ['Ctrl-Alt-Del', 'Ctrl-Esc', 'Alt-Tab', 'Super', 'Print', 'F1', 'F12']) {
    await page.selectOption('#keys', { label: choice });
  }
  const events = await eventsUntil(from, '-F12');
  await waitFor('the key messages', () => keyMessages.length >= 6);
  assert.deepEqual(keyMessages.slice(0, 6), ['+ffe3', '+ffe9', '+ffff', '-ffff', '-ffe9', '-ffe3'], 'Ctrl-Alt-Del on the wire');
  // The server keeps Ctrl-Alt-Del's Delete for its local user, so of that
  // combination only Ctrl and Alt reach the display.
  assert.deepEqual(events.filter((event) => !event.endsWith('Delete')), [
    '+Control_L', '+Alt_L', '-Alt_L', '-Control_L',
    '+Control_L', '+Escape', '-Escape', '-Control_L',
    '+Alt_L', '+Tab', '-Tab', '-Alt_L',
    '+Super_L', '-Super_L', '+Print', '-Print', '+F1', '-F1', '+F12', '-F12']);
  assert.equal(await page.inputValue('#keys'), '', 'the menu is ready for the next choice');
  await page.close();
});

test('one wheel notch is one click, and keypad digits arrive as keypad digits', async () => {
  const keyMessages = [];
  const { page } = await viewerOverKeyXev({ onPage: recordKeyMessages(keyMessages) });
  let from = keyXevEvents().length;
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, 100);
  assert.deepEqual(await eventsUntil(from, '-button5'), ['+button4', '-button4', '+button5', '-button5']);

  // The keypad as a browser reports it with NumLock on (a digit in key),
  // then 1 with NumLock off (End).
  from = keyXevEvents().length;
  const cdp = await desktop.browser.newCDPSession(page);
  for (const [key, code, keyCode] of [['1', 'Numpad1', 97], ['7', 'Numpad7', 103], ['.', 'NumpadDecimal', 110], ['End', 'Numpad1', 35]]) {
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, location: 3, windowsVirtualKeyCode: keyCode, text: key.length === 1 ? key : undefined });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, location: 3, windowsVirtualKeyCode: keyCode });
  }
  // The display names a release by the lock state of that moment, which the
  // server sets for the press only: the presses are what tell, and the
  // release of the first digit is already named KP_End, so the wait is for
  // the last press.
  const presses = (await eventsUntil(from, '+KP_End')).filter((event) => event.startsWith('+'));
  assert.deepEqual(presses, ['+KP_1', '+KP_7', '+KP_Decimal', '+KP_End']);
  // Playwright reports sent frames on its own schedule.
  await waitFor('the key messages', () => keyMessages.length >= 8);
  assert.deepEqual(keyMessages, ['+ffb1@4f', '-ffb1@4f', '+ffb7@47', '-ffb7@47', '+ffae@53', '-ffae@53', '+ff9c@4f', '-ff9c@4f']);
  await page.close();
});

test('keys go by their place once the server confirms it, and the desktop\'s layout names them', async () => {
  const keyMessages = [];
  const { page } = await viewerOverKeyXev({ onPage: recordKeyMessages(keyMessages) });
  await page.waitForFunction(() => window.quirnViewer.session.extendedKeys === true, null, { timeout: WAIT_MS });
  const from = keyXevEvents().length;
  // A German keyboard's Z and Ö keys, where a US one has Y and the
  // semicolon: the desktop's US layout types those.
  const cdp = await desktop.browser.newCDPSession(page);
  for (const [key, code, keyCode] of [['z', 'KeyY', 90], ['ö', 'Semicolon', 192]]) {
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key, code, windowsVirtualKeyCode: keyCode, text: key });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key, code, windowsVirtualKeyCode: keyCode });
  }
  assert.deepEqual(await eventsUntil(from, '-semicolon'), ['+y', '-y', '+semicolon', '-semicolon']);
  await waitFor('the key messages', () => keyMessages.length >= 4);
  assert.deepEqual(keyMessages, ['+7a@15', '-7a@15', '+f6@27', '-f6@27']);
  await page.close();
});

test('view only sends no key, button or wheel, and hands back control when it ends', async () => {
  const { page, point } = await viewerOverKeyXev();
  const from = keyXevEvents().length;
  await page.check('#viewOnly');
  assert.equal(await page.isDisabled('#keys'), true, 'no key menu while viewing only');
  await page.mouse.click(point.x, point.y, { button: 'right' });
  await page.keyboard.press('KeyA');
  await page.mouse.wheel(0, 100);
  await page.uncheck('#viewOnly');
  // Allowed again: this click must be the first event to arrive.
  await page.mouse.click(point.x, point.y);
  assert.deepEqual(await eventsUntil(from, '-button1'), ['+button1', '-button1']);
  await page.close();
});

test('full screen, disconnect, and the favicon', async () => {
  const page = await openViewer('hextile');
  await page.click('#fullscreen');
  // The element changes before the fullscreenchange event that renames
  // the button has been delivered: the caption is awaited, not read.
  const captionBecomes = (caption, inFullScreen) =>
    page.waitForFunction(([text, expected]) => (document.fullscreenElement !== null) === expected &&
                             document.getElementById('fullscreen').textContent === text,
                         [caption, inFullScreen], { timeout: WAIT_MS });
  await captionBecomes('Leave full screen', true);
  await page.click('#fullscreen');
  await captionBecomes('Full screen', false);

  await page.click('#disconnect');
  await page.waitForFunction(() => window.quirnViewer.state === 'closed', null, { timeout: WAIT_MS });
  assert.equal(await page.textContent('#status'), 'Disconnected: closed from this page');
  assert.equal(await page.evaluate(() => window.quirnViewer.nextReconnectSeconds), null, 'asked for: not retried');
  assert.equal(await page.isVisible('#reconnect'), true);
  assert.equal(await page.isVisible('#disconnect'), false);

  const icon = await page.getAttribute('link[rel=icon]', 'href');
  const answer = await new Promise((resolve, reject) => {
    http.get(new URL(icon, `http://127.0.0.1:${desktop.httpPort}/viewer.html`), (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ type: response.headers['content-type'], body: Buffer.concat(chunks) }));
    }).on('error', reject);
  });
  assert.equal(answer.type, 'image/svg+xml');
  assert.deepEqual(answer.body, fs.readFileSync(new URL('../../data/icons/quirn.svg', import.meta.url)));
  await page.close();
});

// Last: it restarts quirn.
test('the page comes back by itself when quirn restarts, showing the last picture dimmed meanwhile', async () => {
  // The pointer back in its corner, where the picture comparison ignores it.
  await run('xdotool', ['mousemove', String(WIDTH - 1), String(HEIGHT - 1)]);
  const page = await openViewer('hextile', { fragment: '' });
  const httpPort = desktop.httpPort;
  await stopQuirn();
  await page.waitForFunction(() => window.quirnViewer.state !== 'connected', null, { timeout: WAIT_MS });
  // Down long enough for an attempt to fail: the next pause is longer.
  await page.waitForFunction(() => window.quirnViewer.nextReconnectSeconds >= 2 &&
    /^Disconnected: .*\. Reconnecting in [2-9]\d* s…$/.test(document.getElementById('status').textContent), null, { timeout: WAIT_MS });
  const dimmed = await page.evaluate(() => {
    const canvas = document.getElementById('canvas');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const painted = data.some((value, i) => i % 4 !== 3 && value !== 0);
    return { painted, dimmed: document.getElementById('screen').classList.contains('disconnected'), opacity: getComputedStyle(canvas).opacity };
  });
  assert.deepEqual(dimmed, { painted: true, dimmed: true, opacity: '0.45' });

  await startQuirn(httpPort + 100);
  assert.equal(desktop.httpPort, httpPort);
  await logIn(page);
  assert.equal(await page.evaluate(() => document.getElementById('screen').classList.contains('disconnected')), false);
  let difference = 'not compared';
  await waitFor('equal pixels', async () => (difference = firstDifference(await canvasPixels(page), await xScreen())) === null)
    .catch(() => assert.fail('canvas differs from the screen: ' + difference));
  await page.close();
});
