// A 24-megapixel photo in the edit page: the page gets a screen-sized
// rendition and corrected tiles, never the whole picture, and the figures
// the page must meet are measured and printed:
//   first view (command started -> photo shown)   at most 1.5 s
//   click -> the eye's status shown                at most 150 ms
//   click -> the corrected tiles drawn             at most 250 ms
// The figures are printed; the limits are asserted with REDEYE_BENCH_STRICT=1
// (on a quiet machine: a shared CI runner's timings say little).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { decodePng, demoPortrait, encodePng, launchBrowser, scratch, shots, startEdit } from './helpers.mjs';

const strict = process.env.REDEYE_BENCH_STRICT === '1';

// The demo portrait enlarged 9 times: 5760 x 4320 pixels (24.9 MP), pupils about 150 px wide.
function largePortrait(folder) {
  const demo = demoPortrait(path.join(folder, 'demo'));
  const small = decodePng(fs.readFileSync(demo.photo));
  const factor = 9;
  const width = small.width * factor;
  const height = small.height * factor;
  const file = encodePng(width, height, (y, row) => {
    const source = Math.floor(y / factor) * small.width * small.channels;
    for (let x = 0; x < width; ++x) {
      const at = source + Math.floor(x / factor) * small.channels;
      row[3 * x] = small.pixels[at];
      row[3 * x + 1] = small.pixels[at + 1];
      row[3 * x + 2] = small.pixels[at + 2];
    }
  });
  const photo = path.join(folder, 'large.png');
  fs.writeFileSync(photo, file);
  return { photo, width, height, eyes: demo.eyes.map(([x, y]) => [x * factor + 4, y * factor + 4]) };
}

test('a 24 MP photo: rendition, tiles and the figures', async (t) => {
  const work = scratch('large');
  const subject = largePortrait(work);
  const browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto('about:blank');  // the browser is up before the clock starts, as a user's is

  const server = await startEdit(subject.photo, path.join(work, 'out.png'));
  t.after(async () => {
    await browser.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const pageStart = performance.now();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const firstView = performance.now() - server.started;
  const pageOnly = performance.now() - pageStart;

  const natural = await page.$eval('[data-role="photo"]', (image) => [image.naturalWidth, image.naturalHeight]);
  assert.ok(Math.max(...natural) <= 2048, `the rendition is screen-sized: ${natural}`);

  const timings = [];
  for (const eye of subject.eyes) {
    await page.evaluate(() => {
      const timing = (window.redeyeTiming = {});
      const marks = document.querySelector('[data-role="marks"]');
      const tiles = document.querySelector('[data-role="tiles"]');
      const known = tiles.dataset.version;
      const count = marks.querySelectorAll('[data-role="eye"]').length;
      document.addEventListener('pointerdown', () => { timing.click = performance.now(); }, { capture: true, once: true });
      new MutationObserver(() => {
        const eyes = marks.querySelectorAll('[data-role="eye"]');
        if (!timing.status && eyes.length > count && eyes[eyes.length - 1].dataset.status !== 'pending')
          timing.status = performance.now();
      }).observe(marks, { subtree: true, childList: true, attributes: true });
      new MutationObserver(async () => {
        if (timing.drawing || tiles.dataset.version === known) return;
        timing.drawing = true;
        await Promise.all([...tiles.querySelectorAll('img')].map((image) => image.decode()));
        timing.preview = performance.now();
      }).observe(tiles, { childList: true, attributes: true });
    });
    const box = await page.locator('[data-role="photo"]').boundingBox();
    await page.mouse.click(box.x + ((eye[0] + 0.5) / subject.width) * box.width,
                           box.y + ((eye[1] + 0.5) / subject.height) * box.height);
    await page.waitForFunction(() => window.redeyeTiming.status && window.redeyeTiming.preview, null, { timeout: 10000 });
    const timing = await page.evaluate(() => window.redeyeTiming);
    timings.push({ status: timing.status - timing.click, preview: timing.preview - timing.click });
  }

  const state = await page.evaluate(async () => (await fetch('/api/state')).text());
  const parsed = JSON.parse(state);
  const tilePixels = parsed.tiles.reduce((sum, tile) => sum + tile.w * tile.h, 0);
  assert.ok(tilePixels < (subject.width * subject.height) / 50, `tiles around the eyes only: ${tilePixels} pixels`);
  assert.equal(parsed.eyes.length, 2);

  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'large-photo.png') });
  // At 100% the visible part comes at full resolution under the corrected tiles.
  await page.click('[data-role="actual"]');
  await page.waitForFunction(() => {
    const image = document.querySelector('[data-role="detail"] img');
    return image && image.complete && image.naturalWidth > 0;
  }, null, { timeout: 5000 });
  const detail = await page.$eval('[data-role="detail"] img', (image) => [image.naturalWidth, image.naturalHeight]);
  const viewBox = await page.locator('[data-role="view"]').boundingBox();
  assert.ok(Math.abs(detail[0] - viewBox.width) <= 2 && Math.abs(detail[1] - viewBox.height) <= 2,
            `one photo pixel per screen pixel: ${detail} for a view of ${viewBox.width}x${viewBox.height}`);
  await page.screenshot({ path: path.join(shots, 'large-photo-100.png') });

  const report = [
    `first view ${firstView.toFixed(0)} ms (page alone ${pageOnly.toFixed(0)} ms)`,
    ...timings.map((timing, i) => `eye ${i + 1}: click to status ${timing.status.toFixed(0)} ms, to preview ${timing.preview.toFixed(0)} ms`),
    `state with tiles ${(state.length / 1024).toFixed(0)} KiB, rendition ${natural.join('x')}`,
  ];
  for (const line of report) t.diagnostic(line);
  console.log(`24 MP figures: ${report.join('; ')}`);
  if (!strict) return;
  assert.ok(firstView <= 1500, `first view ${firstView.toFixed(0)} ms`);
  for (const timing of timings) {
    assert.ok(timing.status <= 150, `click to status ${timing.status.toFixed(0)} ms`);
    assert.ok(timing.preview <= 250, `click to preview ${timing.preview.toFixed(0)} ms`);
  }
});
