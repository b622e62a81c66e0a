// The Optimize page: Smart Optimize's preview before anything is sent, a run
// followed to its result on the test server's scripted score, the A/B test's
// busy answer while that run holds the measurement slot and then a run of its
// own, a learning phase paused, resumed and cancelled, and the learned
// profile's import, apply, export and revert. Every POST of the page is held
// against the session's CSRF token at the end.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  command,
  countRequests,
  getJson,
  openPage,
  page,
  postRecorder,
  scriptErrors,
  shotDir,
  slowWork,
} from './harness.mjs';

const optimizePosts = postRecorder();
await optimizePosts.start();

await test('optimize: the Smart Optimize preview shows five groups and six notes before anything is sent', async () => {
  if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
  await openPage('optimize');
  // A page of the dashboard's own navigation only.
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('optimize')), false);
  await page.getByTestId('smart-start').waitFor();
  const starts = countRequests('/api/optimize/smart');
  try {
    await page.getByTestId('smart-start').click();
    const dialog = page.getByTestId('smart-preview');
    await dialog.getByTestId('smart-preview-body').waitFor();
    const preview = await getJson('/api/optimize/smart/preview');
    assert.equal(await dialog.getByRole('heading').textContent(), preview.title);
    assert.equal(await dialog.getByTestId('smart-preview-group').count(), 5);
    assert.equal(await dialog.getByTestId('smart-preview-note').count(), 6);
    assert.deepEqual(await dialog.getByTestId('smart-preview-group').locator('strong').allTextContents(), preview.groups.map((g) => g.label));
    assert.deepEqual(await dialog.getByTestId('smart-preview-note').allTextContents(), preview.notes);
    assert.equal(starts.seen.length, 0);
    await page.screenshot({ path: join(shotDir, 'optimize-preview.png') });
    // Cancel sends nothing.
    await dialog.getByTestId('confirm-no').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(starts.seen.length, 0);
  } finally {
    starts.stop();
  }
});

await test('optimize: a started run shows its progress, an A/B start meanwhile is answered busy, then the result with its not-judged groups', async () => {
  assert.equal(await command('scores hold'), 'OK');
  const starts = countRequests('/api/optimize/smart');
  const abStarts = countRequests('/api/learning/ab-test');
  try {
    await page.getByTestId('smart-start').click();
    const dialog = page.getByTestId('smart-preview');
    await dialog.getByTestId('smart-preview-body').waitFor();
    // A second click while the first is on its way sends nothing more.
    await dialog.getByTestId('confirm-yes').dblclick();
    await dialog.waitFor({ state: 'detached' });
    const progress = page.getByTestId('smart-progress');
    await progress.waitFor();
    assert.equal(await command('scores wait', slowWork), 'OK');
    assert.equal(starts.seen.length, 1);
    await page.getByTestId('smart-stop').waitFor();
    assert.match(await page.getByTestId('smart-progress-stage').textContent(), /\S/);
    await page.screenshot({ path: join(shotDir, 'optimize-running.png'), fullPage: true });

    // The A/B test needs the measurement slot the run holds: the refusal is
    // in plain words beside its control, which stays usable.
    await page.getByTestId('ab-start').click();
    const busy = page.getByTestId('ab-start-refusal');
    await busy.waitFor();
    assert.equal(await busy.getAttribute('data-status'), '409');
    assert.match(await busy.textContent(), /Another measurement is running\. Wait for it to finish, then try again\./);
    assert.doesNotMatch(await busy.textContent(), /benchmark_active/);
    assert.equal(abStarts.seen.length, 1);
    assert.equal(await page.getByTestId('ab-start').isEnabled(), true);
    if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
  } finally {
    assert.equal(await command('scores free'), 'OK');
    starts.stop();
    abStarts.stop();
  }

  const result = page.getByTestId('smart-result');
  await result.waitFor({ timeout: slowWork * 2 });
  const status = await getJson('/api/optimize/smart/status');
  assert.equal(status.running, false);
  // The idle check cannot see the network and input groups: they are listed
  // with the run's reason, and named as measured only in-game.
  const notJudged = page.getByTestId('smart-not-judged-row');
  for (const key of ['network_tweaks', 'input_lag']) {
    const row = notJudged.and(page.locator(`[data-tweak="${key}"]`));
    await row.waitFor();
    assert.match(await row.textContent(), /The idle check cannot measure this group; no settings changed\./);
  }
  assert.match(await page.getByTestId('smart-in-game').textContent(), /^Measured only in-game: /);
  assert.match(await page.getByTestId('smart-restore-point').textContent(), /System Restore point created: Tavrin Smart Optimize/);
  // Every measured group is drawn against the keep threshold.
  const deltas = page.getByTestId('smart-delta');
  assert.equal(await deltas.count(), status.results.filter((r) => typeof r.delta === 'number').length);
  assert.ok((await deltas.count()) >= 1);
  assert.equal(await deltas.first().getByTestId('interval-band').count(), 1);
  if (status.restart_required) await page.getByTestId('smart-restart').waitFor();
  await page.screenshot({ path: join(shotDir, 'optimize-result.png'), fullPage: true });
  assert.deepEqual(scriptErrors(), []);
});

