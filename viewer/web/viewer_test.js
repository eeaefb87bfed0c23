// The browser viewer's protocol pieces under node: DES against published
// answers, the keysym mapping and key menu, wheel notches, the reconnect
// pauses, the wait for the desktop's user, and the decoders fed byte by byte against a
// picture painted independently.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const rfb = require('./viewer.js');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));

// Stands in for the browser's WebSocket until the test ends; what the
// session sends is kept, as `keep` makes it.
function fakeWebSocket(t, keep = (bytes) => bytes) {
  const sent = [];
  class FakeSocket {
    constructor() { this.readyState = 1; }
    send(bytes) { sent.push(keep(bytes)); }
    close() {}
  }
  const original = globalThis.WebSocket;
  globalThis.WebSocket = FakeSocket;
  t.after(() => { globalThis.WebSocket = original; });
  return sent;
}

test('DES gives the published answers, and RFB reverses the key bits', () => {
  const cases = [
    ['133457799bbcdff1', '0123456789abcdef', '85e813540f0ab405'],
    ['0123456789abcdef', '4e6f772069732074', '3fa40e8a984d4815'],
    ['8001010101010101', '0000000000000000', '95a8d72813daa94d'],
  ];
  for (const [key, plain, cipher] of cases) {
    assert.equal(hex(rfb.Des.encryptBlock(fromHex(key), fromHex(plain))), cipher, key);
  }
  // The key bytes 5b 04 96 21 c8 11 42 81 used as an RFB password.
  const password = String.fromCharCode(0x5b, 0x04, 0x96, 0x21, 0xc8, 0x11, 0x42, 0x81);
  const challenge = new Uint8Array(16);
  challenge.set(Buffer.from('password'), 0);
  assert.equal(hex(rfb.authResponse(password, challenge)), '1b09833e703595a3' + '31bdad76673e7223');
  // Only the first eight characters count.
  assert.deepEqual(rfb.authResponse(password + 'more', challenge), rfb.authResponse(password, challenge));
});

test('keysyms follow KeyboardEvent.key, not the physical key', () => {
  const cases = [
    ['a', 0, 0x61], ['A', 0, 0x41], ['~', 0, 0x7e], [' ', 0, 0x20], ['é', 0, 0xe9], ['ß', 0, 0xdf],
    ['€', 0, 0x10020ac], ['ж', 0, 0x1000436], ['😀', 0, 0x101f600],
    ['Enter', 0, 0xff0d], ['Backspace', 0, 0xff08], ['ArrowLeft', 0, 0xff51], ['F1', 0, 0xffbe], ['F12', 0, 0xffc9],
    ['Shift', 1, 0xffe1], ['Shift', 2, 0xffe2], ['Control', 2, 0xffe4], ['Alt', 1, 0xffe9], ['AltGraph', 0, 0xfe03],
    ['Dead', 0, null], ['Unidentified', 0, null], ['', 0, null], ['\u0001', 0, null],
  ];
  for (const [key, location, keysym] of cases) assert.equal(rfb.keysymFromKey(key, location), keysym, key);
});

test('the keypad sends its own keysyms, digits while NumLock is on', () => {
  const cases = [
    // key, code, NumLock as the browser reports it, keysym
    ['1', 'Numpad1', true, 0xffb1],   // KP_1
    ['End', 'Numpad1', true, 0xffb1], // the lock state wins over the key name
    ['1', 'Numpad1', false, 0xffb1],  // a browser blind to the lock still typed a digit
    ['End', 'Numpad1', false, 0xff9c], // KP_End
    ['0', 'Numpad0', true, 0xffb0], ['Insert', 'Numpad0', false, 0xff9e],
    ['9', 'Numpad9', true, 0xffb9], ['PageUp', 'Numpad9', false, 0xff9a],
    ['Clear', 'Numpad5', false, 0xff9d], // KP_Begin
    [',', 'NumpadDecimal', true, 0xffae], ['Delete', 'NumpadDecimal', false, 0xff9f],
    ['+', 'NumpadAdd', false, 0xffab], ['/', 'NumpadDivide', true, 0xffaf], ['Enter', 'NumpadEnter', false, 0xff8d],
    // The main keys are unchanged by NumLock.
    ['1', 'Digit1', true, 0x31], ['End', 'End', true, 0xff57], ['Enter', 'Enter', false, 0xff0d],
  ];
  for (const [key, code, numLock, keysym] of cases) {
    assert.equal(rfb.keysymFromEvent(key, code, 3, numLock), keysym, `${key} ${code} NumLock ${numLock}`);
  }
});

