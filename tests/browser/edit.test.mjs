// The edit page as a user drives it: click two eyes a few pixels off, see the
// statuses and the corrected preview, compare, undo and redo, delete, reload,
// follow another tab, and save the very file `redeye fix` writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  decodePng, demoPortrait, launchBrowser, redPixels, scratch, sharedPhoto, shots, startEdit, tool,
} from './helpers.mjs';

// Screen position of a picture pixel's centre.
async function screenPoint(page, subject, column, row) {
  const box = await page.locator('[data-role="photo"]').boundingBox();
  return [box.x + ((column + 0.5) / subject.width) * box.width, box.y + ((row + 0.5) / subject.height) * box.height];
}

// Strongly red pixels on screen around a pupil, with the circles hidden.
async function redAround(page, subject, eye) {
  const [x, y] = await screenPoint(page, subject, eye[0], eye[1]);
  const box = await page.locator('[data-role="photo"]').boundingBox();
  const half = Math.max(12, Math.round((14 * box.width) / subject.width));
  await page.evaluate(() => { document.querySelector('[data-role="marks"]').style.visibility = 'hidden'; });
  const shot = await page.screenshot({ clip: { x: x - half, y: y - half, width: 2 * half, height: 2 * half } });
  await page.evaluate(() => { document.querySelector('[data-role="marks"]').style.visibility = ''; });
  return redPixels(decodePng(shot));
}

async function eyeCount(page, count) {
  await page.waitForFunction((n) => {
    const eyes = [...document.querySelectorAll('[data-role="eye"]')];
    return eyes.length === n && eyes.every((eye) => eye.dataset.status !== 'pending');
  }, count, { timeout: 10000 });
}

const eyesOf = (page) => page.$$eval('[data-role="eye"]', (eyes) => eyes.map((eye) => ({
  status: eye.dataset.status, x: Number(eye.dataset.x), y: Number(eye.dataset.y),
})));

