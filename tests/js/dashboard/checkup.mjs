// The checkup page, opened by the shell's router: the health ring with its
// score, the seven readiness factors drawn against their bands, and a factor
// that could not be measured shown with its reason, never as a score.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, countRequests, getJson, page, shotDir, slowWork, untilNoGameRuns } from './harness.mjs';

await test('checkup: navigate("checkup") opens the page with the health score, seven factors, the ones not measured with their reasons and the switched-off advanced checks', async () => {
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('checkup')), true);
  const health = page.getByTestId('checkup-health');
  await health.waitFor();
  const report = await getJson('/api/system/health');
  assert.equal(await health.getAttribute('data-score'), report.score === null ? '' : String(report.score));
  await health.getByTestId('health-grade').filter({ hasText: report.grade }).waitFor();
  const readiness = page.getByTestId('checkup-readiness');
  await readiness.waitFor();
  assert.equal(await readiness.getAttribute('data-count'), '7');
  assert.equal(await page.getByTestId('readiness-column').count(), 7);
  const doc = await getJson('/api/readiness');
  const missing = doc.factors.filter((f) => !f.measured);
  assert.ok(missing.length >= 1, 'the simulated PC has a factor it cannot measure at idle');
  for (const f of missing) {
    const row = page.locator(`[data-testid="readiness-factor"][data-key="${f.key}"]`);
    assert.equal(await row.getAttribute('data-measured'), 'false');
    assert.equal((await row.getByTestId('factor-not-measured').textContent()).trim(), `Not measured: ${f.reason}`);
    assert.equal(await row.getByTestId('factor-band').textContent(), 'Not measured');
  }
  // The not-read state figures say so rather than show a value.
  for (const line of report.metrics.not_read || []) await health.getByTestId('health-not-read').filter({ hasText: line }).waitFor();
  await page.getByTestId('readiness-measure-run').waitFor();
  // The advanced diagnostics list their checks and say they are switched off.
  const elevated = page.getByTestId('checkup-elevated');
  assert.equal(await elevated.locator('[data-testid="elevated-checks"] li').count(), 8);
  await elevated.getByTestId('elevated-start').click();
  await elevated.getByTestId('elevated-answer')
    .filter({ hasText: 'Advanced (administrator) diagnostics are temporarily unavailable while we harden this feature. Standard diagnostics are fully active.' }).waitFor();
  await page.screenshot({ path: join(shotDir, 'checkup.png'), fullPage: true });
});

await test('checkup: the recommendations with their instructions, and the Power Saver fix applied and undone, each after its confirmation', async () => {
  // The fix waits until game mode has looked for games and found none (the
  // restore page's case closed the sim's games).
  if (!(await getJson('/api/gamemode/status')).watching)
    await page.evaluate(async () => (await import('/static/app/api.js')).postJson('/api/gamemode/start', {}));
  await untilNoGameRuns();
  assert.equal(await command('plan saver'), 'OK');
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('checkup')), true);
  const recs = page.getByTestId('checkup-recommendations');
  await recs.waitFor({ timeout: slowWork });
  await recs.getByTestId('recs-instructions-only').waitFor();
  const doc = await getJson('/api/remediation/recommendations');
  for (const u of doc.unavailable_checks) await recs.locator(`[data-testid="recs-unavailable-row"][data-id="${u.check_id}"]`).filter({ hasText: u.reason }).waitFor();
  const card = recs.locator('[data-testid="recommendation"][data-id="power_plan.power_saver_active"]');
  await card.getByTestId('rec-fix').waitFor();
  const sent = countRequests('/api/remediation/fix/power_plan.power_saver_active');
  await card.getByTestId('fix-apply').click();
  const dialog = page.getByTestId('fix-confirm');
  await dialog.filter({ hasText: 'Active power plan: Power Saver → Balanced' }).waitFor();
  await dialog.getByTestId('confirm-no').click();
  assert.equal(sent.seen.length, 0);
  // Game mode's first look for games may still be under way: the fix refuses
  // until it has ended, and a fresh checkup offers it again.
  const done = 'Balanced is now active. No performance improvement has been measured.';
  for (let attempt = 0; ; attempt++) {
    await card.getByTestId('fix-apply').click();
    await dialog.getByTestId('confirm-yes').click();
    const answer = card.getByTestId('fix-answer');
    await answer.waitFor({ timeout: slowWork });
    if ((await answer.textContent()).trim() === done) break;
    assert.ok(attempt < 20, await answer.textContent());
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('checkup')), true);
    await card.getByTestId('fix-apply').waitFor({ timeout: slowWork });
  }
  assert.deepEqual(Object.keys(JSON.parse(sent.seen.at(-1).postData())).sort(), ['confirmed', 'fix_id']);
  sent.stop();
  const undone = countRequests('/api/remediation/fix/power_plan.power_saver_active/undo');
  await card.getByTestId('fix-undo').click();
  await page.getByTestId('fix-undo-confirm').getByTestId('confirm-yes').click();
  await card.locator('[data-testid="fix-undo-answer"][data-state="undone"]').waitFor({ timeout: slowWork });
  undone.stop();
  assert.equal(undone.seen.length, 1);
  await page.screenshot({ path: join(shotDir, 'checkup-fix.png'), fullPage: true });
  assert.equal(await command('plan balanced'), 'OK');
});
