// The QUIRN browser viewer: an RFB 3.3 client that runs over a WebSocket to
// the server's HTTP port and draws into a canvas. The protocol pieces (DES,
// keysyms, the byte queue and the decoders) do not touch the page, so that
// node can load this file and test them.
'use strict';

(function (root) {

// The extended clipboard (clipboard.js), loaded before this file.
const { ExtendedClipboard } = typeof module !== 'undefined' && module.exports ? require('./clipboard.js') : root.quirnClipboard;
// Encoding 7 (tight.js), loaded before this file as well.
const { TightDecoder } = typeof module !== 'undefined' && module.exports ? require('./tight.js') : root.quirnTight;

// ---------------------------------------------------------------- DES
// DES as the standard writes it, one bit per array element: slow, but the
// viewer enciphers two blocks per connection.
const Des = (() => {
  const IP = [58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7];
  const E = [32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1];
  const P = [16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25];
  const PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
    10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
    14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4];
  const PC2 = [14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4,
    26, 8, 16, 7, 27, 20, 13, 2, 41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32];
  const SHIFTS = [1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1];
  const S = [
    [14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
      4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13],
    [15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
      0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9],
    [10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
      13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12],
    [7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
      10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14],
    [2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
      4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3],
    [12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
      9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13],
    [4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
      1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12],
    [13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
      7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11]];

  const unpack = (bytes) => {
    const bits = new Array(64);
    for (let i = 0; i < 64; i++) bits[i] = (bytes[i >> 3] >> (7 - (i & 7))) & 1;
    return bits;
  };
  const pack = (bits) => {
    const bytes = new Uint8Array(8);
    for (let i = 0; i < 64; i++) bytes[i >> 3] |= bits[i] << (7 - (i & 7));
    return bytes;
  };
  const select = (source, table) => table.map((position) => source[position - 1]);

  function subkeys(key) {
    let cd = select(unpack(key), PC1);
    const keys = [];
    for (let round = 0; round < 16; round++) {
      for (let shift = 0; shift < SHIFTS[round]; shift++) {
        cd = cd.slice(1, 28).concat([cd[0]], cd.slice(29, 56), [cd[28]]);
      }
      keys.push(select(cd, PC2));
    }
    return keys;
  }

  function feistel(right, subkey) {
    const expanded = select(right, E);
    const out = [];
    for (let box = 0; box < 8; box++) {
      const b = (i) => expanded[box * 6 + i] ^ subkey[box * 6 + i];
      const row = b(0) * 2 + b(5);
      const column = b(1) * 8 + b(2) * 4 + b(3) * 2 + b(4);
      const value = S[box][row * 16 + column];
      for (let i = 0; i < 4; i++) out.push((value >> (3 - i)) & 1);
    }
    return select(out, P);
  }

  function encryptBlock(key, input) {
    const keys = subkeys(key);
    const block = select(unpack(input), IP);
    let left = block.slice(0, 32);
    let right = block.slice(32);
    for (let round = 0; round < 16; round++) {
      const f = feistel(right, keys[round]);
      const next = left.map((bit, i) => bit ^ f[i]);
      left = right;
      right = next;
    }
    const preoutput = right.concat(left);
    const result = new Array(64);
    for (let i = 0; i < 64; i++) result[IP[i] - 1] = preoutput[i];
    return pack(result);
  }

  return { encryptBlock };
})();

// RFB's DES key is the password's first eight bytes with the bits of each
// byte in reverse order (a quirk of the original implementation).
function mirrorByte(value) {
  let result = 0;
  for (let i = 0; i < 8; i++) if (value & (1 << i)) result |= 0x80 >> i;
  return result;
}

function authResponse(password, challenge) {
  const key = new Uint8Array(8);
  for (let i = 0; i < 8 && i < password.length; i++) key[i] = mirrorByte(password.charCodeAt(i) & 0xFF);
  const response = new Uint8Array(16);
  response.set(Des.encryptBlock(key, challenge.subarray(0, 8)), 0);
  response.set(Des.encryptBlock(key, challenge.subarray(8, 16)), 8);
  return response;
}

// ---------------------------------------------------------------- keysyms
const NAMED_KEYSYMS = {
  Backspace: 0xff08, Tab: 0xff09, Enter: 0xff0d, Escape: 0xff1b, Delete: 0xffff,
  Home: 0xff50, ArrowLeft: 0xff51, ArrowUp: 0xff52, ArrowRight: 0xff53, ArrowDown: 0xff54,
  PageUp: 0xff55, PageDown: 0xff56, End: 0xff57, Insert: 0xff63, Pause: 0xff13,
  ScrollLock: 0xff14, PrintScreen: 0xff61, ContextMenu: 0xff67, NumLock: 0xff7f,
  CapsLock: 0xffe5, AltGraph: 0xfe03, Clear: 0xff0b,
};
// Keys whose left and right copies differ (KeyboardEvent.location 2 = right).
const SIDED_KEYSYMS = {
  Shift: [0xffe1, 0xffe2], Control: [0xffe3, 0xffe4], Alt: [0xffe9, 0xffea],
  Meta: [0xffeb, 0xffec], OS: [0xffeb, 0xffec], Super: [0xffeb, 0xffec],
};

// The keysym for KeyboardEvent.key, whatever the local keyboard layout:
// the key names the character or function, not the physical key. Latin-1
// characters are their own keysyms; any other character is 0x01000000 plus
// its code point. Null for keys the desktop has no use for (dead keys,
// "Unidentified").
function keysymFromKey(key, location) {
  if (!key) return null;
  const codePoint = key.codePointAt(0);
  if (key.length === 1 || (key.length === 2 && codePoint > 0xffff)) {
    if (codePoint < 0x20) return null;
    if (codePoint <= 0x7e || (codePoint >= 0xa0 && codePoint <= 0xff)) return codePoint;
    return 0x01000000 + codePoint;
  }
  if (key in NAMED_KEYSYMS) return NAMED_KEYSYMS[key];
  if (key in SIDED_KEYSYMS) return SIDED_KEYSYMS[key][location === 2 ? 1 : 0];
  const f = /^F([1-9]|1[0-9]|2[0-4])$/.exec(key);
  if (f) return 0xffbe + Number(f[1]) - 1;
  return null;
}

// The keypad by KeyboardEvent.code: with NumLock on its digits and point are
// KP_0 … KP_9 and KP_Decimal, with it off the cursor keys printed beside
// them. The keypad's own keysyms keep applications able to tell it from the
// main keys; its operators mean the same either way.
const KEYPAD_DIGITS = {
  Numpad0: [0xffb0, 0xff9e], Numpad1: [0xffb1, 0xff9c], Numpad2: [0xffb2, 0xff99], Numpad3: [0xffb3, 0xff9b],
  Numpad4: [0xffb4, 0xff96], Numpad5: [0xffb5, 0xff9d], Numpad6: [0xffb6, 0xff98], Numpad7: [0xffb7, 0xff95],
  Numpad8: [0xffb8, 0xff97], Numpad9: [0xffb9, 0xff9a], NumpadDecimal: [0xffae, 0xff9f],
};
const KEYPAD_OTHERS = {
  NumpadAdd: 0xffab, NumpadSubtract: 0xffad, NumpadMultiply: 0xffaa, NumpadDivide: 0xffaf,
  NumpadEnter: 0xff8d, NumpadEqual: 0xffbd,
};

// The keysym for a key event. numLock is getModifierState('NumLock'); a
// browser that does not know the lock state (it reports it off) still names
// a digit in KeyboardEvent.key when the keypad typed one, so that counts as
// NumLock on too.
function keysymFromEvent(key, code, location, numLock) {
  if (code in KEYPAD_DIGITS) {
    const typedDigit = key && key.length === 1 && /[0-9.,]/.test(key);
    return KEYPAD_DIGITS[code][numLock || typedDigit ? 0 : 1];
  }
  if (code in KEYPAD_OTHERS) return KEYPAD_OTHERS[code];
  return keysymFromKey(key, location);
}

// Combinations the browser keeps for itself or the local system, sent from
// the toolbar's menu: pressed in order, released in reverse.
const CONTROL_L = 0xffe3, ALT_L = 0xffe9;
const KEY_COMBINATIONS = {
  ctrlAltDel: { label: 'Ctrl-Alt-Del', keysyms: [CONTROL_L, ALT_L, 0xffff] },
  ctrlEsc: { label: 'Ctrl-Esc', keysyms: [CONTROL_L, 0xff1b] },
  altTab: { label: 'Alt-Tab', keysyms: [ALT_L, 0xff09] },
  super: { label: 'Super', keysyms: [0xffeb] },
  print: { label: 'Print', keysyms: [0xff61] },
};
for (let n = 1; n <= 12; n++) KEY_COMBINATIONS['f' + n] = { label: 'F' + n, keysyms: [0xffbe + n - 1] };

// [keysym, down] in the order they go out.
function combinationEvents(keysyms) {
  return keysyms.map((keysym) => [keysym, true]).concat(keysyms.slice().reverse().map((keysym) => [keysym, false]));
}

// ---------------------------------------------------------------- wheel
// A wheel notch is one click of button 4/5 (6/7 across). Browsers report
// notches as 100 pixels (Chromium) or 3 lines (line mode), and touchpads
// and high-resolution wheels in small pieces, which add up to notches here.
const WHEEL_NOTCH_PIXELS = 100;
const WHEEL_PIXELS_PER = [1, WHEEL_NOTCH_PIXELS / 3, WHEEL_NOTCH_PIXELS];  // by deltaMode: pixel, line, page
class WheelAccumulator {
  constructor() { this.x = 0; this.y = 0; }
  // The whole notches in this event: { x, y } with their sign (down and
  // right positive); the remainder waits for the next event.
  push(deltaX, deltaY, deltaMode) {
    const unit = WHEEL_PIXELS_PER[deltaMode] || 1;
    const add = (sum, delta) => {
      // Turning the wheel back starts afresh rather than undoing a remainder.
      if (delta !== 0 && Math.sign(delta) !== Math.sign(sum)) sum = 0;
      return sum + delta * unit;
    };
    this.x = add(this.x, deltaX);
    this.y = add(this.y, deltaY);
    const steps = { x: Math.trunc(this.x / WHEEL_NOTCH_PIXELS), y: Math.trunc(this.y / WHEEL_NOTCH_PIXELS) };
    this.x -= steps.x * WHEEL_NOTCH_PIXELS;
    this.y -= steps.y * WHEEL_NOTCH_PIXELS;
    return steps;
  }
}

// ---------------------------------------------------------------- reconnecting
// Seconds before the attempt after `failures` failed ones: 1, 2, 4 … 30.
function reconnectDelay(failures) {
  return Math.min(30, 2 ** Math.min(failures, 5));
}

// RFB 3.3 carries clipboard text in Latin-1; other characters become '?'.
function toLatin1(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    bytes[i] = c <= 0xff ? c : 0x3f;
  }
  return bytes;
}

