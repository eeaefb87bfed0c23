// Browser viewer figures per encoding, over loopback in headless Chromium:
//  - full-screen updates: a non-incremental request of the whole 800 x 600
//    test picture, timed in the page from request to drawn canvas;
//  - change-to-canvas latency of a 100 x 100 change: a 100 x 100 window is
//    mapped or unmapped with xdotool; the time runs from just before xdotool
//    starts to the page's drawing of the update that shows it (both clocks
//    are the machine's wall clock in high resolution).
//
//   node bench/browser_viewer_bench.mjs        (after a build; QUIRN_BIN_DIR to choose)
import path from 'node:path';
import {
  desktop, launchBrowser, openViewer, run, start, startQuirn, startXvfb, stopAll, waitFor, writePicture,
} from '../tests/web/webdesktop.mjs';

const FULL_SCREEN_ROUNDS = 30;
const CHANGES = 200;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
};
const now = () => performance.timeOrigin + performance.now();

async function fullScreen(page) {
  return page.evaluate(async (rounds) => {
    const viewer = window.quirnViewer;
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const done = new Promise((resolve) => { viewer.onUpdate = (begin, end) => resolve(end); });
      const begin = performance.now();
      viewer.session.requestUpdate(false);
      times.push((await done) - begin);
    }
    viewer.onUpdate = null;
    return times;
  }, FULL_SCREEN_ROUNDS);
}

async function smallChanges(page, box) {
  // The page notes when the watched pixel inside the box changes on the canvas.
  await page.evaluate(({ x, y }) => {
    const viewer = window.quirnViewer;
    const fb = viewer.session.framebuffer;
    viewer.changes = [];
    let last = fb.words[y * fb.width + x];
    viewer.onUpdate = () => {
      const value = fb.words[y * fb.width + x];
      if (value !== last) viewer.changes.push(performance.timeOrigin + performance.now());
      last = value;
    };
  }, { x: box.x + 50, y: box.y + 50 });
  const latencies = [], spawnTimes = [];
  for (let i = 0; i < CHANGES; i++) {
    const begin = now();
    await run('xdotool', [i % 2 ? 'windowmap' : 'windowunmap', box.window]);
    spawnTimes.push(now() - begin);
    const drawn = await waitFor('the change on the canvas', () => page.evaluate((count) => window.quirnViewer.changes[count], i), 10000);
    latencies.push(drawn - begin);
  }
  return { latencies, spawnTimes };
}

try {
  await startXvfb();
  const picture = path.join(desktop.home, 'picture.xwd');
  writePicture(picture, 300, 240);
  start('xwud', ['-in', picture, '-geometry', '+450+20', '-noclick']);
  start('xterm', ['-geometry', '50x10+0+0']);
  // A 100 x 100 window (no border) whose appearing and vanishing is the change.
  start('xterm', ['-geometry', '10x5+300+350', '-bw', '0', '-bg', 'orange', '-title', 'bench']);
  const window = await waitFor('the bench window', async () =>
    (await run('xdotool', ['search', '--name', '^bench$']).catch(() => Buffer.alloc(0))).toString().trim());
  await run('xdotool', ['windowsize', window, '100', '100']);
  await run('xdotool', ['mousemove', '799', '599']);
  await startQuirn();
  await launchBrowser();

  console.log('| encoding | full screen: ms p50 | updates/s | 100×100 change: ms p50 | p99 | xdotool alone: ms p50 |');
  console.log('|---|---|---|---|---|---|');
  for (const encoding of ['raw', 'hextile', 'zrle']) {
    const page = await openViewer(encoding);
    const full = await fullScreen(page);
    const { latencies, spawnTimes } = await smallChanges(page, { x: 300, y: 350, window });
    const f = (value) => value.toFixed(1);
    console.log(`| ${encoding} | ${f(percentile(full, 50))} | ${f(1000 / percentile(full, 50))} | ` +
      `${f(percentile(latencies, 50))} | ${f(percentile(latencies, 99))} | ${f(percentile(spawnTimes, 50))} |`);
    await page.close();
  }
} finally {
  await stopAll();
}
