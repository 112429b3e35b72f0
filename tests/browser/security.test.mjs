// What the edit server refuses, and that it keeps serving afterwards: requests
// without the token, with another Host (DNS rebinding), changes from another
// origin (including a real cross-site page in the browser), malformed and
// oversized requests; and command lines refused before anything is served.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { demoPortrait, launchBrowser, scratch, startEdit, tool } from './helpers.mjs';

// One raw HTTP exchange with full control of the headers (fetch would set Host and Origin itself).
function request(port, { method = 'GET', target = '/', headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const outgoing = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: text }));
    });
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

// Raw bytes over a socket; resolves with what came back (maybe nothing) once the server closes or 2 s pass.
function raw(port, bytes, halfClose) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    socket.setTimeout(2000, () => socket.destroy());
    socket.on('connect', () => { socket.write(bytes); if (halfClose) socket.end(); });
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('close', () => resolve(answer));
    socket.on('error', () => resolve(answer));
  });
}

test('refusals, and the server stays up', async (t) => {
  const work = scratch('security');
  const subject = demoPortrait(path.join(work, 'demo'));
  const server = await startEdit(subject.photo, path.join(work, 'out.png'));
  t.after(async () => {
    assert.equal(await server.stop(), 0);
    fs.rmSync(work, { recursive: true, force: true });
  });
  const { port, token } = server;
  const host = { Host: `127.0.0.1:${port}` };
  const origin = { Origin: `http://127.0.0.1:${port}` };
  const edit = JSON.stringify({ marks: [subject.eyes[0]], darken: 0 });
  const json = { 'Content-Type': 'application/json' };
  const version = async () => JSON.parse((await request(port, { target: `/api/state?token=${token}`, headers: host })).body).version;
  const start = await version();

  const cases = [
    ['the page without the token', { target: '/', headers: host }, 403],
    ['the state without the token', { target: '/api/state', headers: host }, 403],
    ['a wrong token', { target: '/api/state?token=00000000000000000000000000000000', headers: host }, 403],
    ['a cookie of another name', { target: '/api/state', headers: { ...host, Cookie: `redeye_token=${token}` } }, 403],
    ['a rebound host name', { target: `/api/state?token=${token}`, headers: { Host: `attacker.example:${port}` } }, 403],
    ['the right host, another port', { target: `/api/state?token=${token}`, headers: { Host: `127.0.0.1:${port + 1}` } }, 403],
    ['a change without Origin', { method: 'POST', target: `/api/edit?token=${token}`, headers: { ...host, ...json }, body: edit }, 403],
    ['a change from another origin', { method: 'POST', target: `/api/edit?token=${token}`, headers: { ...host, ...json, Origin: 'http://attacker.example' }, body: edit }, 403],
    ['a change without the token', { method: 'POST', target: '/api/edit', headers: { ...host, ...origin, ...json }, body: edit }, 403],
    ['malformed JSON', { method: 'POST', target: `/api/edit?token=${token}`, headers: { ...host, ...origin, ...json }, body: '{"marks":[[1,2]' }, 400],
    ['an unknown field', { method: 'POST', target: `/api/edit?token=${token}`, headers: { ...host, ...origin, ...json }, body: '{"marks":[],"darken":0,"x":1}' }, 400],
    ['a mark outside the picture', { method: 'POST', target: `/api/edit?token=${token}`, headers: { ...host, ...origin, ...json }, body: '{"marks":[[9999,1]],"darken":0}' }, 400],
    ['an oversized body', { method: 'POST', target: `/api/edit?token=${token}`, headers: { ...host, ...origin, ...json }, body: ' '.repeat(200000) }, 413],
    ['a method that is not served', { method: 'DELETE', target: `/api/edit?token=${token}`, headers: host }, 405],
  ];
  for (const [about, spec, status] of cases) {
    const answer = await request(port, spec);
    assert.equal(answer.status, status, `${about}: ${answer.body}`);
    assert.match(answer.body, /"error":/, `${about} says why`);
  }
  assert.equal(await version(), start, 'no refused request changed the session');

  // The first page load sets the token cookie, HttpOnly and SameSite=Strict.
  const page = await request(port, { target: `/?token=${token}`, headers: host });
  assert.equal(page.status, 200);
  assert.deepEqual(page.headers['set-cookie'], [`redeye_token_${port}=${token}; HttpOnly; SameSite=Strict; Path=/`]);

  // Malformed requests on the wire; the server answers normally after each.
  const post = `POST /api/edit?token=${token} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: http://127.0.0.1:${port}\r\n`;
  for (const [about, bytes] of [
    ['garbage', '\x01\x02\x03 nonsense\r\n\r\n'],
    ['a header line without end', `GET / HTTP/1.1\r\nX: ${'a'.repeat(100000)}`],
    ['a body shorter than announced', `${post}Content-Length: 50\r\n\r\n{}`],
    ['a negative length', `${post}Content-Length: -5\r\n\r\n`],
    ['a huge length', `${post}Content-Length: 99999999999999999999\r\n\r\n`],
  ]) {
    await raw(port, bytes, true);
    assert.equal((await request(port, { target: `/api/state?token=${token}`, headers: host })).status, 200, `after ${about}`);
  }
  assert.equal(await version(), start);
});

