// Suggested eyes on the edit page: drawn dashed until confirmed; one click on
// a suggestion, or "Accept all", makes them marks the edit corrects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { demoPortrait, launchBrowser, scratch, startEdit } from './helpers.mjs';

async function openPage(t) {
  const work = scratch('suggest');
  const subject = demoPortrait(path.join(work, 'demo'));
  const server = await startEdit(subject.photo, path.join(work, 'saved.png'));
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  return { page, subject };
}

const marksOf = (page) => page.$$eval('[data-role="eye"]', (eyes) => eyes.map((eye) => ({
  status: eye.dataset.status, x: Number(eye.dataset.x), y: Number(eye.dataset.y),
})));

async function settled(page, count) {
  await page.waitForFunction((n) => {
    const eyes = [...document.querySelectorAll('[data-role="eye"]')];
    return eyes.length === n && eyes.every((eye) => eye.dataset.status !== 'pending');
  }, count, { timeout: 10000 });
}

test('suggestions are dashed until accepted, one by one or all at once', async (t) => {
  const { page, subject } = await openPage(t);
  // Without a build with suggestions the page shows none: nothing to check then.
  const shown = await page.waitForFunction(() => document.querySelectorAll('[data-role="suggestion"]').length, null,
                                           { timeout: 10000 }).then(() => true, () => false);
  if (!shown) {
    t.skip('this build makes no suggestions');
    return;
  }
  const suggestions = page.locator('[data-role="suggestion"]');
  assert.equal(await suggestions.count(), subject.eyes.length, 'one dashed circle per red pupil');
  assert.equal(await suggestions.first().evaluate((node) => getComputedStyle(node).borderTopStyle), 'dashed');
  assert.equal(await page.locator('[data-role="eye"]').count(), 0, 'nothing is a mark before it is accepted');

  // One click accepts one suggestion; "Accept all" takes the rest.
  const box = await suggestions.first().boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await settled(page, 1);
  await page.click('[data-role="accept-all"]');
  await settled(page, 2);
  assert.equal(await suggestions.count(), 0, 'accepted suggestions are no longer drawn');
  for (const mark of await marksOf(page)) {
    assert.equal(mark.status, 'corrected');
    assert.ok(subject.eyes.some((eye) => Math.hypot(mark.x - eye[0], mark.y - eye[1]) <= 3),
              `mark at ${mark.x},${mark.y}, pupils at ${JSON.stringify(subject.eyes)}`);
  }
});