test('fixing two eyes by clicking them', async (t) => {
  const work = scratch('page');
  let subject = sharedPhoto();
  if (!subject) {
    t.diagnostic('the shared photos are absent: a generated portrait instead');
    subject = demoPortrait(path.join(work, 'demo'));
  }
  const extension = path.extname(subject.photo);
  const output = path.join(work, `saved${extension}`);
  const server = await startEdit(subject.photo, output);
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    assert.equal(await server.stop(), 0, 'redeye edit exits 0 on SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(new URL(page.url()).search, '', 'the token leaves the address bar');

  const redBefore = [];
  for (const eye of subject.eyes.slice(0, 2)) redBefore.push(await redAround(page, subject, eye));
  assert.ok(redBefore.every((count) => count > 0), `red pupils on screen before: ${redBefore}`);

  // A user clicks roughly: a few pixels off each pupil.
  const offsets = [[3, -2], [-2, 3]];
  for (let i = 0; i < 2; ++i) {
    const [x, y] = await screenPoint(page, subject, subject.eyes[i][0] + offsets[i][0],
                                     subject.eyes[i][1] + offsets[i][1]);
    await page.mouse.click(x, y);
  }
  await eyeCount(page, 2);
  const eyes = await eyesOf(page);
  for (let i = 0; i < 2; ++i) {
    assert.ok(['corrected', 'partly', 'not corrected'].includes(eyes[i].status), eyes[i].status);
    assert.ok(Math.hypot(eyes[i].x - subject.eyes[i][0], eyes[i].y - subject.eyes[i][1]) <= 10,
              `eye ${i + 1} at ${eyes[i].x},${eyes[i].y}, the pupil at ${subject.eyes[i]}`);
  }
  const listed = await page.$$eval('[data-role="eye-list"] li .status', (items) => items.map((item) => item.textContent));
  assert.deepEqual(listed, eyes.map((eye) => eye.status), 'each eye has its status in the panel');
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'small-photo.png') });

  // The preview shows the corrected pupils; the original comes back while comparing.
  const redAfter = [];
  for (const eye of subject.eyes.slice(0, 2)) redAfter.push(await redAround(page, subject, eye));
  for (let i = 0; i < 2; ++i)
    assert.ok(redAfter[i] <= redBefore[i] / 2, `eye ${i + 1}: ${redBefore[i]} red pixels before, ${redAfter[i]} after`);
  await page.click('[data-role="compare"]');
  assert.equal(await page.getAttribute('[data-role="compare"]', 'aria-pressed'), 'true');
  const redComparing = await redAround(page, subject, subject.eyes[0]);
  assert.ok(redComparing >= redBefore[0] * 0.8, `comparing shows the original: ${redComparing} of ${redBefore[0]}`);
  await page.click('[data-role="compare"]');
  assert.ok(await redAround(page, subject, subject.eyes[0]) <= redBefore[0] / 2, 'and the correction again');
  await page.keyboard.down('\\');  // held: the original while the key is down
  assert.ok(await redAround(page, subject, subject.eyes[0]) >= redBefore[0] * 0.8, 'holding \\ shows the original');
  await page.keyboard.up('\\');
  assert.ok(await redAround(page, subject, subject.eyes[0]) <= redBefore[0] / 2, 'letting go shows the correction');

  // Undo and redo, by button and by key.
  await page.click('[data-role="undo"]');
  await eyeCount(page, 1);
  await page.keyboard.press('Control+Shift+Z');
  await eyeCount(page, 2);
  await page.keyboard.press('Control+Z');
  await eyeCount(page, 1);
  await page.click('[data-role="redo"]');
  await eyeCount(page, 2);

  // Delete: select a circle and press Delete; remove the other by its ×; undo brings both back.
  const first = page.locator('[data-role="eye"]').first();
  const circle = await first.boundingBox();
  await page.mouse.click(circle.x + circle.width / 2, circle.y + circle.height / 2);
  await page.keyboard.press('Delete');
  await eyeCount(page, 1);
  const last = await page.locator('[data-role="eye"]').first().boundingBox();
  await page.mouse.click(last.x + last.width / 2, last.y + last.height / 2);  // selected, its × shows
  await page.click('[data-role="eye"] [data-role="remove"]');
  await eyeCount(page, 0);
  await page.keyboard.press('Control+Z');
  await eyeCount(page, 1);
  await page.keyboard.press('Control+Z');
  await eyeCount(page, 2);
  assert.deepEqual(await eyesOf(page), eyes, 'undo restores the same eyes');

  // The server holds the marks: a reload shows them again, and a second tab follows the first.
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  await eyeCount(page, 2);
  assert.deepEqual(await eyesOf(page), eyes);
  const other = await context.newPage();
  await other.goto(`${server.base}/`);
  await other.waitForSelector('body[data-ready="true"]');
  await eyeCount(other, 2);
  await other.click('[data-role="undo"]');
  await eyeCount(page, 1);
  await page.click('[data-role="redo"]');
  await eyeCount(other, 2);
  await other.close();

  // The darken slider: a new edit with the amount, the same marks.
  const paramText = await page.inputValue('[data-role="params"]');
  await page.locator('[data-role="darken"]').fill('60');
  await page.waitForFunction(async () => (await (await fetch('/api/state')).json()).darken === 60);
  await eyeCount(page, 2);
  assert.equal(await page.inputValue('[data-role="params"]'), paramText, 'darkening is not in the parameter text');
  // "Exactly where clicked" on: the clicks as they were (fix --exact).
  await page.check('[data-role="exact"]');
  await page.waitForFunction(async () => (await (await fetch('/api/state')).json()).exact === true);
  await eyeCount(page, 2);

  // Save, then the same marks through `redeye fix`: the same bytes.
  await page.click('[data-role="save"]');
  await page.waitForFunction(() => document.querySelector('[data-role="message"]').textContent.startsWith('Saved'));
  const state = await page.evaluate(async () => (await fetch('/api/state')).json());
  const byFix = path.join(work, `by-fix${extension}`);
  assert.equal(state.exact, true);
  const fix = spawnSync(tool, ['fix', subject.photo, byFix, '--darken', String(state.darken), '--exact',
                               ...state.marks.flatMap((mark) => ['--eye', `${mark[0]},${mark[1]}`])],
                        { encoding: 'utf8' });
  assert.ok(fix.status === 0 || fix.status === 1, `redeye fix: ${fix.stderr}`);
  assert.ok(fs.readFileSync(output).equals(fs.readFileSync(byFix)), 'the saved file is the one fix writes');

  // A second save replaces the session's own file; marks stay.
  await page.click('[data-role="save"]');
  await page.waitForFunction(() => document.querySelector('[data-role="message"]').textContent.startsWith('Saved'));
  await eyeCount(page, 2);
  assert.deepEqual(problems, [], 'no script errors on the page');
});

test('a save that fails says so and keeps the marks', async (t) => {
  const work = scratch('page-fail');
  const subject = demoPortrait(path.join(work, 'demo'));
  const folder = path.join(work, 'gone');
  fs.mkdirSync(folder);
  const server = await startEdit(subject.photo, path.join(folder, 'out.png'));
  fs.rmSync(folder, { recursive: true });  // the output's folder disappears under the session
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const page = await browser.newPage({ viewport: { width: 1000, height: 700 } });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const [x, y] = await screenPoint(page, subject, ...subject.eyes[0]);
  await page.mouse.click(x, y);
  await eyeCount(page, 1);
  await page.click('[data-role="save"]');
  await page.waitForFunction(() => document.querySelector('[data-role="message"]').classList.contains('error'));
  const text = await page.textContent('[data-role="message"]');
  assert.match(text, /Not saved/);
  assert.match(text, /marks are kept/);
  await eyeCount(page, 1);
});