test('key combinations press in order and release in reverse', () => {
  const sequence = (name) => rfb.combinationEvents(rfb.KEY_COMBINATIONS[name].keysyms)
    .map(([keysym, down]) => (down ? '+' : '-') + keysym.toString(16));
  assert.deepEqual(sequence('ctrlAltDel'), ['+ffe3', '+ffe9', '+ffff', '-ffff', '-ffe9', '-ffe3']);
  assert.deepEqual(sequence('ctrlEsc'), ['+ffe3', '+ff1b', '-ff1b', '-ffe3']);
  assert.deepEqual(sequence('altTab'), ['+ffe9', '+ff09', '-ff09', '-ffe9']);
  assert.deepEqual(sequence('super'), ['+ffeb', '-ffeb']);
  assert.deepEqual(sequence('print'), ['+ff61', '-ff61']);
  assert.deepEqual(sequence('f1'), ['+ffbe', '-ffbe']);
  assert.deepEqual(sequence('f12'), ['+ffc9', '-ffc9']);
  assert.deepEqual(Object.values(rfb.KEY_COMBINATIONS).map((c) => c.label),
    ['Ctrl-Alt-Del', 'Ctrl-Esc', 'Alt-Tab', 'Super', 'Print', ...Array.from({ length: 12 }, (_, i) => 'F' + (i + 1))]);
});

test('the wheel sends one click per notch, adding up small steps', () => {
  // [deltaX, deltaY, deltaMode] events → the clicks of each, as [x, y]
  const cases = [
    ['a notch in pixels', [[0, 100, 0]], [[0, 1]]],
    ['a notch up', [[0, -100, 0]], [[0, -1]]],
    ['a notch in lines', [[0, 3, 1]], [[0, 1]]],
    ['a page', [[0, 1, 2]], [[0, 1]]],
    ['two notches at once', [[0, 200, 0]], [[0, 2]]],
    ['a high-resolution wheel', [[0, 40, 0], [0, 40, 0], [0, 40, 0], [0, 40, 0], [0, 40, 0]], [[0, 0], [0, 0], [0, 1], [0, 0], [0, 1]]],
    ['turning back drops the remainder', [[0, 60, 0], [0, -60, 0], [0, -60, 0]], [[0, 0], [0, 0], [0, -1]]],
    ['across', [[100, 0, 0], [-150, 0, 0], [-50, 0, 0]], [[1, 0], [-1, 0], [-1, 0]]],
  ];
  for (const [name, events, clicks] of cases) {
    const wheel = new rfb.WheelAccumulator();
    assert.deepEqual(events.map(([dx, dy, mode]) => { const s = wheel.push(dx, dy, mode); return [s.x + 0, s.y + 0]; }), clicks, name);
  }
});

test('reconnecting waits 1, 2, 4 … seconds, then 30 at most', () => {
  assert.deepEqual(Array.from({ length: 9 }, (_, failures) => rfb.reconnectDelay(failures)), [1, 2, 4, 8, 16, 30, 30, 30, 30]);
});

test('a server slow to answer the version is shown as waiting for its user, until it answers', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const sent = fakeWebSocket(t);
  const statuses = [], waiting = [];
  const events = { status: (text) => statuses.push(text), waiting: (on) => waiting.push(on), password: () => new Promise(() => {}), closed() {} };
  const session = new rfb.RfbSession('ws://x/websockify', 'raw', events, null);
  const arrive = (bytes) => session.socket.onmessage({ data: Uint8Array.from(bytes).buffer });
  arrive(Buffer.from('RFB 003.003\n'));
  assert.equal(Buffer.from(sent[0]).toString(), 'RFB 003.003\n');
  t.mock.timers.tick(900);
  assert.deepEqual(statuses, [], 'a prompt answer is not a wait');
  t.mock.timers.tick(200);
  assert.deepEqual(statuses, ["Waiting for the desktop's user to accept…"]);
  assert.deepEqual(waiting, [true]);
  arrive([0, 0, 0, 2, ...new Array(16).fill(7)]);  // accepted: the password's challenge follows
  assert.deepEqual(waiting, [true, false]);
  assert.equal(statuses.at(-1), 'Password required');
  t.mock.timers.tick(5000);
  assert.equal(statuses.at(-1), 'Password required', 'no late waiting status');
});