function fromLatin1(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return text;
}

// ---------------------------------------------------------------- byte queue
// The server's byte stream as it arrives in WebSocket messages. Parsers
// look ahead with has() and only then consume, so a message that ends in
// the middle of a field is simply waited for.
class ByteQueue {
  constructor() {
    this.buffer = new Uint8Array(1 << 16);
    this.start = 0;
    this.end = 0;
  }
  push(chunk) {
    if (this.start === this.end) this.start = this.end = 0;
    if (this.end + chunk.length > this.buffer.length) {
      const used = this.end - this.start;
      let size = this.buffer.length;
      while (size < used + chunk.length) size *= 2;
      if (size === this.buffer.length) {
        this.buffer.copyWithin(0, this.start, this.end);
      } else {
        const next = new Uint8Array(size);
        next.set(this.buffer.subarray(this.start, this.end));
        this.buffer = next;
      }
      this.start = 0;
      this.end = used;
    }
    this.buffer.set(chunk, this.end);
    this.end += chunk.length;
  }
  get length() { return this.end - this.start; }
  has(count) { return this.end - this.start >= count; }
  peek8(offset) { return this.buffer[this.start + offset]; }
  u8() { return this.buffer[this.start++]; }
  u16() { const b = this.buffer, s = this.start; this.start += 2; return (b[s] << 8) | b[s + 1]; }
  u32() { const b = this.buffer, s = this.start; this.start += 4; return ((b[s] << 24) | (b[s + 1] << 16) | (b[s + 2] << 8) | b[s + 3]) >>> 0; }
  s32() { return this.u32() | 0; }
  skip(count) { this.start += count; }
  // A view valid until the next push.
  bytes(count) { const view = this.buffer.subarray(this.start, this.start + count); this.start += count; return view; }
}

// ---------------------------------------------------------------- framebuffer
// RGBA pixels as the canvas wants them. The server is asked for 32-bit
// pixels with red in the lowest byte, so a pixel on the wire is R, G, B, x.
class Framebuffer {
  constructor(width, height) {
    this.width = width;
    this.height = height;
    this.pixels = new Uint8ClampedArray(width * height * 4);
    this.words = new Uint32Array(this.pixels.buffer);
    this.image = typeof ImageData !== 'undefined' ? new ImageData(this.pixels, width, height) : null;
  }
  // Copies 4-byte wire pixels into a rectangle, making them opaque.
  putRaw(x, y, w, h, source, sourceOffset) {
    const words = this.words;
    for (let row = 0; row < h; row++) {
      let at = (y + row) * this.width + x;
      let from = sourceOffset + row * w * 4;
      for (let column = 0; column < w; column++, at++, from += 4) {
        words[at] = source[from] | (source[from + 1] << 8) | (source[from + 2] << 16) | 0xff000000;
      }
    }
  }
  // Fills with a pixel given as a little-endian RGBA word.
  fill(x, y, w, h, word) {
    for (let row = 0; row < h; row++) {
      const at = (y + row) * this.width + x;
      this.words.fill(word, at, at + w);
    }
  }
  // Copies RGBA rows (a decoded picture) into a rectangle, opaque.
  putRgba(x, y, w, h, rgba) {
    for (let row = 0; row < h; row++) {
      this.pixels.set(rgba.subarray(row * w * 4, (row + 1) * w * 4), ((y + row) * this.width + x) * 4);
    }
    for (let row = 0; row < h; row++) {
      const at = (y + row) * this.width + x;
      for (let i = at; i < at + w; i++) this.words[i] |= 0xff000000;
    }
  }
  copy(sourceX, sourceY, x, y, w, h) {
    const words = this.words, width = this.width;
    // Row order keeps overlapping copies intact; copyWithin handles each row.
    if (y <= sourceY) {
      for (let row = 0; row < h; row++) words.copyWithin((y + row) * width + x, (sourceY + row) * width + sourceX, (sourceY + row) * width + sourceX + w);
    } else {
      for (let row = h - 1; row >= 0; row--) words.copyWithin((y + row) * width + x, (sourceY + row) * width + sourceX, (sourceY + row) * width + sourceX + w);
    }
  }
}

