// Browser viewer figures per encoding, over loopback in headless Chromium,
// each followed by the same figures from the test viewer over plain TCP on the
// same screen, quirn and changes (bench/tcpviewer_bench.cpp):
//  - full-screen updates: a non-incremental request of the whole 800 x 600
//    test picture, timed in the page from request to drawn canvas;
//  - change-to-canvas latency of a 100 x 100 change: a 100 x 100 window is
//    unmapped or mapped by benchdrawer, which runs for the whole benchmark so
//    that no process start is timed; the time runs from just before the
//    command is written to it to the page's drawing of the update that shows
//    the change (both clocks are the machine's wall clock in high resolution).
//    The time benchdrawer takes to answer (the X call, XSync and the pipe
//    both ways) is given beside it.
//
//   node bench/browser_viewer_bench.mjs
//   (after building quirn, quirnpasswd, benchdrawer and tcpviewer_bench with
//   -DQUIRN_BENCH=ON; QUIRN_BIN_DIR to choose the binaries)
// QUIRN_BENCH_SMOKE=1 makes two full screens and four changes per encoding:
// enough to see that everything still works, too little to measure. Exits
// 77 without the browser or its driver, as the browser viewer's test does.
import { execFile } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { promisify } from 'node:util';
import {
  PASSWORD, binDir, desktop, launchBrowser, openViewer, run, start, startQuirn, startXvfb, stopAll, waitFor, writePicture,
} from '../tests/web/webdesktop.mjs';

const smoke = process.env.QUIRN_BENCH_SMOKE === '1';
const FULL_SCREEN_ROUNDS = smoke ? 2 : 30;
const CHANGES = smoke ? 4 : 200;

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
};
const now = () => performance.timeOrigin + performance.now();
const execFileAsync = promisify(execFile);

function withTimeout(promise, ms, message) {
  let timer;
  const expired = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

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

// The page notes when the watched pixel in the middle of the box changes on
// the canvas, and answers "when was change n drawn" without being polled.
async function watchPixel(page, box) {
  await page.evaluate(({ x, y }) => {
    const viewer = window.quirnViewer;
    const fb = viewer.session.framebuffer;
    viewer.changes = [];
    let waiting = [];
    let last = fb.words[y * fb.width + x];
    viewer.onUpdate = () => {
      const value = fb.words[y * fb.width + x];
      if (value !== last) viewer.changes.push(performance.timeOrigin + performance.now());
      last = value;
      const woken = waiting;
      waiting = [];
      woken.forEach((check) => check());
    };
    viewer.changeDrawn = (n) => new Promise((resolve) => {
      const check = () => (viewer.changes.length > n ? resolve(viewer.changes[n]) : waiting.push(check));
      check();
    });
  }, { x: box.x + 50, y: box.y + 50 });
}

async function smallChanges(page, box, drawer) {
  await watchPixel(page, box);
  const latencies = [], changeCalls = [];
  for (let i = 0; i < CHANGES; i++) {
    const begin = now();
    await drawer.send(`${i % 2 ? 'map' : 'unmap'} ${box.window}`);
    changeCalls.push(now() - begin);
    const drawn = await withTimeout(page.evaluate((n) => window.quirnViewer.changeDrawn(n), i), 10000,
      `change ${i} never reached the canvas`);
    latencies.push(drawn - begin);
  }
  return { latencies, changeCalls };
}

// benchdrawer, started once: a command line in, "ok" out once the X server
// has made the change.
function startDrawer() {
  const child = start(path.join(binDir, 'benchdrawer'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = [];
  let waiting = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiting) {
      const resolve = waiting;
      waiting = null;
      resolve(line);
    } else answers.push(line);
  });
  return {
    async send(command) {
      child.stdin.write(command + '\n');
      const answer = answers.length ? answers.shift() : await new Promise((resolve) => { waiting = resolve; });
      if (answer !== 'ok') throw new Error(`benchdrawer: ${command}: ${answer}`);
    },
  };
}

// The same figures from the test viewer over plain TCP (bench/tcpviewer_bench.cpp).
async function tcpViewer(encoding, box) {
  const { stdout } = await execFileAsync(path.join(binDir, 'tcpviewer_bench'),
    [desktop.display, String(desktop.httpPort + 100), PASSWORD, box.window, String(box.x), String(box.y), encoding,
      String(FULL_SCREEN_ROUNDS), String(CHANGES)], { timeout: 120000 });
  return JSON.parse(stdout);
}

const load = () => os.loadavg().map((value) => value.toFixed(2)).join(' ');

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
  const drawer = startDrawer();
  const box = { x: 300, y: 350, window };

  console.log(`load average at the start: ${load()}`);
  console.log('| encoding | viewer | full screen: ms p50 | updates/s | 100×100 change: ms p50 | p99 | change made (X call): ms p50 | p99 |');
  console.log('|---|---|---|---|---|---|---|---|');
  const f = (value) => value.toFixed(1);
  const row = (encoding, viewer, full, latencies, changeCalls) => console.log(
    `| ${encoding} | ${viewer} | ${f(percentile(full, 50))} | ${f(1000 / percentile(full, 50))} | ` +
    `${f(percentile(latencies, 50))} | ${f(percentile(latencies, 99))} | ` +
    `${f(percentile(changeCalls, 50))} | ${f(percentile(changeCalls, 99))} |`);
  for (const encoding of ['raw', 'hextile', 'zrle']) {
    const page = await openViewer(encoding);
    const full = await fullScreen(page);
    const { latencies, changeCalls } = await smallChanges(page, box, drawer);
    await page.close();
    row(encoding, 'browser (WebSocket)', full, latencies, changeCalls);
    const tcp = await tcpViewer(encoding, box);
    row(encoding, 'test viewer (TCP)', tcp.fullScreen, tcp.latencies, tcp.changeCalls);
  }
  console.log(`load average at the end: ${load()}`);
} finally {
  await stopAll();
}