test('keys carry their scan code once the server has confirmed extended key events', (t) => {
  const keyCodes = require('./keycodes.js');
  const cases = [['KeyA', 0x1e], ['KeyY', 0x15], ['Digit2', 0x03], ['IntlBackslash', 0x56], ['ShiftLeft', 0x2a],
    ['Numpad1', 0x4f], ['NumpadEnter', 0x9c], ['ControlRight', 0x9d], ['AltRight', 0xb8], ['ArrowUp', 0xc8],
    ['Delete', 0xd3], ['MetaLeft', 0xdb], ['Lang1', 0], ['', 0], ['constructor', 0]];
  for (const [code, scan] of cases) assert.equal(keyCodes.scanCodeFromCode(code), scan, code);

  const sent = fakeWebSocket(t, (bytes) => Buffer.from(bytes));
  const noop = () => {};
  const events = { status: noop, resize: noop, draw: noop, updated: noop, closed: noop, password: () => new Promise(noop) };
  const session = new rfb.RfbSession('ws://x/websockify', 'raw', events, null);
  t.after(() => session.stopWaiting());
  const arrive = (bytes) => session.socket.onmessage({ data: Uint8Array.from(bytes).buffer });
  arrive([...Buffer.from('RFB 003.003\n'), 0, 0, 0, 1]);
  arrive([0, 4, 0, 2, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x78]);
  const encodings = sent.find((message) => message[0] === 2);
  const listed = [];
  for (let at = 4; at < encodings.length; at += 4) listed.push(encodings.readInt32BE(at));
  assert.ok(listed.includes(-258), 'listed: ' + encodings.toString('hex'));

  sent.length = 0;
  session.sendKey(0x61, true, 'KeyA');
  assert.equal(sent.pop().toString('hex'), '0401000000000061', 'a plain key event until confirmed');
  arrive([0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xfe, 0xfe]);
  assert.equal(session.extendedKeys, true);
  assert.equal(session.state, 'message');
  session.sendKey(0x7a, true, 'KeyY');    // a German keyboard's Z, in the place of a US Y
  session.sendKey(0x7a, false, 'KeyY');
  session.sendKey(0x61, true, 'Lang1');   // a key without a scan code: the keysym decides
  session.sendKey(0xffe3, true);          // the key menu's keys have no place
  assert.deepEqual(sent.slice(-4).map((message) => message.toString('hex')),
    ['ff0000010000007a00000015', 'ff0000000000007a00000015', 'ff0000010000006100000000', '040100000000ffe3']);
});

test('the pointer shape is listed and arrives as an RGBA cursor, byte by byte, between pictures', (t) => {
  const sent = fakeWebSocket(t, (bytes) => new Uint8Array(bytes instanceof ArrayBuffer ? bytes : bytes.buffer || bytes));
  const cursors = [], drawn = [];
  const events = {
    status() {}, resize() {}, updated() {}, closed(reason) { throw new Error(reason); }, password: () => new Promise(() => {}),
    draw: (x, y, w, h) => drawn.push([x, y, w, h]),
    cursor: (rgba, w, h, hotX, hotY) => cursors.push({ rgba: Array.from(rgba), w, h, hotX, hotY }),
  };
  const session = new rfb.RfbSession('ws://x/websockify', 'raw', events, null);
  const arrive = (bytes) => session.socket.onmessage({ data: Uint8Array.from(bytes).buffer });
  arrive(Buffer.from('RFB 003.003\n'));
  arrive([0, 0, 0, 1]);  // no authentication
  arrive([0, 4, 0, 4, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x51]);
  const encodings = sent.find((message) => message[0] === 2);
  const listed = [];
  for (let i = 0; i < (encodings[2] << 8 | encodings[3]); i++) listed.push(new DataView(encodings.buffer).getInt32(4 + 4 * i));
  assert.ok(listed.includes(-239), 'the shape is listed: ' + listed);
  // A 2 x 2 shape, hot spot (1, 0): red, green / blue, white; the mask
  // shows all but the blue pixel. Then one raw pixel.
  const update = [0, 0, 0, 2,
    0, 1, 0, 0, 0, 2, 0, 2, 0xff, 0xff, 0xff, 0x11,
    255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0xc0, 0x40,
    0, 3, 0, 3, 0, 1, 0, 1, 0, 0, 0, 0, 9, 8, 7, 0];
  for (const byte of update) arrive([byte]);
  assert.deepEqual(cursors, [{ rgba: [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 0, 255, 255, 255, 255], w: 2, h: 2, hotX: 1, hotY: 0 }]);
  assert.deepEqual(drawn, [[3, 3, 1, 1]], 'the shape draws nothing on the screen');
  assert.equal(session.updates, 1);
  // An empty shape hides the pointer.
  arrive([0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x11]);
  assert.deepEqual(cursors.at(-1), { rgba: [], w: 0, h: 0, hotX: 0, hotY: 0 });
});

test('clipboard text is Latin-1 on the wire', () => {
  assert.deepEqual(Array.from(rfb.toLatin1('aé€')), [0x61, 0xe9, 0x3f]);
  assert.equal(rfb.fromLatin1(Uint8Array.from([0x61, 0xe9])), 'aé');
});

// A framebuffer painted pixel by pixel with the little-endian RGBA word.
function paint(width, height, colourAt) {
  const fb = new rfb.Framebuffer(width, height);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) fb.words[y * width + x] = colourAt(x, y);
  return fb;
}
const opaque = (r, g, b) => (r | (g << 8) | (b << 16) | 0xff000000) >>> 0;
const wire = (word) => [word & 0xff, (word >>> 8) & 0xff, (word >>> 16) & 0xff, 0];

