// The browser viewer's extended clipboard under node, against a server
// played here: what the viewer answers to each message, and its provide
// read back with node's own zlib, not with the code that wrote it.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { ExtendedClipboard, zlibStored } = require('./clipboard.js');

const CAPS = 1 << 24, REQUEST = 1 << 25, PEEK = 1 << 26, NOTIFY = 1 << 27, PROVIDE = 1 << 28, TEXT = 1;
const TEXT_SAMPLE = 'Привет, мир 😀\nвторая';

// A server message's payload: flags, then the rest.
function payload(flags, rest = []) {
  const out = Buffer.alloc(4 + rest.length);
  out.writeUInt32BE(flags >>> 0, 0);
  Buffer.from(rest).copy(out, 4);
  return new Uint8Array(out);
}

// What the viewer sent, one message each: flags and the bytes after them.
function decode(message) {
  const buffer = Buffer.from(message);
  assert.equal(buffer[0], 6);
  assert.equal(-buffer.readInt32BE(4), buffer.length - 8);
  return { flags: buffer.readUInt32BE(8) >>> 0, rest: buffer.subarray(12) };
}

function session() {
  const sent = [], delivered = [];
  const clipboard = new ExtendedClipboard((bytes) => sent.push(decode(bytes)), (text) => delivered.push(text),
    (data) => new Uint8Array(zlib.inflateSync(data)));
  return { clipboard, sent, delivered };
}

test('the viewer answers caps with its own and takes Unicode text from the server', () => {
  const { clipboard, sent, delivered } = session();
  clipboard.receive(payload(CAPS | REQUEST | PEEK | NOTIFY | PROVIDE | TEXT, [0, 0x10, 0, 0]));
  assert.equal(clipboard.active, true);
  assert.equal(sent[0].flags, (CAPS | REQUEST | PEEK | NOTIFY | PROVIDE | TEXT) >>> 0);
  assert.equal(sent[0].rest.length, 4, 'one limit, for text');

  clipboard.receive(payload(NOTIFY | TEXT));
  assert.equal(sent[1].flags, (REQUEST | TEXT) >>> 0);
  const text = Buffer.concat([Buffer.from(TEXT_SAMPLE.replace('\n', '\r\n')), Buffer.from([0])]);
  const size = Buffer.alloc(4);
  size.writeUInt32BE(text.length);
  clipboard.receive(payload(PROVIDE | TEXT, zlib.deflateSync(Buffer.concat([size, text]))));
  assert.deepEqual(delivered, [TEXT_SAMPLE]);
  assert.throws(() => clipboard.receive(payload(PROVIDE | TEXT, [1, 2, 3])));
});

test('the page text is announced, then provided on request as CR LF UTF-8', () => {
  const { clipboard, sent } = session();
  clipboard.receive(payload(CAPS | REQUEST | NOTIFY | PROVIDE | TEXT, [0, 0, 0x10, 0]));
  clipboard.offer(TEXT_SAMPLE);
  assert.equal(sent[1].flags, (NOTIFY | TEXT) >>> 0);
  clipboard.receive(payload(REQUEST | TEXT));
  assert.equal(sent[2].flags, (PROVIDE | TEXT) >>> 0);
  const contents = zlib.inflateSync(sent[2].rest);
  const length = contents.readUInt32BE(0);
  assert.equal(length, contents.length - 4);
  assert.equal(contents.subarray(4).toString(), TEXT_SAMPLE.replace('\n', '\r\n') + '\0');

  // A server that takes no notify gets the text at once; one whose limit
  // the text passes gets a provide without it.
  const direct = session();
  direct.clipboard.receive(payload(CAPS | PROVIDE | TEXT, [0, 0, 0, 8]));
  direct.clipboard.offer('short');
  direct.clipboard.offer('far too long');
  assert.deepEqual(direct.sent.slice(1).map((message) => message.flags), [(PROVIDE | TEXT) >>> 0, PROVIDE >>> 0]);
  assert.equal(zlib.inflateSync(direct.sent[1].rest).subarray(4).toString(), 'short\0');
});

test('stored zlib streams hold any length, several blocks included', () => {
  for (const length of [0, 1, 65535, 65536, 200000]) {
    const bytes = new Uint8Array(length).map((_, i) => (i * 7) & 0xff);
    assert.deepEqual(new Uint8Array(zlib.inflateSync(zlibStored(bytes))), bytes, String(length));
  }
});