await test('optimize: "Undo these changes…" while a game runs shows the dry run\'s waiting answer and no confirmation; a 409 is shown as it comes', async () => {
  const status = await getJson('/api/optimize/smart/status');
  assert.ok(Array.isArray(status.changes) && status.changes.length >= 1, JSON.stringify(status.changes));
  // The run lets go of the measurement slot a moment after it ends.
  assert.equal(await command('scores idle', slowWork), 'OK');
  const undos = countRequests('/api/optimize/smart/undo');
  const undo = '**/api/optimize/smart/undo';
  try {
    // The simulated PC's games run until the Restore page's cases close them: the undo waits, as restore everything does.
    await page.getByTestId('smart-undo-start').click();
    const answer = page.getByTestId('smart-undo-answer');
    await answer.waitFor();
    assert.equal(await answer.getAttribute('data-state'), 'waiting');
    assert.equal(await answer.textContent(), 'A game is running. Close it, then restore.');
    assert.equal(await page.getByTestId('smart-undo-confirm').count(), 0);
    assert.equal(undos.seen.length, 1);
    assert.deepEqual(JSON.parse(undos.seen[0].postData()), { dry_run: true });

    // The 409 a running Smart Optimize answers, in its own words.
    await page.route(undo, (route) =>
      route.fulfill({
        status: 409,
        contentType: 'application/json',
        body: JSON.stringify({ ok: false, state: 'waiting', dry_run: true, items: [], message: 'Smart Optimize is still running. Wait for it to finish.' }),
      }),
    );
    try {
      await page.getByTestId('smart-undo-start').click();
      const refusal = page.getByTestId('smart-undo-refusal');
      await refusal.filter({ hasText: 'Smart Optimize is still running. Wait for it to finish.' }).waitFor();
      assert.equal(await refusal.getAttribute('data-status'), '409');
      assert.equal(await page.getByTestId('smart-undo-confirm').count(), 0);
      assert.equal(await page.getByTestId('smart-undo-start').isEnabled(), true);
    } finally {
      await page.unroute(undo);
    }
  } finally {
    undos.stop();
  }
  if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
  assert.deepEqual(scriptErrors(), []);
});