test('hextile tiles decode as their bytes arrive, one at a time', () => {
  // A 20x18 rectangle at (3,2): four tiles, the right and bottom ones cut.
  const [red, green, blue, white] = [opaque(255, 0, 0), opaque(0, 255, 0), opaque(0, 0, 255), opaque(255, 255, 255)];
  const expected = paint(30, 25, (x, y) => {
    if (x < 3 || y < 2 || x >= 23 || y >= 20) return 0;
    const tx = x - 3, ty = y - 2;
    if (tx < 16 && ty < 16) return opaque(tx * 10, ty * 10, 7);             // raw tile
    if (ty < 16) return tx - 16 === 1 && ty >= 2 && ty < 5 ? white : red;    // bg + fg subrect
    if (tx < 16) return tx >= 4 && tx < 6 ? blue : green;                   // coloured subrect
    return green;                                                           // background carried over
  });
  const bytes = [1];
  for (let y = 0; y < 16; y++) for (let x = 0; x < 16; x++) bytes.push(...wire(opaque(x * 10, y * 10, 7)));
  bytes.push(2 | 4 | 8, ...wire(red), ...wire(white), 1, (1 << 4) | 2, (0 << 4) | 2);
  bytes.push(2 | 8 | 16, ...wire(green), 1, ...wire(blue), (4 << 4) | 0, (1 << 4) | 1);
  bytes.push(0);

  const fb = new rfb.Framebuffer(30, 25);
  const decoder = new rfb.HextileDecoder(3, 2, 20, 18);
  const queue = new rfb.ByteQueue();
  let done = false;
  for (let i = 0; i < bytes.length; i++) {
    assert.equal(done, false, 'complete before its last byte');
    queue.push(Uint8Array.of(bytes[i]));
    done = decoder.decode(queue, fb);
  }
  assert.equal(done, true);
  assert.equal(queue.length, 0);
  assert.deepEqual(fb.words, expected.words);
});

let pako = null;
try {
  pako = require(path.join(__dirname, '../../tools/web/node_modules/pako'));
} catch (error) {
  // Reported as a skipped test below.
}

test('ZRLE subencodings decode from one zlib stream across rectangles', { skip: !pako && 'pako is not installed (scripts/install-deps.sh)' }, () => {
  // 70x3: two tiles across. Rectangle 1 uses raw and solid tiles, rectangle
  // 2 packed palettes, plain RLE and palette RLE.
  const colour = (x, y) => opaque((x * 3) & 255, (y * 80) & 255, (x * y) & 255);
  const cpixel = (word) => wire(word).slice(0, 3);
  const [c0, c1, c2, c3, c4] = [opaque(1, 2, 3), opaque(200, 100, 50), opaque(9, 9, 9), opaque(0, 255, 0), opaque(255, 0, 255)];
  const width = 70, height = 3;

  const tiles1 = [0];
  for (let y = 0; y < height; y++) for (let x = 0; x < 64; x++) tiles1.push(...cpixel(colour(x, y)));
  tiles1.push(1, ...cpixel(c1));
  const expected1 = paint(width, height, (x, y) => (x < 64 ? colour(x, y) : c1));

  // Tile 1 (64x3): packed palette of 3 (2 bits): rows of 16 bytes, index = x % 3.
  const tiles2 = [3, ...cpixel(c0), ...cpixel(c1), ...cpixel(c2)];
  for (let y = 0; y < height; y++) {
    for (let byte = 0; byte < 16; byte++) {
      let value = 0;
      for (let i = 0; i < 4; i++) value |= ((byte * 4 + i) % 3) << (6 - 2 * i);
      tiles2.push(value);
    }
  }
  const expected2Tile1 = (x) => [c0, c1, c2][x % 3];
  // Tile 2 (6x3 = 18 pixels): plain RLE: 300 would not fit, so 10 of c3, 8 of c4.
  tiles2.push(128, ...cpixel(c3), 9, ...cpixel(c4), 7);
  const expected2 = paint(width, height, (x, y) => (x < 64 ? expected2Tile1(x) : (y * 6 + x - 64) < 10 ? c3 : c4));

  // A third rectangle, one 6x3 tile with palette RLE: a run of 17 and one single pixel.
  const tiles3 = [130, ...cpixel(c2), ...cpixel(c4), 0x80 | 1, 16, 0];
  const expected3 = paint(6, 3, (x, y) => (y * 6 + x < 17 ? c4 : c2));
  // And a two-colour palette, one bit per pixel, each row padded to a byte.
  const tiles4 = [2, ...cpixel(c0), ...cpixel(c3), 0b10110000, 0b01001100, 0b11111100];
  const expected4 = paint(6, 3, (x, y) => ([0b101100, 0b010011, 0b111111][y] >> (5 - x)) & 1 ? c3 : c0);

  const inflater = new rfb.ZrleInflater(pako);
  const parts = syncFlushedParts([tiles1, tiles2, tiles3, tiles4]);

  const fb = new rfb.Framebuffer(width, height);
  rfb.decodeZrle(inflater.push(parts[0]), 0, 0, width, height, fb);
  assert.deepEqual(fb.words, expected1.words);
  rfb.decodeZrle(inflater.push(parts[1]), 0, 0, width, height, fb);
  assert.deepEqual(fb.words, expected2.words);
  const small = new rfb.Framebuffer(6, 3);
  rfb.decodeZrle(inflater.push(parts[2]), 0, 0, 6, 3, small);
  assert.deepEqual(small.words, expected3.words);
  rfb.decodeZrle(inflater.push(parts[3]), 0, 0, 6, 3, small);
  assert.deepEqual(small.words, expected4.words);

  // A run that leaves its tile is an error, not a write past the tile.
  assert.throws(() => rfb.decodeZrle(Uint8Array.of(128, 1, 2, 3, 200), 0, 0, 6, 3, small), /leaves its tile/);
  assert.throws(() => rfb.decodeZrle(Uint8Array.of(0, 1, 2), 0, 0, 6, 3, small), /ends inside a tile/);
});

