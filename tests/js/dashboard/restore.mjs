// The Restore page, after the other pages: restore everything waits while a
// game runs, so the player closes the simulated PC's two running games first,
// as the page asks, and the page then previews and restores. A setting
// changed behind Tavrin's back after its change waits for the player's
// choice at the top of the page. Last, once no game runs, Smart Optimize
// runs again and its result is undone from the Optimize page.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, countRequests, getJson, openPage, page, postRecorder, shotDir, slowWork, untilNoGameRuns } from './harness.mjs';

// The games the simulated PC starts with (platform/sim/profiles/processes.json).
const RUNNING_GAMES = [8120, 8344];
const PRIORITY = 'HKLM|SYSTEM\\CurrentControlSet\\Control\\PriorityControl|Win32PrioritySeparation';
const post = (path, body) => page.evaluate(async ([p, b]) => (await import('/static/app/api.js')).postJson(p, b), [path, body]);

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

await test('restore: a setting changed since waits for a choice; Keep asks in the server\'s words, a stale token is refused and the list read again, then Keep drops the row', async () => {
  const posts = postRecorder();
  await posts.start();
  // The preview the case before asked last has finished (it holds every module's change lock).
  await page.locator('[data-testid="restore-preview"]:enabled').waitFor();
  const cpu = await post('/api/module/cpu/apply', {});
  assert.match(cpu.message, /\[OK\]/);
  assert.equal(await command(`set ${PRIORITY}|26`), 'SET OK');
  // The list is read as the page opens.
  await openPage('settings');
  await openPage('restore');
  const card = page.getByTestId('restore-choices');
  await page.locator('[data-testid="restore-choices"][data-state="ready"]').waitFor({ timeout: slowWork });
  const listing = await getJson('/api/recovery/restore-choices');
  const item = listing.items.find((i) => i.owner === 'cpu');
  assert.ok(item && item.state === 'changed_since' && item.choices, JSON.stringify(listing));
  assert.equal(await card.getByTestId('restore-choices-message').textContent(), listing.message);
  assert.match(listing.message, /^\d+ settings? changed after Tavrin changed (it|them)\. Choose for each one\.$/);
  const row = () => card.locator(`[data-testid="restore-choice-row"][data-id="${item.id}"]`);
  await row().getByTestId('choice-keep').waitFor();
  assert.equal(await row().getByTestId('choice-put-back').count(), item.choices.put_back ? 1 : 0);
  assert.equal(await row().getByTestId('restore-now').textContent(), `Now: ${item.now}`);
  // A preview's row of the same setting offers the same two choices.
  await page.getByTestId('restore-preview').click();
  const previewRow = page.getByTestId('restore-preview-rows').locator(`[data-testid="restore-row"][data-id="${item.id}"]`);
  await previewRow.getByTestId('choice-keep').waitFor({ timeout: slowWork * 2 });
  await card.screenshot({ path: join(shotDir, 'restore-choices.png') });

  const keeps = countRequests('/api/recovery/restore-choice/keep-current');
  const putBacks = countRequests('/api/recovery/restore-choice/put-back-original');
  try {
    // Put back's dialog holds its own sentence; Cancel sends nothing.
    if (item.choices.put_back) {
      await row().getByTestId('choice-put-back').click();
      const pb = page.getByTestId('choice-put-back-dialog');
      assert.equal(await pb.getByRole('heading').textContent(), item.choices.put_back_title);
      assert.equal(await pb.getByTestId('choice-confirm-text').textContent(), item.choices.put_back_confirm);
      await pb.getByTestId('confirm-no').click();
      await pb.waitFor({ state: 'detached' });
    }
    await row().getByTestId('choice-keep').click();
    const dialog = page.getByTestId('choice-keep-dialog');
    assert.equal(await dialog.getByRole('heading').textContent(), item.choices.keep_title);
    assert.equal(await dialog.getByTestId('choice-confirm-text').textContent(), item.choices.keep_confirm);
    assert.equal(keeps.seen.length, 0);
    // The setting changes again while the dialog is open: the token the page holds is stale.
    assert.equal(await command(`set ${PRIORITY}|24`), 'SET OK');
    await dialog.getByTestId('confirm-yes').click();
    const refused = card.locator('[data-testid="choice-answer"][data-ok="false"]');
    await refused.waitFor();
    assert.equal(await refused.getAttribute('data-status'), '409');
    assert.match(await refused.textContent(), /This setting changed since you looked, so nothing was changed\. Check it again\./);
    assert.deepEqual(JSON.parse(keeps.seen[0].postData()), { target: item.choices.target, current: item.choices.current, confirm: true });
    // Read again: the row shows what the setting is now, with a fresh token.
    const again = (await getJson('/api/recovery/restore-choices')).items.find((i) => i.id === item.id);
    assert.notEqual(again.choices.current, item.choices.current);
    await row().getByTestId('restore-now').filter({ hasText: `Now: ${again.now}` }).waitFor();
    await card.screenshot({ path: join(shotDir, 'restore-choice-refused.png') });

    // Keep, confirmed once (a second click sends nothing more): the row leaves the list.
    await row().getByTestId('choice-keep').click();
    await page.getByTestId('choice-keep-dialog').getByTestId('confirm-yes').dblclick();
    await card.locator('[data-testid="choice-answer"][data-ok="true"]').waitFor();
    await row().waitFor({ state: 'detached' });
    assert.equal(keeps.seen.length, 2);
    assert.equal(putBacks.seen.length, 0);
    assert.deepEqual(JSON.parse(keeps.seen[1].postData()), { target: again.choices.target, current: again.choices.current, confirm: true });
    assert.ok(!(await getJson('/api/recovery/restore-choices')).items.some((i) => i.id === item.id));
  } finally {
    keeps.stop();
    putBacks.stop();
    posts.stop();
  }
  for (const p of posts.posts) assert.equal(p.csrf, posts.token, p.url);
  if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
});