test('a cross-site page cannot change the session', async (t) => {
  const work = scratch('cross-site');
  const subject = demoPortrait(path.join(work, 'demo'));
  const server = await startEdit(subject.photo, path.join(work, 'out.png'));
  // Another site on the same machine, as a hostile page the user visits.
  const hostile = http.createServer((incoming, outgoing) => {
    outgoing.setHeader('Content-Type', 'text/html');
    outgoing.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    hostile.close();
    await server.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(server.url);  // the user has the editor open: the cookie is set
  await page.waitForSelector('body[data-ready="true"]');
  const elsewhere = await context.newPage();
  await elsewhere.goto(`http://localhost:${hostile.address().port}/`);
  const edit = JSON.stringify({ marks: [subject.eyes[0]], darken: 0 });
  const outcomes = await elsewhere.evaluate(async ({ base, body }) => {
    const tries = [];
    for (const init of [
      { method: 'POST', mode: 'no-cors', credentials: 'include', body, headers: { 'Content-Type': 'text/plain' } },
      { method: 'POST', credentials: 'include', body, headers: { 'Content-Type': 'application/json' } },
    ]) {
      try {
        const response = await fetch(`${base}/api/edit`, init);
        tries.push(response.type === 'opaque' ? 'opaque' : response.status);
      } catch (error) {
        tries.push('blocked');
      }
    }
    try {
      const response = await fetch(`${base}/api/state`, { credentials: 'include' });
      tries.push(await response.text());
    } catch (error) {
      tries.push('blocked');
    }
    return tries;
  }, { base: server.base, body: edit });
  assert.ok(!String(outcomes[2]).includes('"marks"'), `the other site read nothing: ${outcomes[2]}`);
  const state = await page.evaluate(async () => (await fetch('/api/state')).json());
  assert.deepEqual(state.marks, [], `the session is unchanged after ${JSON.stringify(outcomes.slice(0, 2))}`);
});

test('the command refuses before serving', async () => {
  const work = scratch('refusals');
  const subject = demoPortrait(path.join(work, 'demo'));
  const broken = path.join(work, 'broken.jpg');
  fs.writeFileSync(broken, Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 1, 2, 3]));
  const existing = path.join(work, 'existing.png');
  fs.writeFileSync(existing, 'mine');
  const cases = [
    ['a photo that is not there', [path.join(work, 'missing.png')], /missing\.png/],
    ['a photo that cannot be read', [broken], /broken\.jpg/],
    ['an existing output', [subject.photo, existing], /already exists.*--force/],
    ['the photo as its own output', [subject.photo, subject.photo, '--force'], /photo itself/],
    ['a port out of range', [subject.photo, '--port', '70000'], /--port/],
    ['an unknown option', [subject.photo, '--bogus'], /unknown option/],
  ];
  for (const [about, args, message] of cases) {
    const run = spawnSync(tool, ['edit', ...args, '--no-browser'], { encoding: 'utf8', timeout: 10000 });
    assert.equal(run.status, 2, `${about}: exit ${run.status}`);
    assert.equal(run.stdout, '', `${about}: no address printed`);
    assert.match(run.stderr, message, about);
  }
  assert.equal(fs.readFileSync(existing, 'utf8'), 'mine', 'the existing output is untouched');
  fs.rmSync(work, { recursive: true, force: true });
});
