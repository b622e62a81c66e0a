// The shell: the one-use capability, the session, the live channel and its
// pushes, the CSRF header and its refusal, the router global, the theme.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  browser,
  command,
  context,
  launchUrl,
  page,
  problems,
  serverState,
  shotDir,
  slowWork,
  waitState,
} from './harness.mjs';

await test('the capability opens the dashboard and leaves the address bar', async () => {
  const res = await page.goto(launchUrl);
  assert.equal(res.status(), 200);
  assert.equal(await page.title(), 'Tavrin');
  const csp = res.headers()['content-security-policy'];
  const nonce = /'nonce-([A-Za-z0-9_-]{24})'/.exec(csp);
  assert.ok(nonce, csp);
  // Every script of the page carries this response's nonce.
  const scripts = await page.$$eval('script', (s) => s.map((x) => x.nonce));
  assert.ok(scripts.length >= 3);
  for (const n of scripts) assert.equal(n, nonce[1]);
  await page.getByTestId('connection').and(page.locator('[data-status="live"]')).waitFor();
  await page.locator('[data-testid="health"][data-state="ok"]').waitFor();
  await page.getByTestId('stat-cpu').locator('.stat-number').waitFor();
  // The monitor's very first CPU reading has no load yet: the plot holds a
  // gap there whose reason the legend shows, never "0 %".
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="load-plot"]')?.dataset.points) >= 2);
  const plot = page.getByTestId('load-plot');
  const firstCpu = plot.locator('.u-legend .u-series').nth(1).locator('.u-value');
  let shown = '';
  // Hover the oldest point until the legend follows the pointer.
  for (let i = 0; i < 100 && !/two readings/.test(shown); i++) {
    await plot.scrollIntoViewIfNeeded();
    const over = await plot.locator('.u-over').boundingBox();
    await page.mouse.move(over.x + 1 + (i % 2), over.y + over.height / 2);
    await new Promise((r) => setTimeout(r, 100));
    shown = await firstCpu.textContent();
  }
  assert.match(shown, /two readings/);
  assert.doesNotMatch(await firstCpu.textContent(), /^\s*0(\.0)? ?%/);
  await page.mouse.move(0, 0);
  assert.ok(!page.url().includes('launch='), page.url());
  assert.deepEqual(problems, []);
  await page.screenshot({ path: join(shotDir, 'dashboard.png'), fullPage: true });
});

await test('a reload keeps the session; the spent capability is refused everywhere', async () => {
  const again = await page.reload();
  assert.equal(again.status(), 200);
  await page.getByTestId('connection').and(page.locator('[data-status="live"]')).waitFor();
  const other = await browser.newContext();
  try {
    const res = await (await other.newPage()).goto(launchUrl);
    assert.equal(res.status(), 404);
  } finally {
    await other.close();
  }
  // Even in the browser that holds the dashboard session.
  const probe = await context.newPage();
  assert.equal((await probe.goto(launchUrl)).status(), 404);
  await probe.close();
});

await test('pushes change the page: stats, the game and the measuring flag', async () => {
  await waitState((s) => s.ui_clients === 1 && s.ui_active, 'one dashboard attached');
  assert.equal(await command('game Cyber Quest'), 'OK');
  await page.getByTestId('game-line').filter({ hasText: 'Playing Cyber Quest.' }).waitFor({ timeout: slowWork });
  assert.equal(await command('measuring on'), 'OK');
  await page.getByTestId('measuring-badge').waitFor();
  assert.equal(await command('measuring off'), 'OK');
  await page.getByTestId('measuring-badge').waitFor({ state: 'detached' });
});

await test('without the game mode engine the game line says where game detection comes from', async () => {
  assert.equal(await command('engine absent'), 'OK');
  const line = page.locator('[data-testid="game-line"][data-state="no-engine"]');
  await line.waitFor({ timeout: slowWork });
  assert.match(await line.textContent(), /^Game detection comes with game mode/);
  assert.doesNotMatch(await line.textContent(), /did not answer/);
  await page.screenshot({ path: join(shotDir, 'dashboard-no-game-engine.png') });
  assert.equal(await command('engine present'), 'OK');
  await page.locator('[data-testid="game-line"][data-state="true"]').waitFor({ timeout: slowWork });
});

await test('stats pushes from the monitor change the numbers on the home page', async () => {
  const cpu = page.getByTestId('stat-cpu').locator('.stat-number');
  await cpu.waitFor();
  const before = await cpu.textContent();
  // The simulated PC's load moves with its clock; the next tick shows it.
  await page.waitForFunction(
    (b) => document.querySelector('[data-testid="stat-cpu"] .stat-number')?.textContent !== b,
    before,
    { timeout: slowWork },
  );
  assert.equal(await page.getByTestId('core').count(), 16);
  for (const id of ['stat-ram', 'stat-disk', 'stat-uptime', 'stat-processes', 'stat-gpu']) {
    await page.getByTestId(id).locator('.stat-number').waitFor();
  }
  // Memory is counted in binary units, and labelled so.
  assert.match(await page.getByTestId('stat-ram').textContent(), /GiB.*of \d+\.\d GiB/);
  assert.doesNotMatch(await page.getByTestId('stat-ram').textContent(), /\bGB\b/);
  // No sensor helper is installed on the simulated PC: the tile says why,
  // with no number (before the first reading, that none was read yet).
  const temp = page.getByTestId('stat-temp');
  assert.equal(await temp.locator('.stat-number').count(), 0);
  assert.match(await temp.textContent(), /sensor helper is not installed|has not been read yet/i);
  await page.screenshot({ path: join(shotDir, 'dashboard-live.png'), fullPage: true });
});