await test('optimize undo: once no game runs, "Undo these changes…" lists the dry run\'s rows before its confirmation; confirmed, it shows its rows', async () => {
  // A run of its own once restore everything put the settings back: the Optimize page's
  // last run was stopped and kept nothing, and a group still applied is no treatment sample.
  if ((await getJson('/api/optimize/smart/status')).restart_required) assert.equal(await command('pc restart'), 'OK');
  assert.equal(await command('scores idle', slowWork), 'OK');
  await openPage('optimize');
  await page.getByTestId('smart-start').click();
  await page.getByTestId('smart-preview').getByTestId('smart-preview-body').waitFor();
  await page.getByTestId('smart-preview').getByTestId('confirm-yes').click();
  await page.getByTestId('smart-progress').waitFor();
  await page.locator('[data-testid="smart-card"][data-running="false"]').waitFor({ timeout: slowWork * 2 });
  const status = await getJson('/api/optimize/smart/status');
  assert.ok(status.changes.length >= 1, JSON.stringify(status));
  assert.equal(await command('scores idle', slowWork), 'OK');
  const undos = countRequests('/api/optimize/smart/undo');
  try {
    await page.getByTestId('smart-undo-start').click();
    const dialog = page.getByTestId('smart-undo-confirm');
    await dialog.getByTestId('smart-undo-preview-message').waitFor();
    assert.equal(undos.seen.length, 1);
    assert.deepEqual(JSON.parse(undos.seen[0].postData()), { dry_run: true });
    const rowsShown = await dialog.getByTestId('smart-undo-row').evaluateAll((els) => els.map((e) => e.dataset.state));
    const dry = await post('/api/optimize/smart/undo', { dry_run: true });
    assert.equal(dry.dry_run, true);
    assert.ok(dry.items.length >= 1);
    assert.deepEqual(rowsShown, dry.items.map((i) => i.state));
    assert.equal(await dialog.getByTestId('smart-undo-preview-message').textContent(), dry.message);
    await page.screenshot({ path: join(shotDir, 'optimize-undo-preview.png') });
    await dialog.getByTestId('confirm-no').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(undos.seen.length, 2);

    // Confirmed: the undo itself sends {} and shows its rows and message.
    await page.getByTestId('smart-undo-start').click();
    await page.getByTestId('smart-undo-confirm').getByTestId('confirm-yes').click();
    const result = page.getByTestId('smart-undo-result');
    await result.waitFor({ timeout: slowWork * 2 });
    assert.deepEqual(JSON.parse(undos.seen.at(-1).postData()), {});
    const kept = (await getJson('/api/optimize/smart/status')).undo;
    assert.equal(kept.dry_run, false);
    assert.equal(await result.getByTestId('smart-undo-message').textContent(), kept.message);
    assert.equal(await result.getByTestId('smart-undo-row').count(), kept.items.length);
    await page.getByTestId('smart-card').screenshot({ path: join(shotDir, 'optimize-undo-result.png') });
  } finally {
    undos.stop();
  }
});
