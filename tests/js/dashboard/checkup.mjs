// The checkup page, opened by the shell's router: the health ring with its
// score, the seven readiness factors drawn against their bands, and a factor
// that could not be measured shown with its reason, never as a score.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { getJson, page, shotDir } from './harness.mjs';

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