// Compresses the pieces as one zlib stream with a sync flush after each, as
// the server does for each ZRLE rectangle.
function syncFlushedParts(pieces) {
  const { execFileSync } = require('node:child_process');
  // zlib's stream API is asynchronous; a child node does the flushing
  // synchronously for this test.
  const script = `
    const zlib = require('zlib');
    const pieces = JSON.parse(process.argv[1]);
    const d = zlib.createDeflate();
    const out = [];
    let current = [];
    d.on('data', (c) => current.push(c));
    (async () => {
      for (const piece of pieces) {
        d.write(Buffer.from(piece));
        await new Promise((r) => d.flush(zlib.constants.Z_SYNC_FLUSH, r));
        out.push(Buffer.concat(current).toString('base64'));
        current = [];
      }
      process.stdout.write(JSON.stringify(out));
    })();`;
  const output = execFileSync(process.execPath, ['-e', script, JSON.stringify(pieces)]);
  return JSON.parse(output).map((text) => Uint8Array.from(Buffer.from(text, 'base64')));
}

test('the byte queue keeps unread bytes when it grows and compacts', () => {
  const queue = new rfb.ByteQueue();
  const big = new Uint8Array(100000).map((_, i) => i & 0xff);
  queue.push(big.subarray(0, 60000));
  queue.skip(59990);
  queue.push(big.subarray(60000));
  assert.equal(queue.length, 40010);
  assert.deepEqual(Array.from(queue.bytes(40010)), Array.from(big.subarray(59990)));
  queue.push(Uint8Array.of(1, 2, 3, 4));
  assert.equal(queue.u32(), 0x01020304);
});

test('a new desktop size makes a new framebuffer, and the next request asks for all of it', (t) => {
  const sent = fakeWebSocket(t, (bytes) => new Uint8Array(bytes instanceof ArrayBuffer ? bytes : bytes.buffer || bytes));
  const sizes = [];
  const events = {
    status() {}, waiting() {}, closed(reason) { sizes.push('closed: ' + reason); }, draw() {}, updated() {},
    resize: (w, h) => sizes.push(w + 'x' + h),
  };
  const session = new rfb.RfbSession('ws://x/websockify', 'raw', events, null);
  const arrive = (bytes) => session.socket.onmessage({ data: Uint8Array.from(bytes).buffer });
  arrive(Buffer.from('RFB 003.003\n'));
  arrive([0, 0, 0, 1]);  // no authentication
  const format = [32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0];
  arrive([0, 4, 0, 3, ...format, 0, 0, 0, 1, 0x61]);  // 4 x 3, named "a"
  const encodings = sent.find((bytes) => bytes[0] === 2);
  const listed = [];
  for (let i = 0; i < (encodings[2] << 8 | encodings[3]); i++)
    listed.push(new DataView(encodings.buffer, encodings.byteOffset).getInt32(4 + 4 * i));
  assert.ok(listed.includes(-223), 'the viewer lists the desktop size: ' + listed);
  sent.length = 0;
  // The new size, alone in its update (x and y carry nothing).
  arrive([0, 0, 0, 1, 0, 0, 0, 0, 0, 6, 0, 5, 0xff, 0xff, 0xff, 0x21]);
  assert.deepEqual(sizes, ['4x3', '6x5']);
  assert.equal(session.framebuffer.width, 6);
  assert.equal(session.framebuffer.height, 5);
  assert.equal(hex(sent.at(-1)), '03010000000000060005', 'an incremental request for the new screen');
  // Pixels of the new size now fit: a raw rectangle in the bottom-right corner.
  arrive([0, 0, 0, 1, 0, 5, 0, 4, 0, 1, 0, 1, 0, 0, 0, 0, 1, 2, 3, 0]);
  assert.equal(session.framebuffer.pixels[(4 * 6 + 5) * 4], 1);
  assert.deepEqual(sizes, ['4x3', '6x5']);
});

