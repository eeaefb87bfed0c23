// The browser viewer's extended clipboard: Unicode text both ways with a
// server that answered the pseudo-encoding with its capabilities. Cut-text
// messages whose length is negative carry a flags word (formats in the low
// 16 bits, the action in the top byte); a provide holds one zlib stream with
// a size and the bytes of each format. Text is UTF-8, CR LF, NUL-terminated.
// Inflating uses the page's inflate library; what the viewer provides goes
// in stored (uncompressed) blocks, which every zlib reader takes.
(function (root) {
'use strict';

const ENCODING = -1063131698;  // 0xC0A1E5CE as a signed number
const TEXT = 1;
const CAPS = 1 << 24, REQUEST = 1 << 25, PEEK = 1 << 26, NOTIFY = 1 << 27, PROVIDE = 1 << 28;
// Text of at most this many bytes (NUL included) is taken from the server.
const TEXT_LIMIT = 10 * 1024 * 1024;

function adler32(bytes) {
  let a = 1, b = 0;
  for (let i = 0; i < bytes.length; i += 4096) {
    const end = Math.min(bytes.length, i + 4096);
    for (let j = i; j < end; j++) {
      a += bytes[j];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

// A zlib stream of stored blocks (at most 65535 bytes each).
function zlibStored(bytes) {
  const blocks = Math.max(1, Math.ceil(bytes.length / 65535));
  const out = new Uint8Array(2 + bytes.length + 5 * blocks + 4);
  out[0] = 0x78;
  out[1] = 0x01;
  let at = 2;
  for (let block = 0; block < blocks; block++) {
    const start = block * 65535, length = Math.min(65535, bytes.length - start);
    out[at] = block === blocks - 1 ? 1 : 0;
    out[at + 1] = length & 0xff;
    out[at + 2] = length >> 8;
    out[at + 3] = ~length & 0xff;
    out[at + 4] = (~length >> 8) & 0xff;
    out.set(bytes.subarray(start, start + length), at + 5);
    at += 5 + length;
  }
  new DataView(out.buffer).setUint32(at, adler32(bytes));
  return out;
}

// A whole client message: type 6, padding, the negated length, the payload.
function message(flags, rest = new Uint8Array(0)) {
  const out = new Uint8Array(12 + rest.length);
  const view = new DataView(out.buffer);
  out[0] = 6;
  view.setInt32(4, -(4 + rest.length));
  view.setUint32(8, flags >>> 0);
  out.set(rest, 12);
  return out;
}

class ExtendedClipboard {
  // send(bytes) writes a message; deliver(text) hands the server's text to
  // the page (LF line ends); inflate(bytes) is the inflate library's.
  constructor(send, deliver, inflate) {
    this.send = send;
    this.deliver = deliver;
    this.inflate = inflate;
    this.active = false;  // the server sent its capabilities
    this.serverFlags = 0;
    this.serverTextLimit = 0;
    this.text = null;     // the page's text, for the server's request
  }

  // One message's payload (what follows the length). Throws on bad data.
  receive(payload) {
    if (payload.length < 4) throw new Error('extended clipboard message without flags');
    const view = new DataView(payload.buffer, payload.byteOffset, payload.length);
    const flags = view.getUint32(0);
    if (flags & CAPS) return this.takeCaps(flags, view);
    if (flags & PROVIDE) return this.takeProvide(flags, payload.subarray(4));
    if ((flags & REQUEST) && (flags & TEXT)) this.provide();
    if (flags & PEEK) this.send(message(NOTIFY | (this.text !== null ? TEXT : 0)));
    if ((flags & NOTIFY) && (flags & TEXT)) this.send(message(REQUEST | TEXT));
  }

  takeCaps(flags, view) {
    this.serverFlags = flags;
    this.serverTextLimit = (flags & TEXT) && view.byteLength >= 8 ? view.getUint32(4) : 0;
    if (!this.active) {
      const limit = new Uint8Array(4);
      new DataView(limit.buffer).setUint32(0, TEXT_LIMIT);
      this.send(message(CAPS | REQUEST | PEEK | NOTIFY | PROVIDE | TEXT, limit));
    }
    this.active = true;
  }

  takeProvide(flags, stream) {
    if (!(flags & TEXT)) return;
    const contents = this.inflate(stream);
    if (contents.length < 4) throw new Error('extended clipboard provide without its size');
    const size = new DataView(contents.buffer, contents.byteOffset, contents.length).getUint32(0);
    if (size > TEXT_LIMIT || size > contents.length - 4) throw new Error('extended clipboard text too large');
    let bytes = contents.subarray(4, 4 + size);
    const end = bytes.indexOf(0);
    if (end >= 0) bytes = bytes.subarray(0, end);
    this.deliver(new TextDecoder().decode(bytes).replace(/\r\n/g, '\n'));
  }

  // The page's clipboard changed: the server is told, and asks when it wants it.
  offer(text) {
    this.text = text;
    if (this.serverFlags & NOTIFY) this.send(message(NOTIFY | TEXT));
    else this.provide();
  }

  provide() {
    const bytes = this.text === null ? null : new TextEncoder().encode(this.text.replace(/\r?\n/g, '\r\n'));
    if (bytes === null || (this.serverTextLimit && bytes.length + 1 > this.serverTextLimit)) {
      this.send(message(PROVIDE, zlibStored(new Uint8Array(0))));
      return;
    }
    const contents = new Uint8Array(4 + bytes.length + 1);
    new DataView(contents.buffer).setUint32(0, bytes.length + 1);
    contents.set(bytes, 4);
    this.send(message(PROVIDE | TEXT, zlibStored(contents)));
  }
}
ExtendedClipboard.ENCODING = ENCODING;

const exported = { ExtendedClipboard, zlibStored, adler32 };
if (typeof module !== 'undefined' && module.exports) module.exports = exported;
else root.quirnClipboard = exported;

})(typeof window !== 'undefined' ? window : globalThis);