const rgbaWord = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | 0xff000000) >>> 0;

// Hextile, one tile at a time: a tile is decoded only once all its bytes
// are there, so a large rectangle never makes the queue be parsed twice.
class HextileDecoder {
  constructor(x, y, w, h) {
    this.x = x; this.y = y; this.w = w; this.h = h;
    this.tile = 0;
    this.tiles = Math.ceil(w / 16) * Math.ceil(h / 16);
    this.background = 0xff000000;
    this.foreground = 0xff000000;
  }
  // The length of the next tile, or -1 while its header is incomplete.
  tileLength(queue, w, h) {
    if (!queue.has(1)) return -1;
    const flags = queue.peek8(0);
    if (flags & 1) return 1 + w * h * 4;
    let length = 1 + (flags & 2 ? 4 : 0) + (flags & 4 ? 4 : 0);
    if (!(flags & 8)) return length;
    if (!queue.has(length + 1)) return -1;
    const count = queue.peek8(length);
    return length + 1 + count * (flags & 16 ? 6 : 2);
  }
  // Decodes what has arrived; true when the rectangle is complete.
  decode(queue, framebuffer) {
    const across = Math.ceil(this.w / 16);
    while (this.tile < this.tiles) {
      const tx = this.x + (this.tile % across) * 16;
      const ty = this.y + Math.floor(this.tile / across) * 16;
      const tw = Math.min(16, this.x + this.w - tx);
      const th = Math.min(16, this.y + this.h - ty);
      const length = this.tileLength(queue, tw, th);
      if (length < 0 || !queue.has(length)) return false;
      const flags = queue.u8();
      if (flags & 1) {
        framebuffer.putRaw(tx, ty, tw, th, queue.bytes(tw * th * 4), 0);
      } else {
        if (flags & 2) this.background = rgbaWord(queue.bytes(4), 0);
        if (flags & 4) this.foreground = rgbaWord(queue.bytes(4), 0);
        framebuffer.fill(tx, ty, tw, th, this.background);
        if (flags & 8) {
          const count = queue.u8();
          for (let i = 0; i < count; i++) {
            const colour = flags & 16 ? rgbaWord(queue.bytes(4), 0) : this.foreground;
            const xy = queue.u8(), wh = queue.u8();
            framebuffer.fill(tx + (xy >> 4), ty + (xy & 15), (wh >> 4) + 1, (wh & 15) + 1, colour);
          }
        }
      }
      this.tile++;
    }
    return true;
  }
}

// ZRLE tiles from the inflated data of one rectangle; CPIXELs are three
// bytes (R, G, B) for the pixel format this viewer asks for.
function decodeZrle(data, x, y, w, h, framebuffer) {
  let at = 0;
  const palette = new Uint32Array(128);
  const need = (count) => { if (at + count > data.length) throw new Error('ZRLE data ends inside a tile'); };
  const cpixel = () => { need(3); const word = rgbaWord(data, at); at += 3; return word; };
  for (let ty = y; ty < y + h; ty += 64) {
    const th = Math.min(64, y + h - ty);
    for (let tx = x; tx < x + w; tx += 64) {
      const tw = Math.min(64, x + w - tx);
      need(1);
      const mode = data[at++];
      if (mode === 0) {
        need(tw * th * 3);
        for (let row = 0; row < th; row++) {
          let index = (ty + row) * framebuffer.width + tx;
          for (let column = 0; column < tw; column++, at += 3) framebuffer.words[index++] = rgbaWord(data, at);
        }
      } else if (mode === 1) {
        framebuffer.fill(tx, ty, tw, th, cpixel());
      } else if (mode <= 16) {
        for (let i = 0; i < mode; i++) palette[i] = cpixel();
        const bits = mode === 2 ? 1 : mode <= 4 ? 2 : 4;
        const perByte = 8 / bits, mask = (1 << bits) - 1;
        const rowBytes = Math.ceil(tw / perByte);
        need(rowBytes * th);
        for (let row = 0; row < th; row++) {
          let index = (ty + row) * framebuffer.width + tx;
          for (let column = 0; column < tw; column++) {
            const byte = data[at + Math.floor(column / perByte)];
            const shift = 8 - bits * (1 + (column % perByte));
            framebuffer.words[index++] = palette[(byte >> shift) & mask];
          }
          at += rowBytes;
        }
      } else if (mode === 128 || mode >= 130) {
        const paletteSize = mode === 128 ? 0 : mode - 128;
        for (let i = 0; i < paletteSize; i++) palette[i] = cpixel();
        let filled = 0;
        const total = tw * th;
        while (filled < total) {
          let colour, run = 1;
          if (mode === 128) {
            colour = cpixel();
            run = runLength();
          } else {
            need(1);
            const index = data[at++];
            colour = palette[index & 0x7f];
            if (index & 0x80) run = runLength();
          }
          if (filled + run > total) throw new Error('ZRLE run leaves its tile');
          for (let i = 0; i < run; i++, filled++) {
            framebuffer.words[(ty + Math.floor(filled / tw)) * framebuffer.width + tx + (filled % tw)] = colour;
          }
        }
      } else {
        throw new Error('ZRLE subencoding ' + mode + ' is not defined');
      }
    }
  }
  function runLength() {
    let run = 1, byte;
    do { need(1); byte = data[at++]; run += byte; } while (byte === 255);
    return run;
  }
}

// The zlib stream of a connection runs across every ZRLE rectangle; each
// rectangle's data ends with a sync flush, so it inflates completely.
// Encoding 7's four streams are such streams too; `name` says whose data
// failed.
class ZrleInflater {
  constructor(pako, name = 'ZRLE') {
    this.name = name;
    this.inflate = new pako.Inflate();
    this.chunks = [];
    this.inflate.onData = (chunk) => this.chunks.push(chunk);
  }
  push(compressed) {
    this.chunks = [];
    this.inflate.push(compressed, 2 /* Z_SYNC_FLUSH */);
    if (this.inflate.err) throw new Error(this.name + ' data does not inflate: ' + this.inflate.msg);
    if (this.chunks.length === 1) return this.chunks[0];
    const total = this.chunks.reduce((sum, chunk) => sum + chunk.length, 0);
    const joined = new Uint8Array(total);
    let at = 0;
    for (const chunk of this.chunks) { joined.set(chunk, at); at += chunk.length; }
    return joined;
  }
}

const ENCODINGS = { raw: 0, copyrect: 1, hextile: 5, tight: 7, zrle: 16, cursor: -239 };
// Encoding 7's JPEG quality levels 0 to 9 are -32 to -23; a viewer that
// lists none gets only lossless rectangles.
const JPEG_QUALITY_0 = -32;