// ---------------------------------------------------------------- encoding 7
// A session past its handshake with a width x height desktop, on a stand-in
// socket; `sent` holds what it sent, `log` what it told the page.
function tightSession(t, width, height, jpegQuality = null, { encoding = 'tight', before = () => {} } = {}) {
  const sent = fakeWebSocket(t, (bytes) => Buffer.from(bytes instanceof ArrayBuffer ? bytes : bytes.buffer || bytes));
  const log = [];
  const events = {
    status() {}, resize() {}, waiting() {}, password: () => new Promise(() => {}),
    draw: (x, y, w, h) => log.push(`draw ${x},${y} ${w}x${h}`),
    updated: () => log.push('updated'),
    closed: (reason) => log.push('closed: ' + reason),
  };
  events.encoding = (name) => log.push('encoding ' + name);
  const session = new rfb.RfbSession('ws://x/websockify', encoding, events, pako);
  session.jpegQuality = jpegQuality;
  before(session);
  const arrive = (bytes) => session.socket.onmessage({ data: Uint8Array.from(bytes).buffer });
  arrive([...Buffer.from('RFB 003.003\n'), 0, 0, 0, 1]);
  arrive([width >> 8, width & 255, height >> 8, height & 255, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0x74]);
  const encodings = sent.find((message) => message[0] === 2);
  const listed = [];
  for (let at = 4; at < encodings.length; at += 4) listed.push(encodings.readInt32BE(at));
  return { session, sent, log, arrive, listed };
}

const rectHeader = (x, y, w, h) => [0, x, 0, y, 0, w, 0, h, 0, 0, 0, 7];
const compactLength = (n) => (n < 0x80 ? [n] : n < 0x4000 ? [0x80 | (n & 0x7f), n >> 7] : [0x80 | (n & 0x7f), 0x80 | ((n >> 7) & 0x7f), n >> 14]);
const tpixel = (word) => wire(word).slice(0, 3);

// What the gradient filter sends for RGB rows: each channel less its
// prediction from the left, upper and upper-left pixels, modulo 256.
function gradientResiduals(colourAt, w, h) {
  const channel = (x, y, c) => (x < 0 || y < 0 ? 0 : (colourAt(x, y) >>> (8 * c)) & 0xff);
  const out = [];
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      for (let c = 0; c < 3; c++) {
        const predicted = Math.min(255, Math.max(0, channel(x - 1, y, c) + channel(x, y - 1, c) - channel(x - 1, y - 1, c)));
        out.push((channel(x, y, c) - predicted) & 0xff);
      }
    }
  }
  return out;
}

test('compact lengths take one to three bytes, the third a whole byte', () => {
  const cases = [[[0x05], 5], [[0x7f], 127], [[0x80, 0x01], 128], [[0x90, 0x01], 144], [[0xff, 0x7f], 16383],
    [[0x80, 0x80, 0x01], 16384], [[0xff, 0xff, 0xff], 4194303]];
  for (const [bytes, length] of cases) {
    const queue = new rfb.ByteQueue();
    for (let i = 0; i < bytes.length; i++) {
      assert.equal(require('./tight.js').peekCompactLength(queue, 0), null, 'incomplete: ' + bytes);
      queue.push(Uint8Array.of(bytes[i]));
    }
    assert.deepEqual(require('./tight.js').peekCompactLength(queue, 0), { length, size: bytes.length }, String(bytes));
  }
});