await test('optimize: an A/B run shows each group with its class and its paired change against the A/A half-width', async () => {
  // The run before lets go of the measurement slot a moment after it ends.
  assert.equal(await command('scores idle', slowWork), 'OK');
  // Held at its first reading until its progress is shown.
  assert.equal(await command('scores hold'), 'OK');
  try {
    await page.getByTestId('ab-start').click();
    await page.getByTestId('ab-progress').waitFor();
    assert.equal(await command('scores wait', slowWork), 'OK');
    await page.getByTestId('ab-card').screenshot({ path: join(shotDir, 'optimize-abtest-running.png') });
  } finally {
    assert.equal(await command('scores free'), 'OK');
  }
  const state = page.getByTestId('ab-state');
  await page.locator('[data-testid="ab-card"][data-running="false"]').waitFor({ timeout: slowWork * 3 });
  await state.waitFor();
  const s = await getJson('/api/learning/ab-test/status');
  assert.equal(s.running, false);
  assert.ok(s.aa && typeof s.aa.half_width === 'number', JSON.stringify(s.aa));
  const rows = page.getByTestId('ab-result');
  assert.equal(await rows.count(), s.results.length);
  assert.ok(s.results.length >= 1);
  // A group whose change could not be measured (graphics on a PC where its
  // apply is refused) has no interval to show.
  const measured = s.results.find((r) => r.verdict !== 'settled' && typeof r.delta_pct === 'number');
  if (measured) {
    const row = rows.and(page.locator(`[data-tweak="${measured.tweak}"]`));
    assert.equal(await row.getByTestId('ab-class').textContent(), measured.classification.replace(/_/g, ' '));
    assert.equal(await row.getByTestId('interval-band').count(), 1);
    assert.match(await row.getByTestId('ab-interval').getAttribute('aria-label'), /A\/A half-width/);
  }
  assert.match(await page.getByTestId('ab-aa').textContent(), /± \d+\.\d\d (score|fps)/);
  await page.getByTestId('ab-card').scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(shotDir, 'optimize-abtest.png'), fullPage: true });
  assert.deepEqual(scriptErrors(), []);
});

await test('optimize: Stop ends a run at the next safe point and the result says so', async () => {
  // The run before kept a change that needs a restart (GPU scheduling), and a
  // new run waits for it.
  if ((await getJson('/api/optimize/smart/status')).restart_required) assert.equal(await command('pc restart'), 'OK');
  const before = await getJson('/api/optimize/smart/status');
  assert.equal(before.restart_required, false);
  await page.getByTestId('smart-card').scrollIntoViewIfNeeded();
  assert.equal(await command('scores idle', slowWork), 'OK');
  assert.equal(await command('scores hold'), 'OK');
  const stops = countRequests('/api/optimize/smart/stop');
  try {
    await page.getByTestId('smart-start').click();
    await page.getByTestId('smart-preview').getByTestId('smart-preview-body').waitFor();
    await page.getByTestId('smart-preview').getByTestId('confirm-yes').click();
    await page.getByTestId('smart-progress').waitFor();
    assert.equal(await command('scores wait', slowWork), 'OK');
    await page.getByTestId('smart-stop').click();
    await page.getByTestId('smart-stop-answer').filter({ hasText: 'Stopping after the current operation is safely restored.' }).waitFor();
    assert.equal(stops.seen.length, 1);
  } finally {
    assert.equal(await command('scores free'), 'OK');
    stops.stop();
  }
  await page.locator('[data-testid="smart-card"][data-running="false"]').waitFor({ timeout: slowWork * 2 });
  const s = await getJson('/api/optimize/smart/status');
  assert.equal(s.cancelled, true);
  assert.equal((await page.getByTestId('smart-message').textContent()).trim(), s.message);
  assert.match(s.message, /^Optimize stopped at your request\./);
  await page.getByTestId('smart-state').filter({ hasText: 'stopped' }).waitFor();
  assert.deepEqual(scriptErrors(), []);
});