// A link is slow when a whole picture of at least SAMPLE_BYTES came at
// under BYTES_PER_MS: 2.5 MB/s (20 Mbit/s). Hextile is quicker only where
// the link is not the limit, and on loopback its pictures come at tens of
// MB/s even on a busy machine; a smaller picture says little about the link.
const SLOW_LINK = { SAMPLE_BYTES: 256 * 1024, BYTES_PER_MS: 2500 };
function slowLink(bytes, ms) {
  return bytes >= SLOW_LINK.SAMPLE_BYTES && bytes / ms < SLOW_LINK.BYTES_PER_MS;
}

// A JPEG rectangle through the browser's own decoder, as RGBA rows. No
// colour conversion: the pixels must be what the server compressed.
async function decodeJpegInBrowser(bytes) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }),
    { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  const canvas = typeof OffscreenCanvas !== 'undefined' ? new OffscreenCanvas(bitmap.width, bitmap.height)
    : Object.assign(document.createElement('canvas'), { width: bitmap.width, height: bitmap.height });
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  return context.getImageData(0, 0, canvas.width, canvas.height);
}
// Extended key events: confirmed by the server, keys then carry their place.
const EXTENDED_KEYS = -258;
const keyCodes = typeof module !== 'undefined' && module.exports ? require('./keycodes.js') : root.quirnKeyCodes;
// Pseudo-encodings: the server announces a new desktop size in an update of
// its own, and the whole new picture follows.
const DESKTOP_SIZE = -223;

// The pointer shape with its bit mask (in the viewer's format: R, G, B and a
// pad byte per pixel, then one mask bit per pixel, rows padded to bytes) as
// RGBA, transparent where the mask is 0.
function cursorImage(bytes, width, height) {
  const rgba = new Uint8ClampedArray(width * height * 4);
  const maskStart = width * height * 4, rowBytes = (width + 7) >> 3;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      const shown = (bytes[maskStart + y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
      rgba[i] = bytes[i];
      rgba[i + 1] = bytes[i + 1];
      rgba[i + 2] = bytes[i + 2];
      rgba[i + 3] = shown ? 255 : 0;
    }
  }
  return rgba;
}

// ---------------------------------------------------------------- protocol
// One RFB session. `events` receives: status(text), password() → Promise of
// the password, resize(w, h), draw(x, y, w, h), cursor(rgba, w, h, hotX,
// hotY) (an empty shape hides the pointer), bell(), clipboard(text),
// waiting(on), closed(reason, wasConnected, final); final means trying again
// cannot help (a refusal or a wrong password).
class RfbSession {
  constructor(url, encoding, events, pako) {
    this.events = events;
    this.queue = new ByteQueue();
    this.state = 'version';
    this.encoding = encoding;
    this.pako = pako;
    this.framebuffer = null;
    this.rects = 0;
    this.rect = null;
    this.connected = false;
    this.buttons = 0;
    this.updates = 0;
    this.seen = {};  // rectangles received, by encoding number
    this.viewOnly = false;  // no key or pointer events go out while set
    this.final = false;
    this.waitTimer = null;
    // Encoding 7: the JPEG quality level (0-9) to list, or null for none,
    // and the JPEG rectangles being decoded, applied in the order they came.
    this.jpegQuality = null;
    this.decodeJpeg = RfbSession.decodeJpeg;
    this.jpegsPending = 0;
    this.jpegRects = [];
    // With autoEncoding the first whole picture measures the link, and a
    // slow one makes encoding 7 the first listed (slowLink).
    this.autoEncoding = false;
    this.clock = () => performance.now();
    this.bytesReceived = 0;
    this.jpegChain = Promise.resolve();
    // Unicode clipboard text needs the inflate library for what the server sends.
    this.extendedClipboard = pako
      ? new ExtendedClipboard((bytes) => this.send(bytes), (text) => this.events.clipboard(text), (data) => pako.inflate(data))
      : null;
    this.socket = new WebSocket(url);
    this.socket.binaryType = 'arraybuffer';
    this.socket.onmessage = (message) => this.receive(new Uint8Array(message.data));
    this.socket.onclose = (event) => this.finish(event.reason || this.closeReason || 'connection closed');
    this.socket.onerror = () => { this.closeReason = this.closeReason || 'cannot reach the desktop'; };
  }

  close(reason) {
    this.closeReason = reason;
    if (this.socket.readyState <= 1) this.socket.close();
    this.finish(reason);
  }

  finish(reason) {
    if (this.state === 'closed') return;
    this.state = 'closed';
    this.stopWaiting();
    this.events.closed(reason, this.connected, this.final);
  }

  send(bytes) {
    if (this.socket.readyState === 1) this.socket.send(bytes);
  }

  receive(chunk) {
    this.bytesReceived += chunk.length;
    this.queue.push(chunk);
    try {
      while (this.state !== 'closed' && this.step()) { /* keep parsing */ }
    } catch (error) {
      this.close(error.message);
    }
  }

  // Parses one protocol element; false while more bytes are needed.
  step() {
    const q = this.queue;
    switch (this.state) {
    case 'version': {
      if (!q.has(12)) return false;
      const version = fromLatin1(q.bytes(12));
      if (!/^RFB \d{3}\.\d{3}\n$/.test(version)) throw new Error('not an RFB server');
      this.send(toLatin1('RFB 003.003\n'));
      this.state = 'security';
      // A server that asks its local user whether to let this viewer in
      // holds back its answer until they have; a wait longer than the
      // network's is most likely that.
      this.waitTimer = setTimeout(() => {
        this.waitTimer = null;
        this.waiting = true;
        if (this.events.waiting) this.events.waiting(true);
        this.events.status('Waiting for the desktop\'s user to accept…');
      }, RfbSession.ACCEPT_WAIT_MS);
      return true;
    }
    case 'security': {
      if (!q.has(4)) return false;
      this.stopWaiting();
      const type = q.u32();
      if (type === 0) { this.state = 'reason'; return true; }
      if (type === 1) { this.sendClientInit(); return true; }
      if (type !== 2) throw new Error('unknown security type ' + type);
      this.state = 'challenge';
      return true;
    }
    case 'reason': {
      if (!q.has(4)) return false;
      const length = q.peek8(0) << 24 | q.peek8(1) << 16 | q.peek8(2) << 8 | q.peek8(3);
      if (!q.has(4 + length)) return false;
      q.skip(4);
      this.final = true;
      throw new Error('refused: ' + fromLatin1(q.bytes(length)));
    }
    case 'challenge': {
      if (!q.has(16)) return false;
      const challenge = q.bytes(16).slice();
      this.state = 'password';
      this.events.status('Password required');
      this.events.password().then((password) => {
        if (this.state !== 'password') return;
        this.send(authResponse(password, challenge));
        this.state = 'authResult';
        this.receive(new Uint8Array(0));
      });
      return false;
    }
    case 'password':
      return false;
    case 'authResult': {
      if (!q.has(4)) return false;
      const result = q.u32();
      if (result !== 0) this.final = true;
      if (result === 1) throw new Error('authentication failed');
      if (result === 2) throw new Error('too many authentication failures, try later');
      if (result !== 0) throw new Error('unknown authentication result ' + result);
      this.sendClientInit();
      return true;
    }
    case 'serverInit':
      return this.readServerInit();
    case 'message':
      return this.readMessage();
    case 'rect':
      return this.readRect();
    default:
      return false;
    }
  }