test('encoding 7 lossless forms decode byte by byte, each zlib stream continuing until its reset bit',
  { skip: !pako && 'pako is not installed (scripts/install-deps.sh)' }, (t) => {
    const W = 24, H = 16;
    const { session, log, arrive, listed } = tightSession(t, W, H);
    assert.deepEqual(listed.slice(0, 3), [7, 1, 0], 'encoding 7 first, then CopyRect and Raw');
    assert.ok(!listed.some((e) => e >= -32 && e <= -23), 'lossless lists no JPEG quality: ' + listed);

    const [c0, c1, c2] = [opaque(10, 20, 30), opaque(250, 128, 0), opaque(0, 90, 255)];
    const photo = (x, y) => opaque((x * 37 + y * 11) & 255, (x * y * 5) & 255, (200 - x * 3 + y * 7) & 255);
    const smooth = (x, y) => opaque(x * 9, y * 13, (x + y) * 4);
    const striped = (x) => [c0, c1, c2][x % 3];
    const bitmapRow = (y) => (x) => ((x + y) % 4 === 0 ? c2 : c1);

    // Stream 0 (copy) is used in the first and second updates and then
    // started afresh; 1 (bitmap), 2 (palette) and 3 (gradient) once each.
    const copyData = (colourAt, x0, y0, w, h) => {
      const out = [];
      for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) out.push(...tpixel(colourAt(x, y)));
      return out;
    };
    const copyA = copyData(photo, 0, 0, 8, 4), copyB = copyData(photo, 8, 4, 8, 4), copyC = copyData(smooth, 0, 8, 6, 2);
    const bitmapOf = (w, h) => {
      const out = [];
      for (let y = 0; y < h; y++) {
        for (let byte = 0; byte < (w + 7) >> 3; byte++) {
          let value = 0;
          for (let bit = 0; bit < 8; bit++) if (byte * 8 + bit < w && bitmapRow(y)(byte * 8 + bit) === c2) value |= 0x80 >> bit;
          out.push(value);
        }
      }
      return out;
    };
    const smallBitmap = bitmapOf(12, 3), bitmap = bitmapOf(17, 4);
    assert.equal(smallBitmap.length, 6);
    const indexed = [];
    for (let y = 0; y < 3; y++) for (let x = 0; x < 8; x++) indexed.push(x % 3);
    const gradient = gradientResiduals((x, y) => smooth(x + 16, y), 8, 5);
    const [streamA, streamB] = syncFlushedParts([copyA, copyB]);
    const [streamC] = syncFlushedParts([copyC]);
    const [bitmapStream] = syncFlushedParts([bitmap]);
    const [paletteStream] = syncFlushedParts([indexed]);
    const [gradientStream] = syncFlushedParts([gradient]);

    const update1 = [0, 0, 0, 8,
      ...rectHeader(0, 0, 8, 4), 0x01, ...compactLength(streamA.length), ...streamA,        // copy, no filter byte, resets 0
      ...rectHeader(8, 0, 16, 4), 0x80, ...tpixel(c1),                                      // fill
      ...rectHeader(0, 4, 2, 1), 0x00, ...tpixel(c2), ...tpixel(c0),                        // 6 bytes: sent as they are
      ...rectHeader(2, 4, 6, 1), 0x40, 0x01, 2, ...tpixel(c0), ...tpixel(c1), ...tpixel(c2), 0, 1, 2, 0, 1, 2, // palette, under 12 bytes
      ...rectHeader(0, 5, 12, 3), 0x40, 0x01, 1, ...tpixel(c1), ...tpixel(c2), ...smallBitmap,                  // bitmap, under 12 bytes
      ...rectHeader(0, 10, 17, 4), 0x52, 0x01, 1, ...tpixel(c1), ...tpixel(c2), ...compactLength(bitmapStream.length), ...bitmapStream,
      ...rectHeader(12, 5, 8, 3), 0x64, 0x01, 2, ...tpixel(c0), ...tpixel(c1), ...tpixel(c2), ...compactLength(paletteStream.length), ...paletteStream,
      ...rectHeader(16, 0, 8, 5), 0x78, 0x02, ...compactLength(gradientStream.length), ...gradientStream];
    // Stream 0 continues (no reset bit), then starts afresh (reset bit 0).
    const update2 = [0, 0, 0, 1, ...rectHeader(8, 4, 8, 4), 0x40, 0x00, ...compactLength(streamB.length), ...streamB];
    const update3 = [0, 0, 0, 1, ...rectHeader(0, 8, 6, 2), 0x01, ...compactLength(streamC.length), ...streamC];
    for (const byte of [...update1, ...update2, ...update3]) arrive([byte]);
    assert.deepEqual(log.filter((line) => !line.startsWith('draw')), ['updated', 'updated', 'updated']);

    const expected = paint(W, H, (x, y) => {
      if (y < 4 && x < 8) return photo(x, y);
      if (y < 5 && x >= 16) return smooth(x, y);
      if (y < 4) return c1;
      if (y === 4 && x < 2) return [c2, c0][x];
      if (y === 4 && x < 8) return striped(x - 2);
      if (y >= 4 && y < 8 && x >= 8 && x < 16) return photo(x, y);
      if (y >= 5 && y < 8 && x < 12) return bitmapRow(y - 5)(x);
      if (y >= 5 && y < 8 && x >= 12 && x < 20) return striped(x - 12);
      if (y >= 8 && y < 10 && x < 6) return smooth(x, y);
      if (y >= 10 && y < 14 && x < 17) return bitmapRow(y - 10)(x);
      return 0;
    });
    assert.deepEqual(session.framebuffer.words, expected.words);
    assert.deepEqual(session.tight.counts, { fill: 1, jpeg: 0, copy: 4, bitmap: 2, palette: 2, gradient: 1 });

    // Without its reset bit the fresh stream's data cannot continue the old one.
    const [streamD] = syncFlushedParts([copyC]);
    arrive([0, 0, 0, 1, ...rectHeader(0, 8, 6, 2), 0x00, ...compactLength(streamD.length), ...streamD]);
    assert.match(log.at(-1), /^closed: Tight stream 0 data does not inflate/);
  });

