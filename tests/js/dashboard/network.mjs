// The Network page, reached through its navigation entry: the module's card
// with its tweaks and their evidence grades, a latency test drawn per server,
// and the multiplayer check, whose repair sends exactly the item the player
// confirmed (IPv6 switched off behind Tavrin's back through the sim).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, countRequests, getJson, page, postRecorder, shotDir, slowWork } from './harness.mjs';

const SWITCH = 'HKLM|SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters|DisabledComponents';

await test('network: the module card, a latency test with its plot, and a confirmed multiplayer repair', async () => {
  const posts = postRecorder();
  await posts.start();
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('network')), false, 'the network page is not a shell page');
  await page.getByTestId('nav-network').click();
  const card = page.getByTestId('module-network');
  await card.getByTestId('network-tweak').first().waitFor();
  await card.locator('[data-testid="network-tweak"][data-id="disable_nagle"]').getByTestId('tweak-grade')
    .filter({ hasText: 'E4: documented, unmeasured' }).waitFor();
  await card.getByTestId('network-hosts-switch').waitFor();

  // The latency test: busy while it runs, then per-server figures and the plot.
  await page.getByTestId('latency-run').click();
  const rows = page.getByTestId('latency-row');
  await rows.first().waitFor({ timeout: slowWork });
  assert.equal(await rows.count(), 3);
  await page.getByTestId('latency-plot').waitFor();
  const measured = page.locator('[data-testid="latency-row"] td[data-field="p99_ms"]');
  if (await measured.count()) assert.match(await measured.first().innerText(), /^\d+\.\d\d ms$/);

  // IPv6 turned off outside Tavrin: the check offers the repair; Cancel sends nothing.
  assert.equal(await command(`drift ${SWITCH}|255`), 'DRIFT OK');
  await page.getByTestId('multiplayer-run').click();
  await page.getByTestId('multiplayer-summary').waitFor({ timeout: slowWork });
  const row = page.locator('[data-testid="finding"][data-id="ipv6_components"]');
  await row.getByTestId('finding-status').filter({ hasText: 'Attention' }).waitFor();
  const sent = countRequests('/api/network/multiplayer/repair');
  await row.getByTestId('finding-repair-box').check();
  await page.getByTestId('multiplayer-repair').click();
  const dialog = page.getByTestId('multiplayer-repair-dialog');
  await dialog.getByTestId('multiplayer-repair-items').filter({ hasText: 'takes effect after a restart' }).waitFor();
  assert.equal(await dialog.locator('[data-testid="multiplayer-repair-items"] li').count(), 1);
  await dialog.getByTestId('confirm-no').click();
  assert.equal(sent.seen.length, 0);
  await page.getByTestId('multiplayer-repair').click();
  await dialog.getByTestId('confirm-yes').click();
  await page.getByTestId('multiplayer-repair-answer').waitFor({ timeout: slowWork });
  sent.stop();
  assert.equal(sent.seen.length, 1);
  assert.deepEqual(JSON.parse(sent.seen[0].postData()), { items: ['ipv6_components'] });
  await page.getByTestId('multiplayer-restart').waitFor();
  // The check runs again after the repair and no longer finds the switch off.
  await page.locator('[data-testid="finding"][data-id="ipv6_components"][data-status="ok"]').waitFor({ timeout: slowWork });
  await page.screenshot({ path: join(shotDir, 'network.png'), fullPage: true });

  posts.stop();
  for (const p of posts.posts) assert.equal(p.csrf, posts.token, p.url);
  // Put the repaired switch back the way the network module's Restore does.
  const back = await page.evaluate(async () => (await import('/static/app/api.js')).postJson('/api/module/network/restore'));
  assert.equal(typeof back.message, 'string');
  assert.ok(Array.isArray((await getJson('/api/network/multiplayer/check')).findings));
});