  stopWaiting() {
    clearTimeout(this.waitTimer);
    this.waitTimer = null;
    if (this.waiting && this.events.waiting) this.events.waiting(false);
    this.waiting = false;
  }

  sendClientInit() {
    this.send(new Uint8Array([1]));  // shared: other viewers stay connected
    this.state = 'serverInit';
  }

  readServerInit() {
    const q = this.queue;
    if (!q.has(24)) return false;
    const nameLength = q.peek8(20) << 24 | q.peek8(21) << 16 | q.peek8(22) << 8 | q.peek8(23);
    if (!q.has(24 + nameLength)) return false;
    const width = q.u16(), height = q.u16();
    q.skip(16 + 4);
    this.name = fromLatin1(q.bytes(nameLength));
    this.framebuffer = new Framebuffer(width, height);
    this.connected = true;
    this.events.resize(width, height);
    this.sendPixelFormat();
    this.sendEncodings();
    this.firstRequest = { at: this.clock(), bytes: this.bytesReceived };
    this.requestUpdate(false);
    const quality = this.encoding === 'tight' ? (this.jpegQuality === null ? ' lossless' : ', JPEG quality ' + this.jpegQuality) : '';
    this.events.status('Connected to ' + this.name + ' (' + width + '×' + height + ', ' + this.encoding + quality + ')');
    this.state = 'message';
    return true;
  }

  sendPixelFormat() {
    const message = new Uint8Array(20);
    // 32 bits per pixel, depth 24, little-endian, true colour, 8 bits each,
    // red at bit 0, green at 8, blue at 16: RGBA byte order minus alpha.
    message.set([0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16], 0);
    this.send(message);
  }

  sendEncodings() {
    const list = [ENCODINGS[this.encoding], ENCODINGS.copyrect];
    if (this.encoding !== 'raw') list.push(ENCODINGS.raw);
    if (this.encoding === 'tight' && this.jpegQuality !== null) list.push(JPEG_QUALITY_0 + this.jpegQuality);
    if (this.extendedClipboard) list.push(ExtendedClipboard.ENCODING);
    list.push(EXTENDED_KEYS);
    list.push(DESKTOP_SIZE);
    // The page draws the pointer as the canvas's own cursor: it follows the
    // hand with no round trip, and moves cost no pictures.
    list.push(ENCODINGS.cursor);
    const message = new DataView(new ArrayBuffer(4 + 4 * list.length));
    message.setUint8(0, 2);
    message.setUint16(2, list.length);
    list.forEach((encoding, i) => message.setInt32(4 + 4 * i, encoding));
    this.send(message.buffer);
  }

  requestUpdate(incremental) {
    const fb = this.framebuffer;
    const message = new DataView(new ArrayBuffer(10));
    message.setUint8(0, 3);
    message.setUint8(1, incremental ? 1 : 0);
    message.setUint16(6, fb.width);
    message.setUint16(8, fb.height);
    this.send(message.buffer);
  }

  readMessage() {
    const q = this.queue;
    if (!q.has(1)) return false;
    const type = q.peek8(0);
    if (type === 0) {
      if (!q.has(4)) return false;
      q.skip(2);
      this.rects = q.u16();
      this.updateStart = performance.now();
      this.jpegRects = [];  // this update's rectangles that came as JPEG
      this.state = 'rect';
      this.rect = null;
      return true;
    }
    if (type === 1) {  // colour map entries: not used in true colour
      if (!q.has(6)) return false;
      const count = q.peek8(4) << 8 | q.peek8(5);
      if (!q.has(6 + count * 6)) return false;
      q.skip(6 + count * 6);
      return true;
    }
    if (type === 2) {
      q.skip(1);
      this.events.bell();
      return true;
    }
    if (type === 3) {
      if (!q.has(8)) return false;
      const length = (q.peek8(4) << 24 | q.peek8(5) << 16 | q.peek8(6) << 8 | q.peek8(7)) >>> 0;
      if ((length | 0) < 0 && this.extendedClipboard) {
        const size = -(length | 0);
        if (size > 16 * 1024 * 1024) throw new Error('extended clipboard message too large');
        if (!q.has(8 + size)) return false;
        q.skip(8);
        this.extendedClipboard.receive(q.bytes(size));
        return true;
      }
      if (!q.has(8 + length)) return false;
      q.skip(8);
      this.events.clipboard(fromLatin1(q.bytes(length)));
      return true;
    }
    throw new Error('unknown server message ' + type);
  }

  readRect() {
    const q = this.queue, fb = this.framebuffer;
    if (!this.rect && this.jpegsPending > 0 && !this.nextIsJpeg()) return false;
    if (this.rects === 0) {
      this.updates++;
      this.events.updated(this.updateStart);
      if (this.updates === 1) this.judgeLink();
      this.requestUpdate(true);
      this.state = 'message';
      return true;
    }
    if (!this.rect) {
      if (!q.has(12)) return false;
      const rect = { x: q.u16(), y: q.u16(), w: q.u16(), h: q.u16(), encoding: q.s32() };
      this.seen[rect.encoding] = (this.seen[rect.encoding] || 0) + 1;
      if (rect.encoding === DESKTOP_SIZE) return this.readDesktopSize(rect);
      // A pointer shape's position is its hot spot, not a place on the screen.
      if (rect.encoding === ENCODINGS.cursor && (rect.w > 256 || rect.h > 256)) throw new Error('pointer shape too large');
      if (rect.encoding !== ENCODINGS.cursor && (rect.x + rect.w > fb.width || rect.y + rect.h > fb.height)) throw new Error('rectangle outside the screen');
      if (rect.encoding === EXTENDED_KEYS) {
        this.extendedKeys = true;
        this.rects--;
        return true;
      }
      if (rect.encoding === ENCODINGS.hextile) rect.hextile = new HextileDecoder(rect.x, rect.y, rect.w, rect.h);
      if (rect.encoding === ENCODINGS.raw) rect.row = 0;
      this.rect = rect;
    }
    if (!this.decodeRect(this.rect)) return false;
    const r = this.rect;
    if (r.encoding !== ENCODINGS.cursor && !r.deferred) this.events.draw(r.x, r.y, r.w, r.h);
    this.rect = null;
    this.rects--;
    return true;
  }

  // The desktop has a new size: a framebuffer of that size, black until the
  // whole new picture arrives in the next update; the page fits the canvas
  // as it does at the start.
  readDesktopSize(rect) {
    this.framebuffer = new Framebuffer(rect.w, rect.h);
    this.events.resize(rect.w, rect.h);
    this.rects--;
    return true;
  }