await test('optimize: a learning-phase start shows its progress against the budget; Pause, Resume, and Cancel ends it', async () => {
  await page.getByTestId('phase-card').scrollIntoViewIfNeeded();
  // A budget outside 30 to 300 s is not sent.
  const budget = page.getByTestId('phase-budget');
  await budget.fill('20');
  await page.getByTestId('phase-budget-error').waitFor();
  assert.equal(await page.getByTestId('phase-start').isDisabled(), true);
  await budget.fill('45');
  assert.equal(await command('scores idle', slowWork), 'OK');
  assert.equal(await command('scores hold'), 'OK');
  const starts = countRequests('/api/learn/start');
  const controls = countRequests('/api/learn/control');
  try {
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/learn/start'));
    // A second click while the first is on its way sends nothing more.
    await page.getByTestId('phase-start').dblclick();
    assert.deepEqual(JSON.parse((await sent).postData()), { budget_s: 45 });
    await page.getByTestId('phase-progress').waitFor();
    assert.equal(await command('scores wait', slowWork), 'OK');
    assert.equal(starts.seen.length, 1);
    await page.waitForFunction(() => / of a 45 s budget$/.test(document.querySelector('[data-testid="phase-count"]')?.textContent || ''));
    assert.match(await page.getByTestId('phase-stage').textContent(), /\S/);
    await page.screenshot({ path: join(shotDir, 'optimize-phase-running.png'), fullPage: true });

    await page.getByTestId('phase-pause').click();
    await page.locator('[data-testid="phase-progress"][data-paused="true"]').waitFor();
    await page.getByTestId('phase-resume').click();
    await page.locator('[data-testid="phase-progress"][data-paused="false"]').waitFor();
    await page.getByTestId('phase-cancel').click();
    await page.locator('[data-testid="phase-cancel"]:disabled').waitFor();
    assert.deepEqual(controls.seen.map((r) => JSON.parse(r.postData()).action), ['pause', 'resume', 'cancel']);
  } finally {
    assert.equal(await command('scores free'), 'OK');
    starts.stop();
    controls.stop();
  }
  await page.locator('[data-testid="phase-card"][data-running="false"]').waitFor({ timeout: slowWork * 2 });
  const s = await getJson('/api/learn/status');
  assert.equal(s.running, false);
  assert.equal(s.phase, 'cancelled');
  await page.getByTestId('phase-state').filter({ hasText: 'Cancelled' }).waitFor();
  assert.equal((await page.getByTestId('phase-message').textContent()).trim(), s.message);
  await page.screenshot({ path: join(shotDir, 'optimize-phase-cancelled.png'), fullPage: true });
  assert.deepEqual(scriptErrors(), []);
});

