// The Restore page, after the other pages: restore everything waits while a
// game runs, so the player closes the simulated PC's two running games first,
// as the page asks, and the page then previews and restores.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, openPage, page, shotDir, slowWork, untilNoGameRuns } from './harness.mjs';

// The games the simulated PC starts with (platform/sim/profiles/processes.json).
const RUNNING_GAMES = [8120, 8344];

await test('restore: while a game runs the preview waits and says so; once the games are closed it previews', async () => {
  await openPage('restore');
  await page.getByTestId('restore-preview').click();
  const waiting = page.getByTestId('restore-preview-result').getByTestId('restore-waiting');
  await waiting.waitFor({ timeout: slowWork * 2 });
  assert.equal(await waiting.textContent(), 'A game is running. Close it, then restore.');
  assert.equal(await page.getByTestId('restore-preview-rows').count(), 0);
  assert.equal(await page.getByTestId('restore-start').isDisabled(), true);
  for (const pid of RUNNING_GAMES) assert.equal(await command(`end ${pid}`), 'OK');
  await untilNoGameRuns();
  await page.getByTestId('restore-preview').click();
  await page.getByTestId('restore-preview-result').getByTestId('restore-message').waitFor({ timeout: slowWork * 2 });
  assert.equal(await page.getByTestId('restore-waiting').count(), 0);
});

await test('restore: the preview lists every recorded setting under its heading; Cancel sends nothing; the run reports each row', async () => {
  const post = (path, body) => page.evaluate(async ([p, b]) => (await import('/static/app/api.js')).postJson(p, b), [path, body]);
  const os = await post('/api/module/os/apply', ['disable_telemetry', 'enable_game_mode', 'mmcss_no_lazy', 'disable_cortana']);
  assert.equal(os.ok, true, os.message);
  const cpu = await post('/api/module/cpu/apply', {});
  assert.match(cpu.message, /\[OK\]/);
  await page.getByTestId('nav-settings').click();
  await page.getByTestId('settings-restore-link').click();
  await page.getByTestId('page-restore').waitFor();
  await page.getByTestId('restore-section').first().waitFor({ timeout: slowWork });
  // The recorded sections read as the restore's headings, never the owners' own words.
  const status = await page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/recovery/status'));
  const sections = await page.getByTestId('restore-section').allTextContents();
  assert.deepEqual(sections.map((t) => t.split(':')[0]), status.sections.map((s) => s.label));
  assert.ok(sections.some((t) => t.startsWith('Windows: ')), sections.join(' | '));
  assert.ok(sections.some((t) => t.startsWith('CPU: ')), sections.join(' | '));
  assert.ok(!sections.some((t) => /^(os|cpu): /.test(t)), sections.join(' | '));

  let runs = 0;
  const count = (r) => r.url().endsWith('/api/recovery/restore-everything') && runs++;
  page.on('request', count);
  try {
    await page.getByTestId('restore-preview').click();
    const rows = page.getByTestId('restore-preview-rows');
    await rows.waitFor({ timeout: slowWork * 2 });
    const expected = await post('/api/recovery/restore-everything/preview', { include_autostart: false });
    const headings = await rows.getByTestId('restore-heading').allTextContents();
    assert.ok(headings.includes('Windows'), headings.join(', '));
    assert.ok(headings.includes('CPU'), headings.join(', '));
    const labels = await rows.getByTestId('restore-label').allTextContents();
    assert.deepEqual(labels, expected.items.map((i) => i.label));
    assert.ok(expected.items.some((i) => i.owner === 'os') && expected.items.some((i) => i.owner === 'cpu'));
    await page.screenshot({ path: join(shotDir, 'restore-preview.png'), fullPage: true });

    await page.getByTestId('restore-start').click();
    await page.getByTestId('restore-confirm').waitFor();
    await page.getByTestId('confirm-no').click();
    await page.getByTestId('restore-confirm').waitFor({ state: 'detached' });
    assert.equal(runs, 0);

    await page.getByTestId('restore-start').click();
    await page.getByTestId('confirm-yes').click();
    const result = page.getByTestId('restore-result');
    await result.waitFor({ timeout: 120000 });
    assert.equal(runs, 1);
    const message = await page.getByTestId('restore-message').textContent();
    assert.match(message, /Restored \d+ settings?\./);
    assert.equal(await result.getByTestId('restore-row').count(), expected.items.length);
    await page.getByTestId('restore-restart').waitFor();
    await page.screenshot({ path: join(shotDir, 'restore-result.png'), fullPage: true });
  } finally {
    page.off('request', count);
  }
});

await test('restore: a waiting answer is a notice; a 400 or 503 is a refusal and shows no result', async () => {
  await page.getByTestId('page-restore').waitFor();
  // Another optimization holds OPTIMIZE_LOCK: the preview answers `waiting` with its sentence.
  assert.equal(await command('optimize hold'), 'OK');
  try {
    await page.getByTestId('restore-preview').click();
    const waiting = page.getByTestId('restore-preview-result').getByTestId('restore-waiting');
    await waiting.waitFor({ timeout: slowWork * 2 });
    assert.equal(await waiting.textContent(), 'Another optimization or restore is running. Try again when it finishes.');
    assert.equal(await waiting.getAttribute('role'), 'status');
    assert.equal(await page.getByTestId('restore-preview-rows').count(), 0);
    assert.equal(await page.getByTestId('restore-refusal').count(), 0);
    // Nothing was previewed, so there is nothing to confirm yet.
    assert.equal(await page.getByTestId('restore-start').isDisabled(), true);
  } finally {
    assert.equal(await command('optimize free'), 'OK');
  }
  await page.getByTestId('restore-preview').click();
  await page.getByTestId('restore-preview-result').getByTestId('restore-message').waitFor({ timeout: slowWork * 2 });

  // The route's own 400: the body the page sends is turned into one the route refuses.
  const run = '**/api/recovery/restore-everything';
  await page.route(run, (route) => route.continue({ postData: JSON.stringify({ confirm: 'yes' }) }));
  try {
    await page.getByTestId('restore-start').click();
    await page.getByTestId('confirm-yes').click();
    const refusal = page.getByTestId('restore-refusal');
    await refusal.waitFor({ timeout: slowWork * 2 });
    assert.equal(await refusal.textContent(), 'Tavrin did not understand that request. Nothing was changed.');
    assert.equal(await refusal.getAttribute('role'), 'alert');
    assert.equal(await page.getByTestId('restore-result').count(), 0);
  } finally {
    await page.unroute(run);
  }
  // A 503 as the request admission answers it while Tavrin closes.
  await page.route(run, (route) =>
    route.fulfill({
      status: 503,
      contentType: 'application/json',
      body: JSON.stringify({ ok: false, error: 'shutting_down', message: 'Tavrin is finishing current work before quitting.' }),
    }),
  );
  try {
    await page.getByTestId('restore-start').click();
    await page.getByTestId('confirm-yes').click();
    await page.getByTestId('restore-refusal').filter({ hasText: 'Tavrin is finishing current work before quitting.' }).waitFor();
    assert.equal(await page.getByTestId('restore-result').count(), 0);
    await page.screenshot({ path: join(shotDir, 'restore-refused.png'), fullPage: true });
  } finally {
    await page.unroute(run);
  }
  // The next answer that comes through clears the refusal.
  await page.getByTestId('restore-preview').click();
  await page.getByTestId('restore-preview-result').getByTestId('restore-message').waitFor({ timeout: slowWork * 2 });
  assert.equal(await page.getByTestId('restore-refusal').count(), 0);
});