await test('a push connection without the session token is refused and not counted', async () => {
  const refused = await page.evaluate(async () => {
    const { io } = await import('socket.io-client');
    const s = io({ auth: { csrf: 'not-the-token' }, reconnection: false, forceNew: true });
    const r = await new Promise((resolve) => {
      s.on('connect', () => resolve('connected'));
      s.on('connect_error', () => resolve('refused'));
    });
    s.close();
    return r;
  });
  assert.equal(refused, 'refused');
  const s = await serverState();
  assert.equal(s.ui_clients, 1);
});

// Before any measurement run holds the optimization lock, which the switch
// takes without waiting.
await test('every new restart-setup status reaches the dashboard as its push', async () => {
  const pushed = await page.evaluate(async () => {
    const { io } = await import('socket.io-client');
    const api = await import('/static/app/api.js');
    const csrf = JSON.parse(document.querySelector('#tavrin-boot').textContent).csrf_token;
    const s = io({ auth: { csrf }, reconnection: false, forceNew: true });
    await new Promise((resolve, reject) => {
      s.on('connect', resolve);
      s.on('connect_error', reject);
    });
    const seen = new Promise((resolve) => s.on('restart_setup', (st) => st.enabled === false && resolve(st)));
    const answer = await api.postJson('/api/setup/restart/enabled', { enabled: false });
    const status = await seen;
    s.close();
    return { answer, status };
  });
  assert.equal(pushed.answer.enabled, false);
  assert.equal(pushed.status.enabled, false);
  assert.ok(['disabled', 'failed', 'pending_restart'].includes(pushed.status.phase), pushed.status.phase);
  assert.ok(Array.isArray(pushed.status.items));
});

await test('a POST carries X-Tavrin-CSRF; without it the page shows the refusal', async () => {
  const token = await page.$eval('#tavrin-boot', (el) => JSON.parse(el.textContent).csrf_token);
  assert.equal(token.length, 43);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/test/echo'));
  const answer = await page.evaluate(async () => {
    const api = await import('/static/app/api.js');
    return api.postJson('/api/test/echo', { x: 1 });
  });
  assert.equal((await sent).headers()['x-tavrin-csrf'], token);
  assert.deepEqual(answer, { ok: true, echo: { x: 1 } });

  await page.route('**/api/test/echo', (route) => {
    const headers = { ...route.request().headers() };
    delete headers['x-tavrin-csrf'];
    route.continue({ headers });
  });
  const status = await page.evaluate(async () => {
    const api = await import('/static/app/api.js');
    try {
      await api.postJson('/api/test/echo', { x: 2 });
      return 'accepted';
    } catch (e) {
      return e.status;
    }
  });
  await page.unroute('**/api/test/echo');
  assert.equal(status, 403);
  await page.getByTestId('error-banner').filter({ hasText: 'security token' }).waitFor();
  await page.screenshot({ path: join(shotDir, 'dashboard-refused-post.png') });
  await page.getByTestId('error-banner').getByRole('button').click();
});

await test('TavrinRouter.navigate changes page and refuses unknown pages', async () => {
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('settings')), true);
  await page.getByTestId('page-settings').waitFor();
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('nowhere')), false);
  await page.screenshot({ path: join(shotDir, 'settings.png') });
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
  await page.getByTestId('page-dashboard').waitFor();
});

await test('settings: a theme choice is saved by Tavrin; a refused one is undone and explained', async () => {
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('settings')), true);
  await page.getByTestId('page-settings').waitFor();
  await page.getByTestId('theme-night').and(page.locator('[aria-checked="true"]')).waitFor();
  await page.getByTestId('theme-day').click();
  await page.getByTestId('settings-note').filter({ hasText: 'Saved.' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'day');
  const stored = await page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/ui/preferences'));
  assert.equal(stored.preferences.theme, 'day');
  await page.getByTestId('journey-done').click();
  await page.getByTestId('journey-text').filter({ hasText: 'finished' }).waitFor();

  // The server refuses a POST without the CSRF header: the theme goes back.
  await page.route('**/api/ui/preferences', (route) => {
    const headers = { ...route.request().headers() };
    delete headers['x-tavrin-csrf'];
    route.continue({ headers });
  });
  await page.getByTestId('theme-night').click();
  await page.getByTestId('settings-note').filter({ hasText: 'Not changed' }).waitFor();
  await page.unroute('**/api/ui/preferences');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'day');
  await page.screenshot({ path: join(shotDir, 'settings-refused.png') });
  await page.getByTestId('error-banner').getByRole('button').click();
  await page.getByTestId('theme-night').click();
  await page.getByTestId('settings-note').filter({ hasText: 'Saved.' }).waitFor();
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
});