  // Decodes what has arrived of a rectangle; true when it is complete.
  decodeRect(rect) {
    const q = this.queue, fb = this.framebuffer;
    switch (rect.encoding) {
    case ENCODINGS.raw: {
      // Whole rows as they arrive, so a full screen need not be buffered.
      const rowBytes = rect.w * 4;
      const rows = rowBytes ? Math.min(rect.h - rect.row, Math.floor(q.length / rowBytes)) : rect.h - rect.row;
      if (rows > 0) {
        fb.putRaw(rect.x, rect.y + rect.row, rect.w, rows, q.bytes(rows * rowBytes), 0);
        rect.row += rows;
      }
      return rect.row === rect.h;
    }
    case ENCODINGS.copyrect: {
      if (!q.has(4)) return false;
      const sourceX = q.u16(), sourceY = q.u16();
      if (sourceX + rect.w > fb.width || sourceY + rect.h > fb.height) throw new Error('copy from outside the screen');
      fb.copy(sourceX, sourceY, rect.x, rect.y, rect.w, rect.h);
      return true;
    }
    case ENCODINGS.hextile:
      return rect.hextile.decode(q, fb);
    case ENCODINGS.cursor: {
      const length = rect.w * rect.h * 4 + ((rect.w + 7) >> 3) * rect.h;
      if (!q.has(length)) return false;
      const bytes = q.bytes(length);
      if (this.events.cursor) this.events.cursor(cursorImage(bytes, rect.w, rect.h), rect.w, rect.h, rect.x, rect.y);
      return true;
    }
    case ENCODINGS.zrle: {
      if (!q.has(4)) return false;
      const length = (q.peek8(0) << 24 | q.peek8(1) << 16 | q.peek8(2) << 8 | q.peek8(3)) >>> 0;
      if (!q.has(4 + length)) return false;
      q.skip(4);
      if (!this.inflater) this.inflater = new ZrleInflater(this.pako);
      decodeZrle(this.inflater.push(q.bytes(length)), rect.x, rect.y, rect.w, rect.h, fb);
      return true;
    }
    case ENCODINGS.tight: {
      if (!this.tight) {
        this.tight = new TightDecoder((stream) => {
          if (!this.pako) throw new Error('encoding 7 needs the inflate library');
          return new ZrleInflater(this.pako, 'Tight stream ' + stream);
        });
      }
      const result = this.tight.read(q, rect, fb);
      if (!result) return false;
      if (result.jpeg) {
        rect.deferred = true;
        this.queueJpeg(rect, result.jpeg);
      }
      return true;
    }
    default:
      throw new Error('unrequested encoding ' + rect.encoding);
    }
  }

  // The first whole picture, from its request to its last rectangle drawn,
  // tells how fast the link is; over a slow one encoding 7 (lossless
  // unless a quality was chosen) moves a fraction of the bytes
  // (docs/browser-viewer.md), so it is listed first from then on.
  judgeLink() {
    if (!this.autoEncoding || !this.pako || this.encoding === 'tight') return;
    const bytes = this.bytesReceived - this.firstRequest.bytes;
    const ms = Math.max(1, this.clock() - this.firstRequest.at);
    if (!slowLink(bytes, ms)) return;
    this.encoding = 'tight';
    this.sendEncodings();
    if (this.events.encoding) this.events.encoding('tight', Math.round(bytes / ms));
  }

  // While JPEG rectangles are being decoded the rectangles after them wait
  // in the queue, since they may draw over them or copy from them; only
  // further JPEG rectangles go on, so that a photograph's pieces decode
  // side by side. The end of the update waits too.
  nextIsJpeg() {
    const q = this.queue;
    if (this.rects === 0 || !q.has(13)) return false;
    const encoding = (q.peek8(8) << 24 | q.peek8(9) << 16 | q.peek8(10) << 8 | q.peek8(11)) | 0;
    return encoding === ENCODINGS.tight && (q.peek8(12) >> 4) === 9;
  }

  queueJpeg(rect, bytes) {
    this.jpegsPending++;
    const decoded = this.decodeJpeg(bytes);
    decoded.catch(() => {});  // reported in order below
    this.jpegChain = this.jpegChain.then(() => decoded).then((image) => {
      if (this.state === 'closed') return;
      if (image.width !== rect.w || image.height !== rect.h) {
        throw new Error('JPEG rectangle of ' + image.width + '×' + image.height + ' for ' + rect.w + '×' + rect.h);
      }
      this.framebuffer.putRgba(rect.x, rect.y, rect.w, rect.h, image.data);
      this.jpegRects.push({ x: rect.x, y: rect.y, w: rect.w, h: rect.h });
      this.events.draw(rect.x, rect.y, rect.w, rect.h);
      if (--this.jpegsPending === 0) this.receive(new Uint8Array(0));
    }).catch((error) => {
      if (this.state !== 'closed') this.close('JPEG rectangle does not decode: ' + (error && error.message));
    });
  }

  // code: KeyboardEvent.code, which once the server has confirmed extended
  // key events goes along as the key's scan code.
  sendKey(keysym, down, code) {
    if (!this.connected || this.viewOnly) return;
    if (this.extendedKeys && code) {
      const extended = new DataView(new ArrayBuffer(12));
      extended.setUint8(0, 255);
      extended.setUint16(2, down ? 1 : 0);
      extended.setUint32(4, keysym);
      extended.setUint32(8, keyCodes.scanCodeFromCode(code));
      this.send(extended.buffer);
      return;
    }
    const message = new DataView(new ArrayBuffer(8));
    message.setUint8(0, 4);
    message.setUint8(1, down ? 1 : 0);
    message.setUint32(4, keysym);
    this.send(message.buffer);
  }

  sendPointer(buttons, x, y) {
    if (!this.connected || this.viewOnly) return;
    const message = new DataView(new ArrayBuffer(6));
    message.setUint8(0, 5);
    message.setUint8(1, buttons);
    message.setUint16(2, x);
    message.setUint16(4, y);
    this.send(message.buffer);
  }

  sendClipboard(text) {
    if (!this.connected) return;
    if (this.extendedClipboard && this.extendedClipboard.active) {
      this.extendedClipboard.offer(text);
      return;
    }
    const bytes = toLatin1(text);
    const message = new Uint8Array(8 + bytes.length);
    message[0] = 6;
    new DataView(message.buffer).setUint32(4, bytes.length);
    message.set(bytes, 8);
    this.send(message);
  }
}

RfbSession.ACCEPT_WAIT_MS = 1000;
RfbSession.decodeJpeg = decodeJpegInBrowser;

