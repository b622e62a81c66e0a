// The guided frame-cap test through the whole program on the dashboard test
// server, on the machine whose capturable game is GPU-bound: a start answers
// at once, the status walks the fourteen captures through its phases and
// ends with a measured win, the driver's Max Frame Rate is back as it was
// with no record left, and the frame cap's gate then passes for the tested
// cap. Plain HTTP with the dashboard's session, no browser.
// Usage: TAVRIN_TEST_MACHINE=gpu-bound-game node frame_cap_test_whole_program_test.mjs <dashboard_test_server> <resource folder>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { endIfRunning, failIfStuck, sleep, timeLimit } from './support.mjs';

const [serverPath, resourceDir] = process.argv.slice(2);
if (!existsSync(join(resourceDir, 'templates', 'index.html'))) {
  console.log('the dashboard templates are not in the resource folder; skipping');
  process.exit(77);
}
const server = spawn(serverPath, [resourceDir], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, TAVRIN_TEST_MACHINE: 'gpu-bound-game' },
});
const lines = createInterface({ input: server.stdout });
const waiting = [];
lines.on('line', (l) => waiting.length && waiting.shift()(l));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const within = timeLimit(30000);
const command = (text) => {
  const answer = nextLine();
  server.stdin.write(`${text}\n`);
  return within(answer, text);
};

try {
  const first = await within(nextLine(), 'server start', 60000);
  const m = /^Dashboard: (http:\/\/127\.0\.0\.1:\d+)\/\?launch=(\S+)$/.exec(first);
  assert.ok(m, `unexpected first line: ${first}`);
  const [, base, capability] = m;
  const page = await fetch(`${base}/?launch=${capability}`);
  assert.equal(page.status, 200);
  const csrf = /"csrf_token": "([^"]+)"/.exec(await page.text())[1];
  const cookie = page.headers.get('set-cookie').split(';')[0];
  const headers = { Cookie: cookie, Origin: base, 'X-Tavrin-CSRF': csrf, 'Content-Type': 'application/json' };
  const getJson = async (path) => (await fetch(`${base}${path}`, { headers })).json();
  const post = (path, body) => fetch(`${base}${path}`, { method: 'POST', headers, body: JSON.stringify(body) });

  await test('a guided frame-cap test on a GPU-bound game opens the gate for its cap only', async () => {
    const before = await getJson('/api/gpu/frame-cap/status');
    assert.equal(before.cap_enabled, false);
    assert.equal(before.ab_gate.passed, false);
    assert.equal(await command('watch SkylineRally.exe'), 'OK');
    let status = null;
    for (let i = 0; i < 200; i++) {
      status = await getJson('/api/gpu/frame-cap/test/status');
      if (status.running_game) break;
      await sleep(100);
    }
    assert.equal(status.running_game, 'SkylineRally.exe');
    assert.deepEqual(status.preflight, { ok: true });
    assert.equal(status.minutes, 6);

    const started = await post('/api/gpu/frame-cap/test/start', { fps: 141 });
    assert.equal(started.status, 200);
    assert.deepEqual(await started.json(), { ok: true });
    const phases = new Set();
    let lastStep = 0;
    // Fourteen captures on the fast clock after a 15 s lead-in and a 3 s
    // settle each: about a minute and a half; only a fault waits ten out.
    for (let i = 0; i < 6000; i++) {
      status = await getJson('/api/gpu/frame-cap/test/status');
      if (status.phase) phases.add(status.phase);
      assert.ok(status.step >= lastStep, 'the step never goes back');
      lastStep = status.step;
      if (status.state === 'finished') break;
      assert.equal(status.interrupted, false);
      assert.equal('preflight' in status, false);
      await sleep(100);
    }
    assert.equal(status.state, 'finished', JSON.stringify(status));
    assert.equal(status.step, 14);
    for (const p of ['Getting ready: go back to your game', 'Measuring with the cap on', 'Measuring with the cap off'])
      assert.ok(phases.has(p), `phase never shown: ${p}`);
    assert.equal(status.result.passed, true, JSON.stringify(status.result));
    assert.match(status.result.message, /^Measured on this PC: with a 141 FPS cap, /);

    const after = await getJson('/api/gpu/frame-cap/status');
    assert.equal(after.cap_enabled, false);
    assert.equal(after.raw_value, before.raw_value);
    assert.equal(after.is_predefined, before.is_predefined);
    assert.equal(after.snapshot_present, false);
    assert.equal(after.ab_gate.passed, true, JSON.stringify(after.ab_gate));
    assert.equal(after.ab_gate.detail.cap_fps, 141);
    // The slot is free again: a benchmark is no longer refused as busy.
    assert.equal((await getJson('/api/gpu/frame-cap/test/status')).interrupted, false);
    const again = await post('/api/gpu/frame-cap/test/cancel', {});
    assert.deepEqual(await again.json(), { ok: false, reason: 'No frame-cap test is running.' });
  });
} finally {
  server.stdin.end();
  await Promise.race([new Promise((r) => server.once('exit', r)), sleep(20000)]);
  endIfRunning(server);
  failIfStuck();
}