test('zoom, pan, and the parameter text copied and loaded', async (t) => {
  const work = scratch('page-zoom');
  const subject = demoPortrait(path.join(work, 'demo'));
  const server = await startEdit(subject.photo, path.join(work, 'out.png'));
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');

  // The wheel zooms about the pointer: the pixel under it stays put, and a click there marks it.
  // (Mouse events carry whole CSS pixels, so the pointer sits on one.)
  const fitted = await page.locator('[data-role="photo"]').boundingBox();
  const [ex, ey] = await screenPoint(page, subject, ...subject.eyes[0]);
  const [x, y] = [Math.round(ex), Math.round(ey)];
  const under = [((x - fitted.x) / fitted.width) * subject.width, ((y - fitted.y) / fitted.height) * subject.height];
  await page.mouse.move(x, y);
  for (let i = 0; i < 5; ++i) await page.mouse.wheel(0, -240);
  await page.waitForFunction((width) => document.querySelector('[data-role="photo"]').getBoundingClientRect().width > 2 * width,
                             fitted.width);
  const zoomed = await page.locator('[data-role="photo"]').boundingBox();
  const [zx, zy] = [zoomed.x + (under[0] / subject.width) * zoomed.width, zoomed.y + (under[1] / subject.height) * zoomed.height];
  assert.ok(Math.hypot(zx - x, zy - y) < 1, `the pixel under the pointer stays: ${x},${y} -> ${zx},${zy}`);
  await page.mouse.click(x, y);
  await eyeCount(page, 1);
  const [eye] = await eyesOf(page);
  assert.ok(Math.hypot(eye.x - subject.eyes[0][0], eye.y - subject.eyes[0][1]) <= 3, `marked at ${eye.x},${eye.y}`);

  // Dragging the photo pans it and adds no mark; Fit brings the whole photo back.
  const before = await page.locator('[data-role="photo"]').boundingBox();
  await page.mouse.move(x - 200, y + 150);  // away from the circle, which would be dragged instead
  await page.mouse.down();
  await page.mouse.move(x - 100, y + 200, { steps: 5 });
  await page.mouse.up();
  const after = await page.locator('[data-role="photo"]').boundingBox();
  assert.ok(Math.abs(after.x - before.x - 100) < 2 && Math.abs(after.y - before.y - 50) < 2, 'panned by the drag');
  await eyeCount(page, 1);
  await page.click('[data-role="fit"]');
  const refitted = await page.locator('[data-role="photo"]').boundingBox();
  assert.ok(Math.abs(refitted.width - fitted.width) < 1, 'Fit shows the whole photo again');

  // Copy puts the parameter text on the clipboard; a pasted text's points become the marks.
  await page.click('[data-role="copy"]');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await page.inputValue('[data-role="params"]'));
  assert.match(copied, /^REDE NUM1 PT/);
  const fractions = subject.eyes.map(([c, r]) => `PT${((c + 0.5) / subject.width).toFixed(5)},${((r + 0.5) / subject.height).toFixed(5)}`);
  await page.fill('[data-role="params"]', `REDE NUM2 ${fractions.join(' ')};`);
  await page.click('[data-role="load"]');
  await eyeCount(page, 2);
  const loaded = await eyesOf(page);
  for (let i = 0; i < 2; ++i)
    assert.ok(Math.hypot(loaded[i].x - subject.eyes[i][0], loaded[i].y - subject.eyes[i][1]) <= 3, `loaded eye ${i + 1}`);
  // Dragging a circle moves its mark; the edit runs again with the mark where it was dropped.
  const circle = await page.locator('[data-role="eye"]').nth(1).boundingBox();
  const [cx, cy] = [circle.x + circle.width / 2, circle.y + circle.height / 2];
  const markBefore = (await page.evaluate(async () => (await fetch('/api/state')).json())).marks[1];
  const box = await page.locator('[data-role="photo"]').boundingBox();
  const centreBefore = ((cx - box.x) / box.width) * subject.width;
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 6, cy + 4, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(async (before) => {
    const state = await (await fetch('/api/state')).json();
    return state.marks.length === 2 && state.marks[1][0] !== before[0];
  }, markBefore);
  await eyeCount(page, 2);
  const photoBox = await page.locator('[data-role="photo"]').boundingBox();
  const moved = (await page.evaluate(async () => (await fetch('/api/state')).json())).marks[1];
  const expectedShift = (6 / photoBox.width) * subject.width;
  assert.ok(Math.abs(moved[0] - centreBefore - expectedShift) < 1, `the circle's centre dropped 6 screen pixels on: ${centreBefore} -> ${moved}`);

  await page.fill('[data-role="params"]', 'not a parameter text');
  await page.click('[data-role="load"]');
  await page.waitForFunction(() => document.querySelector('[data-role="message"]').classList.contains('error'));
  await eyeCount(page, 2);
});
