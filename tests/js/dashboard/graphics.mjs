// The Graphics page: the driver's own settings, the frame cap with the
// server's refusal beside its field, the guided test's plan and preflight,
// its lead-in and Cancel and a whole run on the fast clock to its verdict and
// pair plots, the driver check with its download button, the display path
// and the upscaling advice, read from the routes on the simulated PC; the
// Games page's cards with their frame-generation advice.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, getJson, openPage, page, postRecorder, shotDir, slowWork } from './harness.mjs';

await test('graphics: the frame cap refuses 29 beside its field, the driver check opens its download address, every card reads', async () => {
  const posts = postRecorder();
  await posts.start();
  await openPage('graphics');
  const cap = page.getByTestId('framecap');
  const field = cap.getByTestId('framecap-fps');
  const status = await getJson('/api/gpu/frame-cap/status');
  await page.waitForFunction((v) => document.querySelector('[data-testid="framecap-fps"]')?.value === v, String(status.suggestion.suggested_fps));
  await field.fill('29');
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/gpu/frame-cap/apply'));
  await cap.getByTestId('framecap-apply').click();
  const response = await answered;
  assert.deepEqual(JSON.parse(response.request().postData()), { fps: 29 });
  const body = await response.json();
  assert.equal(body.ok, false);
  const shown = cap.locator('[data-testid="framecap-answer"], [data-testid="framecap-answer-error"]');
  await shown.first().waitFor();
  assert.match(await shown.first().textContent(), new RegExp((body.message || body.reason).slice(0, 40).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal((await getJson('/api/gpu/frame-cap/status')).cap_enabled, false);

  // The guided test says what it needs before it can start.
  const fct = await getJson('/api/gpu/frame-cap/test/status');
  assert.equal(await page.getByTestId('fct-plan').textContent(), `${fct.captures} captures of ${fct.capture_seconds} s, about ${fct.minutes} minutes.`);
  assert.equal(await page.getByTestId('fct-preflight').textContent(), fct.preflight.message);
  assert.equal(await page.getByTestId('fct-start').isDisabled(), true);

  // With a game running it starts; the lead-in phase comes first with its progress, and Cancel there ends it.
  assert.equal(await command('watch SkylineRally.exe'), 'OK');
  const card = page.getByTestId('fct');
  for (let i = 0; i < 200 && (await getJson('/api/gpu/frame-cap/test/status')).running_game === null; i++) await new Promise((r) => setTimeout(r, 100));
  await page.getByTestId('nav-dashboard').click();
  await openPage('graphics');
  await card.locator('[data-testid="fct-start"]:not([disabled])').waitFor();
  await card.getByTestId('fct-start').click();
  await card.getByTestId('fct-phase').filter({ hasText: 'Getting ready: go back to your game' }).waitFor();
  await card.getByTestId('fct-bar').waitFor();
  assert.match(await card.getByTestId('fct-step').textContent(), /^Step \d+ of 14$/);
  await card.getByTestId('fct-cancel').click();
  const stopped = card.getByTestId('fct-message');
  await stopped.waitFor();
  const after = await getJson('/api/gpu/frame-cap/test/status');
  assert.equal(await stopped.textContent(), after.result.message);
  assert.match(after.result.message, /^You stopped the test\. The cap stays off and nothing was saved\./);
  assert.equal((await getJson('/api/gpu/frame-cap/status')).cap_enabled, false);
  // Run through on the fast clock: the phases follow, then the verdict with the paired deltas against the noise band.
  await card.getByTestId('fct-start').click();
  await card.getByTestId('fct-phase').filter({ hasText: 'Measuring with the cap' }).first().waitFor({ timeout: slowWork * 2 });
  await card.locator('[data-testid="fct-result"]').waitFor({ timeout: slowWork * 3 });
  const done = await getJson('/api/gpu/frame-cap/test/status');
  assert.equal(done.state, 'finished', JSON.stringify(done));
  assert.equal(await card.getByTestId('fct-message').textContent(), done.result.message);
  if (done.result.metrics && done.result.metrics[done.result.win_metric]) await card.getByTestId('fct-latency-plot').waitFor();
  await card.screenshot({ path: join(shotDir, 'graphics-frame-cap-test.png') });

  const driver = await getJson('/api/gpu/driver-check');
  const drv = page.getByTestId('gpu-driver');
  await drv.locator('[data-testid="gpu-driver-state"][data-state="update_available"]').waitFor();
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/gpu/driver-update'));
  await drv.getByTestId('gpu-driver-download').click();
  assert.deepEqual(JSON.parse((await sent).postData()), { url: driver.download_url });
  await drv.locator('[data-testid="gpu-driver-opened"], [data-testid="gpu-driver-answer-error"]').first().waitFor();

  await page.getByTestId('gpu-display-path-message').waitFor();
  await page.getByTestId('upscaling-honesty').or(page.getByTestId('upscaling-catalog')).first().waitFor();
  await page.getByTestId('gpu-nvidia-state').or(page.getByTestId('gpu-nvidia-reason')).first().waitFor();
  await page.screenshot({ path: join(shotDir, 'graphics.png'), fullPage: true });
  // Each library card carries its frame-generation advice; the words about it come once above the cards.
  const advice = await getJson('/api/games/framegen-advice');
  await openPage('games');
  await page.getByTestId('games-framegen-about').waitFor();
  assert.match(await page.getByTestId('games-framegen-about').textContent(), new RegExp(advice.honesty.slice(0, 30).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  const first = advice.games.find((a) => a.game);
  if (first) await page.getByTestId('game-card').filter({ hasText: first.game }).getByTestId('game-framegen').first().waitFor();
  posts.stop();
  assert.ok(posts.posts.length >= 2);
  for (const p of posts.posts) assert.equal(p.csrf, posts.token, p.url);
});
