// The Sentinel page, opened by the shell's router: outside Sentinel mode it
// says why it does not watch and Retry shows the server's refusal; in the
// mode a setting changed behind Tavrin's back (through the sim) arrives as an
// alert that Acknowledge lowers the count of; Refresh baseline sends nothing
// until it is confirmed. The mode goes back to active at the end.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, countRequests, getJson, page, postRecorder, shotDir } from './harness.mjs';

const PRIORITY = 'HKLM|SYSTEM\\CurrentControlSet\\Control\\PriorityControl|Win32PrioritySeparation';
const post = (path, body) => page.evaluate(async ([p, b]) => (await import('/static/app/api.js')).postJson(p, b), [path, body]);
const navigate = (name) => page.evaluate((n) => window.TavrinRouter.navigate(n), name);

await test('sentinel: the page opens from the router, follows the mode, lists an alert, acknowledges it and confirms a refresh', async () => {
  const posts = postRecorder();
  await posts.start();
  assert.equal(await navigate('sentinel'), true);
  const card = page.getByTestId('sentinel-status');
  await card.waitFor();
  // Outside Sentinel mode: why it does not watch, the way to the mode, and Retry's refusal as the server words it.
  await card.getByTestId('sentinel-mode-link').waitFor();
  await card.getByTestId('sentinel-retry').click();
  await card.getByTestId('sentinel-retry-error').filter({ hasText: 'Select Sentinel mode before retrying monitoring.' }).waitFor();

  assert.equal((await post('/api/mode', { mode: 'sentinel' })).mode, 'sentinel');
  assert.equal(await command(`drift ${PRIORITY}|40`), 'DRIFT OK');
  // The page reads again when it is opened again.
  assert.equal(await navigate('dashboard'), true);
  assert.equal(await navigate('sentinel'), true);
  await page.getByTestId('sentinel-watching').filter({ hasText: 'Watching your settings' }).waitFor();
  const alert = page.getByTestId('sentinel-alert').filter({ hasText: 'Win32PrioritySeparation' }).first();
  await alert.waitFor();
  const unacked = page.getByTestId('sentinel-unacked');
  const before = Number(await unacked.getAttribute('data-count'));
  assert.ok(before >= 1);
  await alert.getByTestId('alert-ack').click();
  await page.locator(`[data-testid="sentinel-unacked"][data-count="${before - 1}"]`).waitFor();
  assert.equal((await getJson('/api/sentinel/alerts')).unacked, before - 1);

  // Refresh baseline: nothing is sent until the dialog is confirmed.
  const sent = countRequests('/api/sentinel/rebaseline');
  await page.getByTestId('sentinel-rebaseline').click();
  const dialog = page.getByTestId('sentinel-rebaseline-dialog');
  await dialog.filter({ hasText: 'becomes the new reference' }).waitFor();
  await dialog.getByTestId('confirm-no').click();
  assert.equal(sent.seen.length, 0);
  await page.getByTestId('sentinel-rebaseline').click();
  await dialog.getByTestId('confirm-yes').click();
  await page.getByTestId('sentinel-rebaseline-answer').waitFor();
  sent.stop();
  assert.equal(sent.seen.length, 1);
  await page.getByTestId('sentinel-baseline-row').first().waitFor({ state: 'attached' });
  await page.getByTestId('autorestore').waitFor();
  await page.screenshot({ path: join(shotDir, 'sentinel.png'), fullPage: true });

  posts.stop();
  assert.ok(posts.posts.length >= 3);
  for (const p of posts.posts) assert.equal(p.csrf, posts.token, p.url);
  assert.equal((await post('/api/mode', { mode: 'active' })).mode, 'active');
});