// ---------------------------------------------------------------- page
function startPage(document, window) {
  const element = (id) => document.getElementById(id);
  const canvas = element('canvas'), screen = element('screen');
  const context = canvas.getContext('2d', { alpha: false });
  const status = element('status'), passwordForm = element('passwordForm'), passwordInput = element('password');
  const encodingSelect = element('encoding'), qualitySelect = element('quality'), scaleBox = element('scale'), reconnectButton = element('reconnect');
  const clipboardPanel = element('clipboardPanel'), clipboardText = element('clipboard');
  const viewOnlyBox = element('viewOnly'), keysMenu = element('keys');
  const fullscreenButton = element('fullscreen'), disconnectButton = element('disconnect');
  // Options ride in the fragment (#encoding=raw&reconnect=0): it never
  // reaches the server, whose paths are compared whole.
  const params = new URLSearchParams(window.location.hash.slice(1));
  const pako = window.pako;
  // ZRLE and encoding 7 inflate what they receive.
  const needsInflate = (encoding) => encoding === 'zrle' || encoding === 'tight';
  if (!pako) for (const name of ['zrle', 'tight']) encodingSelect.querySelector(`option[value=${name}]`).disabled = true;
  const chosen = params.get('encoding');
  // Hextile is the default: it was the fastest end to end in our measurements
  // (docs/browser-viewer.md); ZRLE pays for compression on both ends.
  // Only what the toolbar offers: CopyRect and the pointer shape are listed
  // beside the chosen encoding, never as it.
  const offered = Array.from(encodingSelect.options, (option) => option.value);
  encodingSelect.value = chosen && offered.includes(chosen) && (!needsInflate(chosen) || pako) ? chosen : 'hextile';
  // Encoding 7's JPEG quality: lossless (none listed) or a level 0 to 9.
  let encodingChosen = encodingSelect.value === chosen;
  const chosenQuality = params.get('quality');
  qualitySelect.value = /^[0-9]$/.test(chosenQuality || '') ? chosenQuality : '';
  const showQuality = () => { qualitySelect.disabled = encodingSelect.value !== 'tight'; };
  showQuality();

  let session = null;
  let reconnectTimer = null;
  // Failed attempts since the connection last worked; while set, the page
  // keeps trying (a desktop whose server restarts comes back by itself).
  let failures = 0, retrying = false;
  let pressed = new Map();  // KeyboardEvent.code → keysym sent for it
  let dirty = null;
  const viewer = {
    state: 'idle', updates: 0, lastClipboard: '', drawn: 0, waitingForAccept: false, nextReconnectSeconds: null,
    // Called with the time an update began arriving and when it was drawn;
    // the benchmark page replaces it.
    onUpdate: null,
    get session() { return session; },
  };
  window.quirnViewer = viewer;

  const setStatus = (text) => { status.textContent = text; };
  const showDisconnected = (disconnected) => {
    screen.classList.toggle('disconnected', disconnected);
    disconnectButton.hidden = disconnected;
  };

  function fitCanvas() {
    if (!session || !session.framebuffer) return;
    const { width, height } = session.framebuffer;
    const scaled = scaleBox.checked;
    screen.classList.toggle('unscaled', !scaled);
    if (!scaled) {
      canvas.style.width = width + 'px';
      canvas.style.height = height + 'px';
      return;
    }
    const factor = Math.min(screen.clientWidth / width, screen.clientHeight / height);
    canvas.style.width = Math.floor(width * factor) + 'px';
    canvas.style.height = Math.floor(height * factor) + 'px';
  }

  // Drawing is batched per update: its rectangles cost one putImageData of
  // their bounding box.
  function flush() {
    if (!dirty || !session || !session.framebuffer) return;
    const { x0, y0, x1, y1 } = dirty;
    dirty = null;
    context.putImageData(session.framebuffer.image, 0, 0, x0, y0, x1 - x0, y1 - y0);
    viewer.drawn++;
  }

  const events = {
    status: setStatus,
    password() {
      viewer.state = 'password';
      passwordForm.hidden = false;
      passwordInput.value = '';
      passwordInput.focus();
      return new Promise((resolve) => {
        passwordForm.onsubmit = (event) => {
          event.preventDefault();
          passwordForm.hidden = true;
          viewer.state = 'authenticating';
          setStatus('Authenticating…');
          resolve(passwordInput.value);
          passwordInput.value = '';
          canvas.focus();
        };
      });
    },
    resize(width, height) {
      // Setting the size clears the canvas; the same desktop back again
      // keeps its last picture until the first update repaints it whole.
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      viewer.state = 'connected';
      failures = 0;
      retrying = false;
      viewer.nextReconnectSeconds = null;
      reconnectButton.hidden = true;
      showDisconnected(false);
      fitCanvas();
      canvas.focus();
    },
    draw(x, y, w, h) {
      if (!dirty) dirty = { x0: x, y0: y, x1: x + w, y1: y + h };
      else {
        dirty.x0 = Math.min(dirty.x0, x); dirty.y0 = Math.min(dirty.y0, y);
        dirty.x1 = Math.max(dirty.x1, x + w); dirty.y1 = Math.max(dirty.y1, y + h);
      }
    },
    updated(startTime) {
      // An update is drawn as soon as it is complete, so what the page
      // shows never lags what has arrived.
      flush();
      viewer.updates++;
      if (viewer.onUpdate) viewer.onUpdate(startTime, performance.now());
    },
    cursor(rgba, width, height, hotX, hotY) {
      if (width === 0 || height === 0 || hotX >= width || hotY >= height) {
        canvas.style.cursor = 'none';
        viewer.cursor = { width: 0, height: 0 };
        return;
      }
      const picture = document.createElement('canvas');
      picture.width = width;
      picture.height = height;
      picture.getContext('2d').putImageData(new ImageData(rgba, width, height), 0, 0);
      canvas.style.cursor = 'url(' + picture.toDataURL() + ') ' + hotX + ' ' + hotY + ', default';
      viewer.cursor = { width, height, hotX, hotY };
    },
    bell() {},
    encoding(name, bytesPerMs) {
      encodingSelect.value = name;
      showQuality();
      setStatus(status.textContent.replace(/\([^)]*\)$/, `(${session.framebuffer.width}×${session.framebuffer.height}, ` +
        `${name}: the link moved ${(bytesPerMs * 8 / 1000).toFixed(1)} Mbit/s)`));
    },
    waiting(on) { viewer.waitingForAccept = on; },
    clipboard(text) {
      viewer.lastClipboard = text;
      clipboardText.value = text;
      if (window.navigator.clipboard && window.isSecureContext) window.navigator.clipboard.writeText(text).catch(() => {});
    },
    closed(reason, wasConnected, final) {
      passwordForm.hidden = true;
      viewer.state = 'closed';
      viewer.closeReason = reason;
      viewer.waitingForAccept = false;
      releaseAll(false);
      reconnectButton.hidden = false;
      showDisconnected(true);
      // A connection that was working and broke is retried, and so is every
      // attempt after it that could not reach the desktop, each after a
      // longer pause; a refusal or a wrong password is not, since retrying
      // cannot change it.
      if ((wasConnected || retrying) && !final && params.get('reconnect') !== '0') {
        retrying = true;
        const seconds = reconnectDelay(failures++);
        viewer.nextReconnectSeconds = seconds;
        setStatus('Disconnected: ' + reason + '. Reconnecting in ' + seconds + ' s…');
        reconnectTimer = window.setTimeout(connect, seconds * 1000);
      } else {
        retrying = false;
        viewer.nextReconnectSeconds = null;
        setStatus('Disconnected: ' + reason);
      }
    },
  };

  function connect() {
    window.clearTimeout(reconnectTimer);
    reconnectTimer = null;
    if (session && session.state !== 'closed') {
      // The session being replaced must not schedule a reconnect of its own.
      session.events = { ...events, closed() {} };
      session.close('reconnecting');
    }
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    const url = scheme + window.location.host + '/websockify';
    viewer.state = 'connecting';
    setStatus('Connecting to ' + window.location.host + '…');
    session = new RfbSession(url, encodingSelect.value, events, pako);
    session.viewOnly = viewOnlyBox.checked;
    // Only the page's own default gives way to a measured slow link.
    session.autoEncoding = !encodingChosen;
    if (encodingSelect.value === 'tight' && qualitySelect.value !== '') session.jpegQuality = Number(qualitySelect.value);
  }

  // The person's own Reconnect or encoding change starts a fresh count.
  function connectNow() {
    failures = 0;
    retrying = false;
    connect();
  }

  function disconnect() {
    if (!session || session.state === 'closed') return;
    releaseAll();
    releaseButtons();
    session.final = true;  // asked for: not a break to mend
    session.close('closed from this page');
  }

  function pointerPosition(event) {
    const bounds = canvas.getBoundingClientRect();
    const fb = session.framebuffer;
    const x = Math.floor((event.clientX - bounds.left) * fb.width / bounds.width);
    const y = Math.floor((event.clientY - bounds.top) * fb.height / bounds.height);
    return [Math.max(0, Math.min(fb.width - 1, x)), Math.max(0, Math.min(fb.height - 1, y))];
  }

  // Browser button numbers 0, 1, 2 (left, middle, right) are RFB bits 1, 2, 4.
  const BUTTON_BITS = [1, 2, 4];
  function onPointer(event) {
    if (!session || !session.connected) return;
    event.preventDefault();
    if (event.type === 'mousedown') canvas.focus();
    if (session.viewOnly) return;
    if (event.type === 'mousedown') {
      session.buttons |= BUTTON_BITS[event.button] || 0;
    } else if (event.type === 'mouseup') {
      session.buttons &= ~(BUTTON_BITS[event.button] || 0);
    }
    const [x, y] = pointerPosition(event);
    session.lastX = x;
    session.lastY = y;
    session.sendPointer(session.buttons, x, y);
  }

  // Wheel notches are button 4/5 (up/down) and 6/7 (left/right) clicks,
  // each one press and one release.
  const wheel = new WheelAccumulator();
  function onWheel(event) {
    if (!session || !session.connected) return;
    event.preventDefault();
    if (session.viewOnly) return;
    const steps = wheel.push(event.deltaX, event.deltaY, event.deltaMode);
    const [x, y] = pointerPosition(event);
    const click = (bit, count) => {
      for (let i = 0; i < count; i++) {
        session.sendPointer(session.buttons | bit, x, y);
        session.sendPointer(session.buttons, x, y);
      }
    };
    click(steps.y < 0 ? 8 : 16, Math.abs(steps.y));
    click(steps.x < 0 ? 32 : 64, Math.abs(steps.x));
  }

  function onKey(event) {
    if (!session || !session.connected || session.viewOnly || document.activeElement !== canvas) return;
    const down = event.type === 'keydown';
    const id = event.code || event.key;
    if (down) {
      const numLock = event.getModifierState ? event.getModifierState('NumLock') : false;
      const keysym = keysymFromEvent(event.key, event.code, event.location, numLock);
      if (keysym === null) return;
      event.preventDefault();
      // A repeated press of a key already down sends only another press.
      if (pressed.has(id) && pressed.get(id) !== keysym) session.sendKey(pressed.get(id), false, event.code);
      pressed.set(id, keysym);
      session.sendKey(keysym, true, event.code);
    } else if (pressed.has(id)) {
      event.preventDefault();
      // The release names the same keysym as the press, even when the key
      // now means something else (Shift let go first).
      session.sendKey(pressed.get(id), false, event.code);
      pressed.delete(id);
    }
  }

  // Keys still down when focus leaves would stay down on the desktop.
  function releaseAll(send = true) {
    if (send && session) for (const [id, keysym] of pressed) session.sendKey(keysym, false, id);
    pressed = new Map();
  }

  function releaseButtons() {
    if (!session || !session.connected || !session.buttons) return;
    session.buttons = 0;
    session.sendPointer(0, session.lastX || 0, session.lastY || 0);
  }

  function sendCombination(name) {
    const combination = KEY_COMBINATIONS[name];
    if (!combination || !session || !session.connected) return;
    for (const [keysym, down] of combinationEvents(combination.keysyms)) session.sendKey(keysym, down);
  }

  // View only: whatever is held is let go first, so that nothing stays down
  // on the desktop while the viewer no longer speaks for it.
  function setViewOnly(on) {
    if (session) {
      if (on) { releaseAll(); releaseButtons(); }
      session.viewOnly = on;
    }
    keysMenu.disabled = on;
    canvas.classList.toggle('viewOnly', on);
  }

  for (const [name, { label }] of Object.entries(KEY_COMBINATIONS)) {
    const option = document.createElement('option');
    option.value = name;
    option.textContent = label;
    keysMenu.append(option);
  }
  keysMenu.addEventListener('change', () => {
    sendCombination(keysMenu.value);
    keysMenu.value = '';
    canvas.focus();
  });
  viewOnlyBox.addEventListener('change', () => setViewOnly(viewOnlyBox.checked));
  if (params.get('viewonly') === '1') viewOnlyBox.checked = true;
  setViewOnly(viewOnlyBox.checked);

  // Full screen takes the whole page, toolbar included, so that its button
  // can leave again; Escape leaves as well.
  if (!document.fullscreenEnabled) fullscreenButton.hidden = true;
  fullscreenButton.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else document.documentElement.requestFullscreen().catch(() => {});
  });
  document.addEventListener('fullscreenchange', () => {
    fullscreenButton.textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
    fitCanvas();
    canvas.focus();
  });
  disconnectButton.addEventListener('click', disconnect);

  canvas.addEventListener('mousedown', onPointer);
  canvas.addEventListener('mouseup', onPointer);
  canvas.addEventListener('mousemove', onPointer);
  canvas.addEventListener('wheel', onWheel, { passive: false });
  canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  canvas.addEventListener('keydown', onKey);
  canvas.addEventListener('keyup', onKey);
  canvas.addEventListener('blur', () => releaseAll());
  canvas.addEventListener('paste', (event) => {
    const text = event.clipboardData && event.clipboardData.getData('text/plain');
    if (text && session) session.sendClipboard(text);
  });
  element('clipboardButton').addEventListener('click', () => { clipboardPanel.hidden = !clipboardPanel.hidden; });
  element('clipboardSend').addEventListener('click', () => {
    if (session) session.sendClipboard(clipboardText.value);
    canvas.focus();
  });
  reconnectButton.addEventListener('click', connectNow);
  encodingSelect.addEventListener('change', () => { encodingChosen = true; showQuality(); connectNow(); });
  qualitySelect.addEventListener('change', connectNow);
  scaleBox.addEventListener('change', fitCanvas);
  window.addEventListener('resize', fitCanvas);

  connect();
}

const exported = { cursorImage, Des, authResponse, mirrorByte, keysymFromKey, keysymFromEvent, KEY_COMBINATIONS, combinationEvents, WheelAccumulator, reconnectDelay, RfbSession, toLatin1, fromLatin1, ByteQueue, Framebuffer, HextileDecoder, decodeZrle, ZrleInflater, TightDecoder, slowLink };
if (typeof module !== 'undefined' && module.exports) {
  module.exports = exported;
} else {
  root.quirnRfb = exported;
  if (root.document) root.addEventListener('DOMContentLoaded', () => startPage(root.document, root));
}

})(typeof window !== 'undefined' ? window : globalThis);
