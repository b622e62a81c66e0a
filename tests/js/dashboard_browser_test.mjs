// The dashboard in headless Chromium against the real server on a sim root:
// the page opens with its one-use capability (and only once), the live channel
// connects with the CSRF value and pushes change the page, POSTs carry the
// CSRF header and a refusal is shown, the router global navigates, the
// monitor plots follow the pushes, the module, cleaning and settings pages
// drive the program's own routes on the sim, and "mini=1" renders the small
// page. One Chromium start for every case;
// screenshots of each page go into the given folder.
// Usage: node dashboard_browser_test.mjs <dashboard_test_server> <resource folder> <screenshot folder>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { failIfStuck, requireOrSkip, timeLimit } from './support.mjs';

const CHROMIUM = '/usr/bin/chromium';
const { chromium } = requireOrSkip('playwright-core');
if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is missing (scripts/install-deps.sh installs Debian's chromium); skipping`);
  process.exit(77);
}
const [serverPath, resourceDir, shotDir] = process.argv.slice(2);
if (!existsSync(join(resourceDir, 'static', 'vendor', 'preact.module.js'))) {
  console.log('the dashboard libraries are not in the resource folder (npm ci in web/, then build); skipping');
  process.exit(77);
}
mkdirSync(shotDir, { recursive: true });

const server = spawn(serverPath, [resourceDir], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: server.stdout });
const waiting = [];
lines.on('line', (l) => waiting.length && waiting.shift()(l));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
// What the server does for a page (an apply through the stand-in tools, a
// restore, a scan) runs in the sanitizer build beside the other suites: the
// waits on it allow for a loaded host, and only a fault ever waits them out.
const slowWork = 90000;
const within = timeLimit(30000);
async function command(text) {
  const answer = nextLine();
  server.stdin.write(`${text}\n`);
  return within(answer, text);
}
async function serverState() {
  const l = await command('state');
  return JSON.parse(l.replace(/^STATE /, ''));
}
async function waitState(pred, what) {
  for (let i = 0; i < 100; i++) {
    if (pred(await serverState())) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`server state never reached: ${what}`);
}

const first = await within(nextLine(), 'server start', 60000);
const m = /^Dashboard: (http:\/\/127\.0\.0\.1:\d+)\/\?launch=(\S+)$/.exec(first);
assert.ok(m, `unexpected first line: ${first}`);
const [, base, capability] = m;
const launchUrl = `${base}/?launch=${capability}`;

// Playwright gives every launch a fresh, temporary user-data folder.
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

// Everything the page complains about: script errors and CSP refusals. The
// live channel's own transport requests are left out: on a loaded machine a
// long-poll can outlive its session and be answered 400 while the client
// reconnects, which the page handles by design.
function watchConsole(page) {
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location().url || '';
    if (/Failed to load resource.*40[34]/.test(msg.text())) return;
    if (/Failed to load resource/.test(msg.text()) && url.includes('/socket.io/')) return;
    problems.push(url ? `${msg.text()} (${url})` : msg.text());
  });
  return problems;
}

const context = await browser.newContext({ viewport: { width: 1240, height: 800 } });
context.setDefaultTimeout(slowWork);
const page = await context.newPage();
const problems = watchConsole(page);

