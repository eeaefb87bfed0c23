// What a full-screen photograph costs the browser viewer in each encoding,
// over loopback: bytes and time until the canvas first shows it (every
// sampled pixel within a few steps) and until it is exact. A measurement,
// not a test: run by hand, figures in docs/browser-viewer.md.
//
//     node tests/web/photo_measure.mjs     (QUIRN_BIN_DIR defaults to build/bin)
import path from 'node:path';
import {
  HEIGHT, WIDTH, canvasPixels, desktop, firstDifference, launchBrowser, openViewer, photoLike, run, start,
  startQuirn, startXvfb, stopAll, waitFor, writePicture, xScreen,
} from './webdesktop.mjs';

const ROUNDS = Number(process.env.QUIRN_PHOTO_ROUNDS || 5);
const CONFIGS = [['hextile', null], ['zrle', null], ['tight', null], ['tight', 9], ['tight', 5], ['tight', 0]];
// "Shown": the mean error of the sampled channels at most this.
const SHOWN_MEAN_ERROR = 8;

async function measure(page, seed) {
  const file = path.join(desktop.home, `photo${seed}.xwd`);
  const colourAt = photoLike(seed);
  writePicture(file, WIDTH, HEIGHT, colourAt);
  // Every 8th pixel each way, checked by the page after each update.
  const samples = [];
  for (let y = 3; y < HEIGHT; y += 8) for (let x = 5; x < WIDTH; x += 8) samples.push([x, y, ...colourAt(x, y)]);
  await page.evaluate((samples) => {
    const viewer = window.quirnViewer;
    window.photo = { updates: [], bytes: 0 };
    const socket = viewer.session.socket, receive = socket.onmessage;
    if (!socket.counted) {
      socket.counted = true;
      socket.onmessage = (message) => { window.photo.bytes += message.data.byteLength; receive(message); };
    }
    viewer.onUpdate = () => {
      const fb = viewer.session.framebuffer;
      let sum = 0, exact = true;
      for (const [x, y, r, g, b] of samples) {
        const at = (y * fb.width + x) * 4, p = fb.pixels;
        const error = Math.abs(p[at] - r) + Math.abs(p[at + 1] - g) + Math.abs(p[at + 2] - b);
        sum += error;
        exact &&= error === 0;
      }
      window.photo.updates.push({ end: Date.now(), bytes: window.photo.bytes, mean: sum / samples.length / 3, exact });
    };
  }, samples);
  const begin = Date.now();
  const pictureWindow = start('xwud', ['-in', file, '-geometry', '+0+0', '-noclick']);
  let difference = 'not compared';
  await waitFor('the exact photograph', async () => {
    const photo = await page.evaluate(() => window.photo.updates.at(-1));
    if (!photo || !photo.exact) return false;
    difference = firstDifference(await canvasPixels(page), await xScreen());
    return difference === null;
  }).catch(async (error) => { throw new Error(`${error.message}: ${difference} ${JSON.stringify(await page.evaluate(() => window.photo.updates.slice(-3)))}`); });
  const updates = await page.evaluate(() => window.photo.updates);
  const shown = updates.find((update) => update.mean <= SHOWN_MEAN_ERROR);
  const exact = updates.find((update) => update.exact);
  pictureWindow.kill('SIGTERM');
  await page.evaluate(() => { window.quirnViewer.onUpdate = null; });
  // Back to the bare screen before the next round.
  await waitFor('the window gone', async () => !(await run('xwininfo', ['-root', '-children'])).toString().includes('"Xwud"'));
  return { shownMs: shown.end - begin, shownBytes: shown.bytes, exactMs: exact.end - begin, exactBytes: exact.bytes };
}

const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

await startXvfb();
await startQuirn();
await launchBrowser();
try {
  console.log(`Full-screen photograph (${WIDTH} × ${HEIGHT}), loopback, headless Chromium, median of ${ROUNDS}; ` +
    'times from starting the picture\'s window.');
  console.log('| encoding | shown: ms | shown: KB | exact: ms | exact: KB |');
  console.log('|---|---|---|---|---|');
  let seed = 1;
  for (const [encoding, quality] of CONFIGS) {
    const page = await openViewer(encoding, { fragment: 'reconnect=0' + (quality === null ? '' : '&quality=' + quality) });
    const results = [];
    for (let round = 0; round < ROUNDS; round++) results.push(await measure(page, seed++));
    const column = (name, scale = 1) => (median(results.map((r) => r[name])) / scale).toFixed(0);
    const name = encoding === 'tight' ? (quality === null ? 'tight lossless' : `tight, JPEG quality ${quality}`) : encoding;
    console.log(`| ${name} | ${column('shownMs')} | ${column('shownBytes', 1024)} | ${column('exactMs')} | ${column('exactBytes', 1024)} |`);
    await page.close();
  }
} finally {
  await stopAll();
}
