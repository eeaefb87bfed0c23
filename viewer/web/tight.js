// Encoding 7 (Tight) for the browser viewer: fills, the basic compression
// with its copy, palette and gradient filters through four zlib streams that
// last the whole connection, and JPEG rectangles, which are handed back to
// the session to decode with the browser's own decoder. Pixels (TPIXELs)
// are three bytes, R, G, B, for the 32-bit true-colour format the page asks
// for. Touches no page, so that node can test it.
'use strict';

(function (root) {

const FILL = 8, JPEG = 9;
const COPY = 0, PALETTE = 1, GRADIENT = 2;
const FILTER_NAMES = ['copy', 'palette', 'gradient'];
// Filtered data shorter than this comes as it is, without a length and
// without passing through its zlib stream.
const MIN_TO_COMPRESS = 12;

const opaque = (r, g, b) => (r | (g << 8) | (b << 16) | 0xff000000) >>> 0;

// A compact length at offset: 7 bits a byte, low first, the high bit saying
// another byte follows; the third byte is 8 bits whole. Null while its
// bytes have not all arrived.
function peekCompactLength(queue, offset) {
  let length = 0;
  for (let i = 0; i < 3; i++) {
    if (!queue.has(offset + i + 1)) return null;
    const byte = queue.peek8(offset + i);
    length += (i < 2 ? byte & 0x7f : byte) * (1 << (7 * i));
    if (i === 2 || !(byte & 0x80)) return { length, size: i + 1 };
  }
  return null;
}

class TightDecoder {
  // newStream(id) gives a continuing inflater: push(compressed) → the bytes
  // it inflates to, up to the sync flush that ends each rectangle's data.
  constructor(newStream) {
    this.newStream = newStream;
    this.streams = [null, null, null, null];
    // Rectangles of each form, for the tests and the status of the page.
    this.counts = { fill: 0, jpeg: 0, copy: 0, bitmap: 0, palette: 0, gradient: 0 };
  }

  // Reads one rectangle once all its bytes have arrived, so that a partial
  // one never touches the zlib streams. Null while more are needed; a
  // JPEG rectangle gives { jpeg: its bytes } for the caller to decode and
  // draw; any other is drawn into the framebuffer and gives {}.
  read(queue, rect, framebuffer) {
    if (!queue.has(1)) return null;
    const control = queue.peek8(0);
    const kind = control >> 4;
    if (kind === FILL) {
      if (!queue.has(4)) return null;
      this.reset(queue.u8());
      const colour = queue.bytes(3);
      framebuffer.fill(rect.x, rect.y, rect.w, rect.h, opaque(colour[0], colour[1], colour[2]));
      this.counts.fill++;
      return {};
    }
    if (kind === JPEG) {
      const length = peekCompactLength(queue, 1);
      if (!length || !queue.has(1 + length.size + length.length)) return null;
      this.reset(queue.u8());
      queue.skip(length.size);
      this.counts.jpeg++;
      return { jpeg: queue.bytes(length.length).slice() };
    }
    if (kind > JPEG) throw new Error('Tight compression type ' + kind + ' is not defined');
    return this.readBasic(queue, rect, framebuffer, control);
  }

  readBasic(queue, rect, framebuffer, control) {
    const { w, h } = rect;
    let at = 1, filter = COPY, colours = 0;
    if (control & 0x40) {
      if (!queue.has(2)) return null;
      filter = queue.peek8(at++);
      if (filter > GRADIENT) throw new Error('Tight filter ' + filter + ' is not defined');
    }
    if (filter === PALETTE) {
      if (!queue.has(at + 1)) return null;
      colours = queue.peek8(at++) + 1;
      at += colours * 3;
    }
    const rawLength = filter === PALETTE ? (colours === 2 ? ((w + 7) >> 3) * h : w * h) : w * h * 3;
    const viaStream = rawLength >= MIN_TO_COMPRESS;
    let lengthSize = 0, dataLength = rawLength;
    if (viaStream) {
      const length = peekCompactLength(queue, at);
      if (!length) return null;
      lengthSize = length.size;
      dataLength = length.length;
    }
    if (!queue.has(at + lengthSize + dataLength)) return null;

    this.reset(control);
    queue.skip(control & 0x40 ? 2 : 1);
    const palette = new Uint32Array(colours);
    if (filter === PALETTE) {
      queue.skip(1);
      const bytes = queue.bytes(colours * 3);
      for (let i = 0; i < colours; i++) palette[i] = opaque(bytes[i * 3], bytes[i * 3 + 1], bytes[i * 3 + 2]);
    }
    let data;
    if (viaStream) {
      queue.skip(lengthSize);
      data = this.inflate((control >> 4) & 3, queue.bytes(dataLength));
    } else {
      data = queue.bytes(rawLength);
    }
    if (data.length !== rawLength) {
      throw new Error('Tight data inflates to ' + data.length + ' bytes, not ' + rawLength);
    }
    if (filter === PALETTE && colours === 2) this.drawBitmap(data, palette, rect, framebuffer);
    else if (filter === PALETTE) this.drawIndexed(data, palette, rect, framebuffer);
    else if (filter === GRADIENT) this.drawGradient(data, rect, framebuffer);
    else this.drawCopy(data, rect, framebuffer);
    this.counts[filter === PALETTE && colours === 2 ? 'bitmap' : FILTER_NAMES[filter]]++;
    return {};
  }

  // Bits 0 to 3 of the control byte start streams 0 to 3 afresh.
  reset(control) {
    for (let i = 0; i < 4; i++) if (control & (1 << i)) this.streams[i] = null;
  }

  inflate(stream, compressed) {
    if (!this.streams[stream]) this.streams[stream] = this.newStream(stream);
    return this.streams[stream].push(compressed);
  }

  drawCopy(data, rect, framebuffer) {
    const words = framebuffer.words;
    let from = 0;
    for (let row = 0; row < rect.h; row++) {
      let index = (rect.y + row) * framebuffer.width + rect.x;
      for (let column = 0; column < rect.w; column++, from += 3) words[index++] = opaque(data[from], data[from + 1], data[from + 2]);
    }
  }

  // Two colours: one bit a pixel, the leftmost the most significant, each
  // row padded to a whole byte.
  drawBitmap(data, palette, rect, framebuffer) {
    const words = framebuffer.words, rowBytes = (rect.w + 7) >> 3;
    for (let row = 0; row < rect.h; row++) {
      let index = (rect.y + row) * framebuffer.width + rect.x;
      for (let column = 0; column < rect.w; column++) {
        words[index++] = palette[(data[row * rowBytes + (column >> 3)] >> (7 - (column & 7))) & 1];
      }
    }
  }

  drawIndexed(data, palette, rect, framebuffer) {
    const words = framebuffer.words;
    let from = 0;
    for (let row = 0; row < rect.h; row++) {
      let index = (rect.y + row) * framebuffer.width + rect.x;
      for (let column = 0; column < rect.w; column++) {
        const entry = data[from++];
        if (entry >= palette.length) throw new Error('Tight palette index ' + entry + ' beyond its ' + palette.length + ' colours');
        words[index++] = palette[entry];
      }
    }
  }

  // Each channel is predicted from the left, upper and upper-left pixels
  // already decoded (zero outside the rectangle), clamped to 0..255; the
  // data holds what to add to the prediction, modulo 256.
  drawGradient(data, rect, framebuffer) {
    const { w, h } = rect, rowBytes = w * 3;
    const values = new Uint8Array(rowBytes * h);
    for (let row = 0; row < h; row++) {
      for (let i = row * rowBytes, end = i + rowBytes; i < end; i++) {
        const hasLeft = i - row * rowBytes >= 3;
        const left = hasLeft ? values[i - 3] : 0;
        const above = row > 0 ? values[i - rowBytes] : 0;
        const corner = hasLeft && row > 0 ? values[i - rowBytes - 3] : 0;
        const predicted = Math.min(255, Math.max(0, left + above - corner));
        values[i] = (predicted + data[i]) & 0xff;
      }
    }
    this.drawCopy(values, rect, framebuffer);
  }
}

const exported = { TightDecoder, peekCompactLength };
if (typeof module !== 'undefined' && module.exports) module.exports = exported;
else root.quirnTight = exported;

})(typeof window !== 'undefined' ? window : globalThis);