await test('optimize: an import of {} shows "Import refused: Unsupported profile schema"; a profile imported, applied and reverted', async () => {
  const card = page.getByTestId('profile-card');
  await card.scrollIntoViewIfNeeded();
  const file = page.getByTestId('profile-import-file');
  await file.setInputFiles({ name: 'empty.json', mimeType: 'application/json', buffer: Buffer.from('{}') });
  // The refused document is answered 400 with its sentence, shown as the refusal.
  const refusal = page.getByTestId('profile-import-answer-refusal');
  await refusal.and(page.locator('[data-status="400"]')).waitFor();
  assert.equal((await refusal.locator('div').first().textContent()).trim(), 'Import refused: Unsupported profile schema (400)');
  const answer = page.getByTestId('profile-import-answer');

  // Nothing saved yet: the export says so instead of downloading.
  await page.getByTestId('profile-export').click();
  const exported = page.getByTestId('profile-export-answer');
  await exported.waitFor();
  assert.equal((await exported.textContent()).trim(), (await getJson('/api/learn/profile/export')).reason);

  const profile = {
    schema_version: 1,
    kept: [{ tweak: 'cpu_timer_priority', metric: 'responsiveness', delta_pct: 3.4 }],
    deferred: ['gpu_tweaks'],
    baseline: { responsiveness: 61.2 },
    final: { responsiveness: 64.1 },
    confidence: { level: 'medium' },
  };
  await file.setInputFiles({ name: 'profile.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(profile)) });
  await answer.and(page.locator('[data-ok="true"]')).waitFor();
  assert.match(await answer.textContent(), /^Profile imported\./);
  await page.locator('[data-testid="profile-saved"][data-saved="true"]').waitFor();
  await page.getByTestId('profile-kept').and(page.locator('[data-tweak="cpu_timer_priority"]')).waitFor();
  assert.match(await page.getByTestId('profile-explain').textContent(), /61\.2 -> 64\.1/);

  // Export downloads the stored profile.
  const download = page.waitForEvent('download');
  await page.getByTestId('profile-export').click();
  assert.equal((await download).suggestedFilename(), 'tavrin_profile.json');

  // Apply answers with its record; the page shows the record's own message.
  const applyAnswer = page.waitForResponse((r) => r.url().endsWith('/api/learn/profile/apply'));
  await page.getByTestId('profile-apply').click();
  const record = await (await applyAnswer).json();
  const applied = page.getByTestId('profile-apply-answer');
  await applied.waitFor({ timeout: slowWork });
  assert.equal((await applied.locator('div').first().textContent()).trim(), record.message);
  assert.equal(await applied.getAttribute('data-ok'), String(record.ok === true));
  await page.screenshot({ path: join(shotDir, 'optimize-profile.png'), fullPage: true });

  // Revert asks first; Cancel sends nothing.
  const reverts = countRequests('/api/learn/revert');
  try {
    await page.getByTestId('profile-revert').click();
    await page.getByTestId('profile-revert-dialog').getByTestId('confirm-no').click();
    await page.getByTestId('profile-revert-dialog').waitFor({ state: 'detached' });
    assert.equal(reverts.seen.length, 0);
    await page.getByTestId('profile-revert').click();
    const revertAnswer = page.waitForResponse((r) => r.url().endsWith('/api/learn/revert'));
    await page.getByTestId('profile-revert-dialog').getByTestId('confirm-yes').click();
    const revertRecord = await (await revertAnswer).json();
    const reverted = page.getByTestId('profile-revert-answer');
    await reverted.waitFor({ timeout: slowWork });
    assert.equal(reverts.seen.length, 1);
    assert.equal((await reverted.locator('div').first().textContent()).trim(), revertRecord.message);
  } finally {
    reverts.stop();
  }
  assert.deepEqual(scriptErrors(), []);
});

await test('optimize: a learning phase run to its end lists its tweaks and saves a profile whose pass the history plots', async () => {
  await page.getByTestId('phase-card').scrollIntoViewIfNeeded();
  await page.getByTestId('phase-budget').fill('30');
  assert.equal(await command('scores idle', slowWork), 'OK');
  assert.equal(await command('scores hold'), 'OK');
  try {
    await page.getByTestId('phase-start').click();
    await page.getByTestId('phase-progress').waitFor();
    assert.equal(await command('scores wait', slowWork), 'OK');
  } finally {
    assert.equal(await command('scores free'), 'OK');
  }
  await page.locator('[data-testid="phase-card"][data-running="false"]').waitFor({ timeout: slowWork * 3 });
  const s = await getJson('/api/learn/status');
  assert.equal(s.running, false);
  assert.equal((await page.getByTestId('phase-message').textContent()).trim(), s.message);
  for (const [list, id] of [['kept', 'phase-kept'], ['reverted', 'phase-reverted']]) {
    assert.equal(await page.getByTestId(`${id}-row`).count(), s[list].length, list);
  }
  const deferred = s.deferred_results.length ? s.deferred_results : s.deferred;
  assert.equal(await page.getByTestId('phase-deferred-row').count(), deferred.length);
  await page.getByTestId('phase-card').screenshot({ path: join(shotDir, 'optimize-phase-done.png') });
  if (s.phase === 'done') {
    // The saved pass is a point of the history plot, before and after.
    await page.getByTestId('profile-reload').click();
    const runs = (await getJson('/api/learn/history')).runs;
    await page.locator(`[data-testid="profile-history"] .plot[data-points="${runs.length}"]`).waitFor();
    assert.ok(runs.length >= 1);
    await page.getByTestId('profile-card').screenshot({ path: join(shotDir, 'optimize-profile-history.png') });
  }
  assert.deepEqual(scriptErrors(), []);
});

await test('every POST of the Optimize page carried X-Tavrin-CSRF', async () => {
  optimizePosts.stop();
  for (const path of ['/api/optimize/smart', '/api/optimize/smart/stop', '/api/learning/ab-test', '/api/learn/start', '/api/learn/control', '/api/learn/profile/import', '/api/learn/profile/apply', '/api/learn/revert']) {
    assert.ok(optimizePosts.posts.some((p) => p.url.endsWith(path)), path);
  }
  for (const p of optimizePosts.posts) assert.equal(p.csrf, optimizePosts.token, p.url);
});