try {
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
    await page.getByTestId('game-line').filter({ hasText: 'Playing Cyber Quest.' }).waitFor({ timeout: 15000 });
    assert.equal(await command('measuring on'), 'OK');
    await page.getByTestId('measuring-badge').waitFor();
    assert.equal(await command('measuring off'), 'OK');
    await page.getByTestId('measuring-badge').waitFor({ state: 'detached' });
  });

  await test('without the game mode engine the game line says where game detection comes from', async () => {
    assert.equal(await command('engine absent'), 'OK');
    const line = page.locator('[data-testid="game-line"][data-state="no-engine"]');
    await line.waitFor({ timeout: 15000 });
    assert.match(await line.textContent(), /^Game detection comes with game mode/);
    assert.doesNotMatch(await line.textContent(), /did not answer/);
    await page.screenshot({ path: join(shotDir, 'dashboard-no-game-engine.png') });
    assert.equal(await command('engine present'), 'OK');
    await page.locator('[data-testid="game-line"][data-state="true"]').waitFor({ timeout: 15000 });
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

  // The tweak scan, hardware and storage pages, reached from the navigation.
  const openPage = async (name) => {
    await page.getByTestId(`nav-${name}`).click();
    await page.getByTestId(`page-${name}`).waitFor();
  };
  const getJson = (path) => page.evaluate(async (p) => (await import('/static/app/api.js')).getJson(p), path);

  await test('tweak scan: the diagnosis and every scanned setting, grouped by category', async () => {
    await openPage('scan');
    // A page of the dashboard's own navigation, not one the desktop shell may ask for.
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('scan')), false);
    await page.getByTestId('diagnosis-headline').waitFor({ timeout: slowWork });
    await page.getByTestId('tweak-row').first().waitFor({ timeout: slowWork });
    assert.equal(await page.getByTestId('tweak-row').count(), 27);
    // Rows sit under their category's group, each with its state chip.
    const scan = await getJson('/api/diagnose/tweaks');
    for (const row of scan.settings) {
      const r = page.locator(`[data-testid="tweak-group"][data-cat="${row.cat}"] [data-testid="tweak-row"][data-id="${row.id}"]`);
      assert.equal(await r.getAttribute('data-state'), row.state, row.id);
    }
    assert.equal(await page.getByTestId('tweak-group').count(), Object.keys(scan.categories).length);
    const sensitive = scan.settings.filter((r) => r.sensitive).length;
    assert.equal(await page.locator('[data-testid="tweak-row"] [data-testid="sensitive"]').count(), sensitive);
    assert.match(await page.getByTestId('scan-counts').textContent(), new RegExp(`^\\s*${scan.counts.total} settings read`));
    assert.equal(await page.getByTestId('scan-confidence').textContent(), scan.confidence);
    await page.screenshot({ path: join(shotDir, 'tweak-scan.png'), fullPage: true });
  });

  await test('hardware: every advisor card, the VBS card, sensors and drives', async () => {
    await openPage('hardware');
    // The VBS card samples for about a second: it shows that it is loading.
    await page.getByTestId('vbs-loading').waitFor();
    await page.getByTestId('advisor').waitFor({ timeout: slowWork * 2 });
    const advice = await getJson('/api/hardware/advise');
    assert.ok(advice.cards.length > 0);
    assert.equal(await page.getByTestId('advice-card').count(), advice.cards.length);
    for (const c of advice.cards) {
      const card = page.locator(`[data-testid="advice-card"][data-id="${c.id}"]`);
      assert.equal(await card.getAttribute('data-status'), c.status, c.id);
      // A card with no measured value shows the reason, never a number of ours.
      if (!c.measured) assert.ok((await card.getByTestId('advice-measured').textContent()).includes(c.measured_reason), c.id);
    }
    assert.equal(await page.getByTestId('advice-next').textContent(), advice.summary.next.text);
    assert.equal(await page.getByTestId('advice-honesty').textContent(), advice.honesty);
    await page.getByTestId('vbs-card').waitFor({ timeout: slowWork });
    await page.getByTestId('sensor-cpu').waitFor();
    // No sensor helper on the simulated PC: the temperature says why.
    assert.match(await page.getByTestId('sensor-cpu-temp').textContent(), /helper is not installed/);
    // One unit per quantity: the modules and the memory in use in GiB, video memory in MiB.
    const sensors = page.getByTestId('sensor-ram');
    assert.match(await sensors.textContent(), /GiB of [\d.]+ GiB in use/);
    for (const stick of await sensors.getByTestId('ram-stick').all()) assert.match(await stick.textContent(), /\d+ GiB /);
    assert.doesNotMatch(await sensors.textContent(), /\bGB\b/);
    assert.match(await page.getByTestId('sensor-gpu').textContent(), /\d+ of \d+ MiB in use|Video memory—/);
    const drives = await getJson('/api/sensors/drives');
    assert.equal(await page.getByTestId('drive-row').count(), drives.length);
    // No script error on the way (a loaded machine may drop a request; that is not the page's fault).
    assert.deepEqual(problems.filter((p) => p.startsWith('pageerror')), []);
    await page.screenshot({ path: join(shotDir, 'hardware.png'), fullPage: true });
  });

  await test('hardware: measuring memory bandwidth shows the fingerprint and the memory cards', async () => {
    await openPage('hardware');
    const button = page.getByTestId('bandwidth-measure');
    await button.click();
    // Busy while it measures: a second click sends nothing.
    assert.equal(await button.isDisabled(), true);
    await page.getByTestId('bandwidth-result').waitFor({ timeout: slowWork * 2 });
    assert.equal(await button.isDisabled(), false);
    const last = await getJson('/api/hardware/bandwidth');
    assert.equal(last.ran, false);
    assert.match(await page.getByTestId('bandwidth-copy').textContent(), /[\d.]+ GB\/s/);
    assert.equal(await page.getByTestId('bandwidth-band-note').textContent(), last.fingerprint.note);
    assert.ok((await page.getByTestId('bandwidth-result').getByTestId('advice-card').count()) > 0);
    assert.deepEqual(problems.filter((p) => p.startsWith('pageerror')), []);
  });

  await test('the monitor plots gain points from pushes and pause while Tavrin measures', async () => {
    await page.getByTestId('nav-dashboard').click();
    await page.getByTestId('page-dashboard').waitFor();
    const points = async (id) => Number(await page.getByTestId(id).getAttribute('data-points'));
    const n = await points('load-plot');
    await page.waitForFunction(
      (k) => Number(document.querySelector('[data-testid="load-plot"]').dataset.points) > k,
      n,
      { timeout: slowWork },
    );
    assert.ok((await points('io-plot')) > 0);
    assert.ok((await points('clock-plot')) > 0);
    // Rates come from two readings: after the second one the tiles carry a figure or a reason, never nothing.
    for (const id of ['stat-disk-io', 'stat-net', 'stat-freq']) assert.notEqual((await page.getByTestId(id).textContent()).trim(), '');
    assert.equal(await command('measuring on'), 'OK');
    await page.locator('[data-testid="load-plot"][data-paused="true"]').waitFor();
    await page.getByTestId('plot-paused').first().waitFor();
    assert.equal(await command('measuring off'), 'OK');
    await page.locator('[data-testid="load-plot"][data-paused="false"]').waitFor({ timeout: slowWork });
    await page.screenshot({ path: join(shotDir, 'monitor.png'), fullPage: true });
  });

  // Counts the requests the page sends to one path.
  function countRequests(suffix) {
    const seen = [];
    const on = (r) => r.url().endsWith(suffix) && seen.push(r);
    page.on('request', on);
    return { seen, stop: () => page.off('request', on) };
  }

  await test('modules: an OS card applies two tweaks once, shows [OK] chips, restores, and the registry is back', async () => {
    const VALUES = [
      'registry HKLM|SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection|AllowTelemetry',
      'registry HKCU|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\GameDVR|AppCaptureEnabled',
      'registry HKLM|SOFTWARE\\Policies\\Microsoft\\Windows\\GameDVR|AllowGameDVR',
    ];
    const read = async () => {
      const out = [];
      for (const v of VALUES) out.push(await command(v));
      return out;
    };
    const before = await read();
    assert.ok(before.every((l) => l.startsWith('REGISTRY ')), before.join('; '));
    await page.getByTestId('nav-modules').click();
    await page.getByTestId('page-modules').waitFor();
    // The dashboard's own pages are reached by their navigation, never by the shell's navigate.
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('modules')), false);
    assert.ok(page.url().endsWith('#/modules'), page.url());
    const card = page.getByTestId('module-os');
    await card.getByTestId('os-tweak').first().waitFor();
    // Every card of /api/modules is there, in its order.
    const listed = Object.keys(await page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/modules')));
    const cards = await page.locator('[data-testid^="module-"]').evaluateAll((els) =>
      els.filter((e) => e.classList.contains('module')).map((e) => e.dataset.testid.replace(/^module-/, '')));
    assert.deepEqual(cards, listed);
    // The default selection, then exactly two tweaks.
    assert.equal(await card.getByTestId('tweak-bcdedit_tweaks').isChecked(), false);
    assert.equal(await card.getByTestId('tweak-disable_telemetry').isChecked(), true);
    for (const box of await card.locator('input[type="checkbox"]').all()) if (await box.isChecked()) await box.uncheck();
    await card.getByTestId('tweak-disable_telemetry').check();
    await card.getByTestId('tweak-disable_xbox_services').check();
    await card.getByTestId('active-os').waitFor();

    const applies = countRequests('/api/module/os/apply');
    // Two clicks in one go: one request.
    await card.getByTestId('apply-os').evaluate((b) => {
      b.click();
      b.click();
    });
    await card.getByTestId('step-report').waitFor();
    assert.equal(applies.seen.length, 1);
    assert.deepEqual(JSON.parse(applies.seen[0].postData()), ['disable_telemetry', 'disable_xbox_services']);
    applies.stop();
    const report = card.getByTestId('step-report');
    assert.equal(await report.locator('.report-lines [data-testid="chip"][data-tag="OK"]').count(), 2);
    assert.match(await report.locator('.report-lines').textContent(), /\[OK\]Disable Telemetry/);
    await card.locator('[data-testid="active-badge"][data-id="disable_telemetry"]').waitFor();
    await card.locator('[data-testid="os-tweak"][data-key="disable_xbox_services"] [data-state="applied"]').waitFor();
    const changed = await read();
    for (let i = 0; i < VALUES.length; i++) assert.notEqual(changed[i], before[i], VALUES[i]);
    await page.screenshot({ path: join(shotDir, 'modules.png'), fullPage: true });

    await card.getByTestId('restore-os').click();
    await card.getByTestId('step-report').filter({ hasText: 'Restore' }).waitFor();
    assert.ok((await report.locator('[data-testid="chip"][data-tag="OK"]').count()) > 0);
    await card.locator('[data-testid="active-badge"][data-id="disable_telemetry"]').waitFor({ state: 'detached' });
    assert.deepEqual(await read(), before);
  });

  await test('modules: the storage card sends the page-file size as typed and shows the module refusing it', async () => {
    const card = page.getByTestId('module-storage');
    await card.getByTestId('storage-flags').waitFor();
    assert.match(await card.getByTestId('storage-partitions').textContent(), /NTFS/);
    for (const box of await card.getByTestId('storage-flags').locator('input[type="checkbox"]').all())
      if (await box.isChecked()) await box.uncheck();
    await card.getByTestId('flag-fixed_pagefile').check();
    await card.getByTestId('pagefile-drive').selectOption('D:');
    await card.getByTestId('pagefile-size').fill('512');
    const applies = countRequests('/api/module/storage/apply');
    await card.getByTestId('apply-storage').click();
    await card.getByTestId('step-report').waitFor();
    applies.stop();
    const body = JSON.parse(applies.seen[0].postData());
    assert.equal(body.fixed_pagefile, true);
    assert.equal(body.pagefile_drive, 'D:');
    assert.equal(body.pagefile_size_mb, 512);
    const lines = card.getByTestId('step-report').locator('.report-lines');
    await lines.filter({ hasText: 'Choose a pagefile drive and an explicit size of 1024 to 1048576 MB.' }).waitFor();
    assert.equal(await lines.locator('[data-testid="chip"][data-tag="FAILED"]').count(), 1);
  });

  await test('modules: each row leads with plain words and its state; the values are one click away', async () => {
    const card = page.getByTestId('module-os');
    await card.getByTestId('os-tweak').first().waitFor();
    assert.match(await card.getByTestId('module-summary').textContent(), /^\d+ of \d+ changes in place\.$/);
    // A row not in place keeps its reason in Windows' terms behind Values.
    const row = card.locator('[data-testid="os-tweak"][data-key="disable_telemetry"]');
    await row.getByTestId('state-chip').filter({ hasText: 'Not in place' }).waitFor();
    const values = row.getByTestId('row-values');
    assert.equal(await values.evaluate((d) => d.open), false);
    assert.doesNotMatch(await card.innerText(), /the tweak sets/);
    await values.locator('summary').click();
    assert.match(await values.innerText(), /the tweak sets/);
    await values.locator('summary').click();
    // The input card's rows: label and state first, registry values behind a click.
    const input = page.getByTestId('module-input');
    await input.getByTestId('input-row').first().waitFor();
    for (const r of await input.getByTestId('input-row').all()) {
      await r.getByTestId('state-chip').waitFor();
      assert.equal(await r.getByTestId('row-values').evaluate((d) => d.open), false);
    }
    assert.match(await page.getByTestId('module-storage').locator('.module-head').textContent(), /TRIM/);
    assert.doesNotMatch(await page.getByTestId('module-storage').locator('.module-head').textContent(), /CrystalDiskInfo|DiskSpd|Restic/);
    await page.screenshot({ path: join(shotDir, 'modules-plain.png'), fullPage: true });
  });

  await test('modules: the power apply says which plan is now active, each tag once', async () => {
    const card = page.getByTestId('module-power');
    await card.getByTestId('power-plan').waitFor();
    const before = (await card.getByTestId('power-plan').textContent()).trim();
    await card.getByTestId('apply-power').click();
    await card.getByTestId('step-report').waitFor({ timeout: slowWork });
    assert.doesNotMatch(await card.getByTestId('step-report').locator('.report-lines').textContent(), /\[OK\]\s*\[OK\]/);
    const status = await getJson('/api/module/power/status');
    const after = status.active_plan_name || status.active_plan;
    if (after !== before) {
      await card.getByTestId('change-lead').filter({ hasText: `The power plan is now ${after} (it was ${before}).` }).waitFor();
    }
    await page.screenshot({ path: join(shotDir, 'modules-power.png') });
    await card.getByTestId('restore-power').click();
    await card.getByTestId('step-report').filter({ hasText: 'Restore' }).waitFor({ timeout: slowWork });
  });

  await test('modules: a change cut off by a kill is shown as interrupted until Restore puts it back', async () => {
    const cut = await command('interrupt os');
    assert.match(cut, /^OK /);
    // The next start of the page reads the journal afresh.
    await page.reload();
    await page.getByTestId('page-modules').waitFor();
    const card = page.getByTestId('module-os');
    const status = await getJson('/api/module/os/interrupted');
    assert.equal(status.interrupted, true);
    assert.ok(status.rows.some((r) => `OK ${r.key}` === cut), JSON.stringify(status.rows));
    const note = card.getByTestId('interrupted-os');
    await note.waitFor({ timeout: slowWork });
    assert.equal(await note.textContent(), status.message);
    assert.match(status.message, /interrupted.*Restore puts back/);
    // Only the module whose journal holds it says so.
    await page.getByTestId('module-cpu').getByTestId('active-cpu').waitFor();
    assert.equal(await page.getByTestId('interrupted-cpu').count(), 0);
    await page.screenshot({ path: join(shotDir, 'modules-interrupted.png') });
    await card.getByTestId('restore-os').click();
    await card.getByTestId('step-report').filter({ hasText: 'Restore' }).waitFor({ timeout: slowWork });
    await note.waitFor({ state: 'detached' });
    assert.equal((await getJson('/api/module/os/interrupted')).interrupted, false);
  });

  await test('tweak scan: after Tavrin applied its own changes the headline says they are its own', async () => {
    const applied = await page.evaluate(async () =>
      (await import('/static/app/api.js')).postJson('/api/module/os/apply', [
        'disable_telemetry', 'disable_xbox_services', 'enable_game_mode', 'mmcss_no_lazy', 'disable_cortana', 'large_system_cache',
      ]));
    assert.equal(applied.ok, true, applied.message);
    try {
      await openPage('scan');
      await page.getByTestId('rescan').click();
      const diagnosis = await getJson('/api/diagnose');
      assert.ok(diagnosis.tavrin_own.length > 0);
      await page.getByTestId('diagnosis-headline').filter({ hasText: diagnosis.headline }).waitFor({ timeout: slowWork });
      assert.match(diagnosis.headline, /Tavrin's own changes/);
      assert.doesNotMatch(diagnosis.headline, /previous Tavrin run/);
      await page.getByTestId('tavrin-own').first().waitFor({ timeout: slowWork });
      assert.equal(await page.getByTestId('tavrin-own').count(), diagnosis.tavrin_own.length);
      for (const id of diagnosis.tavrin_own) await page.locator(`[data-testid="tweak-row"][data-id="${id}"] [data-testid="tavrin-own"]`).waitFor();
      await page.screenshot({ path: join(shotDir, 'tweak-scan-own.png'), fullPage: true });
    } finally {
      const back = await page.evaluate(async () => (await import('/static/app/api.js')).postJson('/api/module/os/restore'));
      assert.equal(back.ok, true, back.message);
    }
    const after = await getJson('/api/diagnose');
    assert.deepEqual(after.tavrin_own, []);
  });

  await test('cleaning: the permanent warnings come before anything is deleted; cancelling sends nothing', async () => {
    await page.getByTestId('nav-cleaning').click();
    await page.getByTestId('page-cleaning').waitFor();
    await page.getByTestId('clean-event_logs').check();
    await page.getByTestId('cleaning-preview').click();
    await page.getByTestId('cleaning-preview-result').getByTestId('permanent-warnings').filter({ hasText: 'Event Logs' }).waitFor();
    const applies = countRequests('/api/module/cleaning/apply');
    await page.getByTestId('cleaning-start').click();
    await page.getByTestId('confirm-dialog').getByTestId('permanent-warnings').filter({ hasText: 'cannot be undone' }).waitFor();
    await page.screenshot({ path: join(shotDir, 'cleaning.png'), fullPage: true });
    await page.getByTestId('confirm-no').click();
    await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' });
    assert.equal(applies.seen.length, 0);
    applies.stop();
  });

  await test('settings: turning device apps off sends nothing before the dialog is confirmed', async () => {
    await page.getByTestId('nav-settings').click();
    const card = page.getByTestId('device-apps');
    await card.locator('[data-testid="device-apps-state"][data-state="on"]').waitFor();
    const status = await page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/device-apps'));
    const offs = countRequests('/api/device-apps/turn-off');
    await card.getByTestId('device-apps-off').click();
    const dialog = page.getByTestId('confirm-dialog');
    assert.equal(await dialog.getByTestId('device-apps-does').textContent(), status.does);
    assert.equal(await dialog.getByTestId('device-apps-does-not').textContent(), status.does_not);
    await page.screenshot({ path: join(shotDir, 'settings-device-apps.png') });
    await dialog.getByTestId('confirm-no').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(offs.seen.length, 0);
    await card.getByTestId('device-apps-off').click();
    await page.getByTestId('confirm-yes').click();
    await card.locator('[data-testid="device-apps-state"][data-state="off"]').waitFor();
    assert.equal(offs.seen.length, 1);
    assert.deepEqual(JSON.parse(offs.seen[0].postData()), { confirm: true });
    offs.stop();
    await card.getByTestId('device-apps-on').click();
    await card.locator('[data-testid="device-apps-state"][data-state="on"]').waitFor();
  });

  await test('settings: automatic changes are answered part by part, and sharing cannot be granted while it is not offered', async () => {
    await page.getByTestId('nav-settings').click();
    const card = page.getByTestId('automation-card');
    await card.getByTestId('automation-prompt').waitFor();
    const status = await getJson('/api/automation/consent');
    for (const [part, a] of Object.entries(status.available)) {
      if (!a.available) assert.equal(await card.getByTestId(`automation-${part}-reason`).textContent(), a.reason);
    }
    await page.screenshot({ path: join(shotDir, 'settings-automation.png'), fullPage: true });
    const posts = countRequests('/api/automation/consent');
    await card.getByTestId('automation-launch_changes-switch').click();
    await card.locator('[data-testid="automation-launch_changes"][data-on="true"]').waitFor();
    const sent = JSON.parse(posts.seen[0].postData());
    assert.deepEqual(sent.parts, { launch_changes: true });
    assert.deepEqual(sent.offered, Object.keys(status.available).filter((p) => status.available[p].available));
    await card.getByTestId('automation-prompt').waitFor({ state: 'detached' });
    await card.getByTestId('automation-launch_changes-switch').click();
    await card.locator('[data-testid="automation-launch_changes"][data-on="false"]').waitFor();
    await card.getByTestId('automation-off-note').waitFor();
    posts.stop();
    const saved = await getJson('/api/automation/consent');
    assert.equal(saved.answered, true);
    assert.equal(saved.parts.launch_changes, false);

    const sharing = page.getByTestId('sharing-card');
    const offer = await getJson('/api/consent');
    assert.equal(await sharing.getByTestId('sharing-unavailable').textContent(), offer.message);
    assert.equal(await sharing.getByTestId('sharing-grant').count(), 0);
    await sharing.getByTestId('sharing-decline').click();
    await sharing.locator('[data-testid="sharing-state"][data-state="declined"]').waitFor();
    assert.equal((await getJson('/api/consent')).state, 'declined');
  });

  await test('settings: choosing "sentinel" shows the server\'s own error and its transition error', async () => {
    const card = page.getByTestId('mode-card');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/mode') && r.request().method() === 'POST');
    await card.getByTestId('mode-sentinel').click();
    const answer = await (await answered).json();
    const shown = card.getByTestId('mode-error');
    await shown.waitFor();
    assert.equal(await shown.getAttribute('data-status'), '500');
    const mode = await page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/mode'));
    assert.ok(mode.transition_errors.length > 0);
    // Each error's reason, without the internal name of the worker that gave it.
    for (const e of mode.transition_errors) {
      const name = /^([A-Za-z_][A-Za-z0-9_]*): /.exec(e);
      assert.ok(name, e);
      await shown.getByTestId('mode-error-errors').filter({ hasText: e.slice(name[0].length) }).waitFor();
    }
    assert.doesNotMatch(await shown.textContent(), /_apply_mode_transition/);
    assert.ok((await shown.textContent()).includes(answer.message), answer.message);
    assert.deepEqual(answer.transition_errors, mode.transition_errors);
    await page.getByTestId('error-banner').waitFor();
    await page.screenshot({ path: join(shotDir, 'settings-mode.png'), fullPage: true });
    // Back to active: the card's error and the page's banner both go.
    await card.getByTestId('mode-active').click();
    await card.getByTestId('mode-current').filter({ hasText: 'Active' }).waitFor();
    await card.getByTestId('mode-error').waitFor({ state: 'detached' });
    await page.getByTestId('error-banner').waitFor({ state: 'detached' });
    await page.getByTestId('nav-dashboard').click();
    assert.equal(await page.getByTestId('error-banner').count(), 0);
    await page.getByTestId('nav-settings').click();
  });

  await test('storage: the drives, a scan whose progress bar advances, its results, Reveal and Cancel', async () => {
    await openPage('storage');
    const overview = await getJson('/api/storage/overview');
    await page.getByTestId('storage-drive').first().waitFor({ timeout: slowWork });
    assert.equal(await page.getByTestId('storage-drive').count(), overview.drives.length);
    // Every value the bar takes while the page follows the scan, in order.
    await page.evaluate(() => {
      window.scanBarSeen = [];
      new MutationObserver(() => {
        const bar = document.querySelector('[data-testid="scan-bar"]');
        const v = bar ? bar.getAttribute('data-pct') : null;
        if (v && window.scanBarSeen[window.scanBarSeen.length - 1] !== v) window.scanBarSeen.push(v);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-pct'] });
    });
    // The scan waits before each folder until the test lets it go on.
    assert.equal(await command('scan hold'), 'OK');
    await page.getByTestId('scan-path').fill('C');
    await page.getByTestId('scan-start').click();
    await page.getByTestId('scan-progress').and(page.locator('[data-status="running"]')).waitFor();
    assert.equal(await page.getByTestId('scan-start').isDisabled(), true);
    const folders = page.getByTestId('scan-counters').locator('.fact').nth(2).locator('.fact-value');
    for (let step = 0; step < 3; step++) {
      const before = await folders.textContent();
      assert.equal(await command('scan allow 8'), 'OK');
      await page.waitForFunction(
        (b) => document.querySelectorAll('[data-testid="scan-counters"] .fact-value')[2]?.textContent !== b,
        before,
        { timeout: slowWork },
      );
    }
    assert.equal(await command('scan free'), 'OK');
    await page.getByTestId('scan-results').and(page.locator('[data-status="done"]')).waitFor({ timeout: slowWork * 2 });
    const seen = (await page.evaluate(() => window.scanBarSeen)).map(Number);
    assert.ok(seen.length >= 2 && seen[seen.length - 1] > seen[0], `bar values ${seen}`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `the bar went back: ${seen}`);
    const results = await getJson('/api/storage/scan/results');
    assert.equal(results.status, 'done');
    assert.ok(results.top_folders.length > 0);
    assert.equal(await page.getByTestId('top-folders').getByTestId('size-row').count(), results.top_folders.length);
    assert.equal(await page.getByTestId('top-files').getByTestId('size-row').count(), results.top_files.length);
    assert.equal(await page.getByTestId('category').count(), Object.keys(results.categories).length);
    await page.screenshot({ path: join(shotDir, 'storage.png'), fullPage: true });

    // Reveal hands the row to the server, which answers in its own words.
    const reveal = page.waitForResponse((r) => r.url().endsWith('/api/storage/explorer/start'));
    await page.getByTestId('top-folders').getByTestId('reveal').first().click();
    const answer = await (await reveal).json();
    await page.locator('[data-testid="reveal-note"], [data-testid="reveal-refusal"]').filter({ hasText: answer.message }).waitFor();

    // A cancelled scan ends with its reason among the partial ones.
    assert.equal(await command('scan hold'), 'OK');
    await page.getByTestId('scan-start').click();
    await page.getByTestId('scan-cancel').click();
    await page.getByTestId('scan-cancel').filter({ hasText: 'Cancelling' }).waitFor();
    assert.equal(await command('scan free'), 'OK');
    await page.getByTestId('scan-results').and(page.locator('[data-status="cancelled"]')).waitFor({ timeout: slowWork * 2 });
    const cancelled = await getJson('/api/storage/scan/results');
    for (const reason of cancelled.partial_reasons) await page.getByTestId('scan-partial').filter({ hasText: reason }).waitFor();
  });

  await test('storage: the temp and cache clean deletes nothing before its confirmation', async () => {
    let applied = 0;
    const count = (r) => r.url().endsWith('/api/storage/temp-cache/apply') && applied++;
    page.on('request', count);
    try {
      await page.getByTestId('temp-cache-open').click();
      const dialog = page.getByTestId('temp-cache-dialog');
      await dialog.waitFor();
      // The folders and the system's own warning are in the dialog.
      assert.match(await dialog.textContent(), /deleted files cannot be restored/);
      await dialog.getByTestId('confirm-no').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(applied, 0);
      await page.getByTestId('temp-cache-open').click();
      await page.getByTestId('temp-cache-dialog').getByTestId('confirm-yes').click();
      await page.getByTestId('temp-cache-result').locator('.line').first().waitFor({ timeout: slowWork });
      assert.equal(applied, 1);
      assert.match(await page.getByTestId('temp-cache-result').textContent(), /Total freed: .* MB \(measured\)/);
    } finally {
      page.off('request', count);
    }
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

  await test('mini=1 renders the small page', async () => {
    const cap = (await command('capability')).replace(/^CAPABILITY /, '');
    const mini = await browser.newContext({ viewport: { width: 420, height: 660 } });
    mini.setDefaultTimeout(slowWork);
    try {
      const p = await mini.newPage();
      const miniProblems = watchConsole(p);
      const res = await p.goto(`${base}/?launch=${cap}&mini=1`);
      assert.equal(res.status(), 200);
      assert.equal(await p.title(), 'Tavrin mini');
      await p.getByTestId('mini').waitFor();
      await p.getByTestId('connection').and(p.locator('[data-status="live"]')).waitFor();
      await p.getByTestId('stat-gpu').locator('.stat-number').waitFor();
      assert.equal(await p.locator('nav').count(), 0);
      assert.deepEqual(miniProblems, []);
      await p.screenshot({ path: join(shotDir, 'mini.png') });
    } finally {
      await mini.close();
    }
  });

  await test('the page without a capability or session is not served', async () => {
    const fresh = await browser.newContext();
    try {
      const res = await (await fresh.newPage()).goto(`${base}/`);
      assert.equal(res.status(), 404);
    } finally {
      await fresh.close();
    }
  });

  await test('a tab left open across a restart says Tavrin was restarted and how to open it again', async () => {
    // Servers of its own: the one the other cases share keeps running.
    const dashboardLine = /^Dashboard: (http:\/\/127\.0\.0\.1:(\d+))\/\?launch=(\S+)$/;
    const startServer = (port) => {
      const child = spawn(serverPath, port ? [resourceDir, String(port)] : [resourceDir], {
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      const ended = new Promise((resolve) => child.once('exit', resolve));
      const address = new Promise((resolve, reject) => {
        createInterface({ input: child.stdout }).once('line', resolve);
        ended.then((code) => reject(new Error(`the server ended (${code}) before printing its address`)));
      });
      return { child, ended, address };
    };
    const runs = [startServer(0)];
    const tab = await browser.newContext();
    tab.setDefaultTimeout(slowWork);
    try {
      const first = dashboardLine.exec(await within(runs[0].address, 'the first start', 60000));
      assert.ok(first);
      const p = await tab.newPage();
      const tabProblems = watchConsole(p);
      assert.equal((await p.goto(`${first[1]}/?launch=${first[3]}`)).status(), 200);
      const connection = p.getByTestId('connection');
      await connection.and(p.locator('[data-status="live"]')).waitFor();

      // Every status the connection line shows from here on, noted by the
      // page itself: a state it holds for less than one poll of a locator
      // (a loaded host) still counts, and a failure says what was shown.
      await p.evaluate(() => {
        const shown = [];
        window.tavrinStatuses = shown;
        const note = () => {
          const now = document.querySelector('[data-testid="connection"]')?.dataset.status ?? null;
          if (shown.at(-1) !== now) shown.push(now);
        };
        note();
        new MutationObserver(note).observe(document.body, {
          subtree: true, childList: true, attributes: true, attributeFilter: ['data-status'],
        });
      });
      const statusShown = async (status, timeout) => {
        try {
          await p.waitForFunction((s) => window.tavrinStatuses.includes(s), status, { polling: 100, timeout });
        } catch (e) {
          const shown = await p.evaluate(() => window.tavrinStatuses).catch(() => 'unknown');
          throw new Error(`the connection never showed "${status}"; it showed ${JSON.stringify(shown)}: ${e.message}`);
        }
      };

      // Quit: the page keeps trying while nothing answers.
      runs[0].child.stdin.end();
      await within(runs[0].ended, 'the first run quits', 60000);
      await statusShown('reconnecting', 60000);
      assert.equal(await p.getByTestId('restarted-banner').count(), 0);

      // Started again at once, on the same port (the last run's connections
      // still wait out TIME_WAIT there), with a session key of its own.
      runs.push(startServer(Number(first[2])));
      const again = dashboardLine.exec(await within(runs[1].address, 'the restart', 60000));
      assert.equal(again && again[1], first[1]);
      const banner = p.getByTestId('restarted-banner');
      await banner.waitFor({ timeout: slowWork });
      assert.match(await banner.textContent(), /Tavrin was restarted.*To open the dashboard again, use Tavrin's tray icon, or the new dashboard address/);
      await statusShown('restarted', 30000);
      await connection.and(p.locator('[data-status="restarted"]')).waitFor();
      assert.match(await connection.textContent(), /Restarted/);
      assert.deepEqual(tabProblems, []);
      await p.screenshot({ path: join(shotDir, 'dashboard-restarted.png') });
    } finally {
      await tab.close();
      for (const run of runs) if (!run.child.stdin.writableEnded) run.child.stdin.end();
      await within(Promise.all(runs.map((run) => run.ended)), 'the servers end', 60000);
    }
  });
} finally {
  try {
    await browser.close();
  } finally {
    server.stdin.end();
    failIfStuck();
  }
}