test('encoding 7 refuses what it cannot draw', { skip: !pako && 'pako is not installed (scripts/install-deps.sh)' }, (t) => {
  const cases = [
    ['an undefined compression type', [0xa0], /compression type 10 is not defined/],
    ['an undefined filter', [0x40, 3], /filter 3 is not defined/],
    ['a palette index beyond its colours', [0x40, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3], /palette index 3 beyond its 3 colours/],
    ['data shorter than the rectangle', [0x00, ...compactLength(syncFlushedParts([[1, 2, 3]])[0].length), ...syncFlushedParts([[1, 2, 3]])[0]],
      /inflates to 3 bytes, not 12/],
  ];
  for (const [name, body, error] of cases) {
    const { log, arrive } = tightSession(t, 8, 8);
    arrive([0, 0, 0, 1, ...rectHeader(0, 0, 4, 1), ...body]);
    assert.match(log.at(-1) || '', error, name);
  }
});

test('JPEG rectangles decode side by side and are drawn in order with the rest of their update', async (t) => {
  const { session, log, sent, arrive, listed } = tightSession(t, 8, 2, 5);
  assert.ok(listed.includes(-27), 'quality level 5 is listed: ' + listed);
  const decodes = [];
  session.decodeJpeg = (bytes) => new Promise((resolve) => decodes.push({ bytes: Array.from(bytes), resolve }));
  const image = (w, h, word) => ({ width: w, height: h, data: new Uint8ClampedArray(new Uint32Array(w * h).fill(word).buffer) });
  const [red, green, blue] = [opaque(255, 0, 0), opaque(0, 255, 0), opaque(0, 0, 255)];
  // Two JPEG rectangles, then a fill over a corner of the first.
  arrive([0, 0, 0, 3, ...rectHeader(0, 0, 4, 2), 0x90, 2, 0xaa, 0xbb, ...rectHeader(4, 0, 4, 2), 0x90, 1, 0xcc,
    ...rectHeader(0, 0, 1, 1), 0x80, ...tpixel(blue)]);
  assert.deepEqual(decodes.map((decode) => decode.bytes), [[0xaa, 0xbb], [0xcc]], 'both decodes started');
  const requests = () => sent.filter((message) => message[0] === 3).length;
  const requestsBefore = requests();
  decodes[1].resolve(image(4, 2, green));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(log, [], 'the second waits for the first');
  decodes[0].resolve(image(4, 2, red));
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(log, ['draw 0,0 4x2', 'draw 4,0 4x2', 'draw 0,0 1x1', 'updated']);
  assert.equal(requests(), requestsBefore + 1, 'the next request follows the drawn update');
  assert.deepEqual(Array.from(session.framebuffer.words), [blue, red, red, red, green, green, green, green, red, red, red, red, green, green, green, green]);

  // A picture of the wrong size ends the session rather than drawing astray.
  arrive([0, 0, 0, 1, ...rectHeader(0, 0, 4, 2), 0x90, 1, 0xdd]);
  decodes[2].resolve(image(2, 2, red));
  await new Promise((resolve) => setImmediate(resolve));
  assert.match(log.at(-1), /^closed: JPEG rectangle does not decode: JPEG rectangle of 2×2 for 4×2/);
});

test('a slow first picture makes the page\'s default list encoding 7 first', { skip: !pako && 'pako is not installed (scripts/install-deps.sh)' }, (t) => {
  // A 256 x 256 raw picture (256 KiB) arriving in so many milliseconds.
  const cases = [
    ['a slow link', 200, true, true],
    ['a fast link', 50, true, false],
    ['an encoding the user chose', 200, false, false],
  ];
  for (const [name, ms, auto, switches] of cases) {
    let now = 0;
    const { log, sent, arrive, session } = tightSession(t, 256, 256, null, {
      encoding: 'hextile', before: (s) => { s.autoEncoding = auto; s.clock = () => now; },
    });
    sent.length = 0;
    now = ms;
    arrive([0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, ...new Uint8Array(256 * 256 * 4)]);
    const listing = sent.find((message) => message[0] === 2);
    assert.equal(session.encoding, switches ? 'tight' : 'hextile', name);
    assert.equal(listing ? listing.readInt32BE(4) : null, switches ? 7 : null, name);
    assert.deepEqual(log.filter((line) => line.startsWith('encoding')), switches ? ['encoding tight'] : [], name);
  }
  // A small picture says too little about the link.
  assert.equal(rfb.slowLink(100 * 1024, 1000), false);
  assert.equal(rfb.slowLink(256 * 1024, 1000), true);
});
