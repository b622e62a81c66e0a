// The update banner: with a newer version announced by the remote
// configuration, the home and settings pages name it and, on this run from
// source, say why it cannot install and offer no Install button.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, countRequests, getJson, page, shotDir } from './harness.mjs';

const navigate = (name) => page.evaluate((n) => window.TavrinRouter.navigate(n), name);

await test('update banner: a newer version is named, and a copy run from source says why it cannot install', async () => {
  assert.equal(await command('latest 1.5.0'), 'OK');
  const status = await getJson('/api/update/status');
  assert.equal(status.latest, '1.5.0');
  assert.equal(status.can_install, false);
  const posts = countRequests('/api/update/start');
  for (const [name, testid] of [['settings', 'settings-update-banner'], ['dashboard', 'update-banner']]) {
    assert.equal(await navigate(name), true);
    const banner = page.getByTestId(testid);
    await banner.getByTestId('update-latest').filter({ hasText: 'Tavrin 1.5.0 is available' }).waitFor();
    await banner.locator(`[data-testid="update-blocked"][data-reason="${status.install_block_reason}"]`).waitFor();
    assert.equal(await banner.getByTestId('update-install').count(), 0);
  }
  await page.screenshot({ path: join(shotDir, 'update-banner.png') });
  posts.stop();
  assert.equal(posts.seen.length, 0);
});
