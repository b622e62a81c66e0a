// The one-time Windows setup's card on the Settings page, before the Restore
// page's run (restore everything switches the setup off): it names its four
// changes, Memory Integrity first and in words, and follows the
// `restart_setup` push without a reload.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { countRequests, page, shotDir } from './harness.mjs';

const post = (path, body) => page.evaluate(async ([p, b]) => (await import('/static/app/api.js')).postJson(p, b), [path, body]);
const navigate = (name) => page.evaluate((n) => window.TavrinRouter.navigate(n), name);

await test('restart setup: the Settings card names Memory Integrity first and follows a restart_setup push without a reload', async () => {
  assert.equal(await navigate('settings'), true);
  const card = page.getByTestId('restart-setup');
  await card.getByTestId('restart-setup-item').first().waitFor();
  assert.equal(await card.getByTestId('restart-setup-item').first().locator('strong').textContent(), 'Memory Integrity off');
  assert.match(await card.textContent(), /Memory Integrity is a Windows security protection/);
  assert.match(await page.getByTestId('automation-startup_defaults').textContent(), /Memory Integrity .*restart/);
  // Another caller switches it off: only the push can tell the card, and the page is not loaded again.
  // The card first shows a marked phase, so the push's own status is seen replacing it.
  await page.evaluate(async () => {
    window.notReloaded = true;
    const { restartSetup } = await import('/static/app/live.js');
    restartSetup.set({ ...restartSetup.get(), phase: 'marked-before-push' });
  });
  await card.getByTestId('restart-setup-phase').filter({ hasText: 'marked-before-push' }).waitFor();
  const reads = countRequests('/api/setup/restart/status');
  assert.equal((await post('/api/setup/restart/enabled', { enabled: false })).ok, true);
  await page.locator('[data-testid="restart-setup-enabled"]:not(:checked)').waitFor();
  await card.getByTestId('restart-setup-phase').filter({ hasNotText: 'marked-before-push' }).waitFor();
  reads.stop();
  assert.equal(reads.seen.length, 0);
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.screenshot({ path: join(shotDir, 'settings-restart-setup.png'), fullPage: true });
});
