// The dashboard in headless Chromium against the real server on a sim root:
// the page opens with its one-use capability (and only once), the live channel
// connects with the CSRF value and pushes change the page, POSTs carry the
// CSRF header and a refusal is shown, the router global navigates, the
// monitor plots follow the pushes, the module, cleaning and settings pages
// drive the program's own routes on the sim, the benchmark, frame-capture,
// sessions and processes pages follow long measurements the test server
// paces, and "mini=1" renders the small page. One Chromium start for every case;
// screenshots of each page go into the given folder.
// Usage: node dashboard_browser_test.mjs <dashboard_test_server> <resource folder> <screenshot folder>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { failIfStuck, requireOrSkip, timeLimit } from './support.mjs';
import { situationalCases } from './dashboard/situational.mjs';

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
async function command(text, ms) {
  const answer = nextLine();
  server.stdin.write(`${text}\n`);
  return within(answer, text, ms);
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

  // The benchmark, frame-capture, sessions and processes pages. Every POST
  // they send is noted, to check the CSRF header on all of them at the end.
  const csrfToken = await page.$eval('#tavrin-boot', (el) => JSON.parse(el.textContent).csrf_token);
  const posts = [];
  const notePost = (r) => r.method() === 'POST' && r.url().includes('/api/') && posts.push({ url: r.url(), csrf: r.headers()['x-tavrin-csrf'] });
  page.on('request', notePost);
  const scriptErrors = () => problems.filter((p) => p.startsWith('pageerror'));
  const runningBenchmark = async () => {
    const l = await getJson('/api/benchmark/sessions?limit=5');
    return l.sessions.find((x) => x.state === 'running' && x.kind === 'responsiveness') || null;
  };
  let abnormalSession = null;

  await test('benchmark: a baseline run shows its progress, answers a second click as busy, then its score and verification', async () => {
    // An earlier case's refusal may still be in the banner.
    if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
    // One verification rerun after an abnormal run, chosen on the sessions page.
    await openPage('sessions');
    await page.getByTestId('reruns-1').click();
    await page.getByTestId('reruns-saved').filter({ hasText: 'Saved: 1 rerun' }).waitFor();
    assert.equal((await getJson('/api/benchmark/verification/config')).additional_runs, 1);

    await openPage('benchmark');
    await page.getByTestId('preflight-clear').waitFor();
    // Lost probes make the run look abnormal; each run waits before it starts until the test lets it.
    assert.equal(await command('network lossy'), 'OK');
    assert.equal(await command('bench hold'), 'OK');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/benchmark/run') && r.status() === 200, { timeout: slowWork * 3 });
    await page.getByTestId('bench-run-baseline').click();
    assert.equal(await command('bench wait', slowWork), 'OK');
    const progress = page.getByTestId('bench-progress');
    await progress.and(page.locator('[data-verifying="false"]')).waitFor();
    assert.match(await page.getByTestId('bench-progress-title').textContent(), /Measuring the baseline run/);
    assert.match(await page.getByTestId('bench-elapsed').textContent(), /of about .* \(estimate\)/);
    assert.equal(await page.getByTestId('bench-stage').count(), 5);
    assert.equal(await page.locator('[data-testid="bench-stage"][data-now="true"]').count(), 1);
    await page.screenshot({ path: join(shotDir, 'benchmark-running.png'), fullPage: true });

    // A second click while it runs: the server's busy answer, in words, beside the button.
    await page.getByTestId('bench-run-baseline').click();
    const busy = page.getByTestId('bench-refusal-baseline');
    await busy.filter({ hasText: 'Another measurement is running. Wait for it to finish, then try again.' }).waitFor();
    assert.equal(await busy.getAttribute('data-status'), '409');
    await page.getByTestId('error-banner').getByRole('button').click();

    // The rest of the dashboard keeps working meanwhile, and the progress is still there on return.
    await openPage('dashboard');
    const cpu = await page.getByTestId('stat-cpu').locator('.stat-number').textContent();
    await page.waitForFunction((b) => document.querySelector('[data-testid="stat-cpu"] .stat-number')?.textContent !== b, cpu, { timeout: slowWork });
    await openPage('benchmark');
    const elapsed = await page.getByTestId('bench-elapsed').textContent();
    await page.waitForFunction((b) => document.querySelector('[data-testid="bench-elapsed"]')?.textContent !== b, elapsed);

    // The stored run and the noise passes, one at a time, until the verification rerun waits.
    let session = null;
    for (let i = 0; i < 8 && !(session && session.run_count >= 1); i++) {
      assert.equal(await command('bench allow 1'), 'OK');
      assert.equal(await command('bench wait', slowWork), 'OK');
      session = await runningBenchmark();
    }
    assert.ok(session && session.run_count === 1, JSON.stringify(session));
    await progress.and(page.locator('[data-verifying="true"]')).waitFor();
    assert.equal(await page.getByTestId('bench-progress-title').textContent(), 'Verifying: run 1 of 1');
    await page.screenshot({ path: join(shotDir, 'benchmark-verifying.png'), fullPage: true });
    await page.getByTestId('bench-cancel').click();
    await page.getByTestId('bench-cancel-note').filter({ hasText: 'The current stage will finish; no further verification rerun will start.' }).waitFor();

    assert.equal(await command('bench free'), 'OK');
    const run = await (await answered).json();
    const result = page.getByTestId('bench-result');
    await result.and(page.locator('[data-role="baseline"]')).waitFor({ timeout: slowWork });
    await progress.waitFor({ state: 'detached' });
    assert.equal((await page.getByTestId('bench-score').locator('.score-number').textContent()).trim(), String(run.score));
    assert.match(await page.getByTestId('bench-score-version').textContent(), /score model v2/);
    const v = page.getByTestId('bench-verification');
    assert.equal(run.verification.abnormal, true);
    assert.equal(await v.getAttribute('data-abnormal'), 'true');
    await v.locator('[data-testid="candidate"][data-metric="net_loss_pct"]').filter({ hasText: /packet loss: 25\.0 %/ }).waitFor();
    assert.equal(await v.getByTestId('classification').count(), run.verification.classifications.length);
    assert.match(await v.getByTestId('diagnosis-only').textContent(), /^Diagnosis only/);
    abnormalSession = run.verification.session_id;
    assert.equal(await command('network clean'), 'OK');
    assert.deepEqual(scriptErrors(), []);
  });

  await test('benchmark: an after run is compared against the noise floors, with the journey and the timer plots', async () => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/benchmark/run') && r.status() === 200, { timeout: slowWork * 2 });
    await page.getByTestId('bench-run-after').click();
    await page.getByTestId('bench-progress').waitFor();
    await answered;
    await page.getByTestId('bench-result').and(page.locator('[data-role="after"]')).waitFor({ timeout: slowWork });
    await page.locator('[data-testid="compare"][data-ready="true"]').waitFor({ timeout: slowWork });
    const c = await getJson('/api/benchmark/compare');
    assert.equal(c.ready, true);
    const gates = { score: 'score', timer240_consistency: 'consistency_pct', timer240_jitter_delta_ms: 'timer_jitter_ms', stall_p99_delta_ms: 'stall_p99_ms', scheduler_max_delta_ms: 'sched_max_ms' };
    for (const [key, gate] of Object.entries(gates)) {
      const row = page.locator(`[data-testid="delta-row"][data-key="${key}"]`);
      const g = c.significance[gate];
      const tone = await row.getAttribute('data-tone');
      // Coloured only when it clears its measured noise floor.
      if (g.significant === true && c.deltas[key] !== 0) assert.ok(tone === 'better' || tone === 'worse', `${key}: ${tone}`);
      else assert.equal(tone, 'plain', key);
      if (g.threshold === null) assert.equal(await row.getByTestId('delta-note').textContent(), 'noise floor not measured yet');
    }
    // Figures without a noise floor are never coloured.
    for (const row of await page.locator('[data-testid="delta-row"][data-significant="ungated"]').all()) assert.equal(await row.getAttribute('data-tone'), 'plain');
    const journey = page.getByTestId('journey');
    assert.ok((await journey.textContent()).startsWith(`Against ${c.vs_original.label}`));
    const plot = page.getByTestId('journey-plot');
    assert.ok(Number(await plot.locator('.plot').getAttribute('data-points')) > 0);
    assert.equal(await plot.locator('.u-legend .u-series').count(), 4);
    assert.match(await plot.locator('.u-legend').textContent(), /Target 4\.167 ms/);
    assert.equal(await plot.getByTestId('journey-plot-numbers').locator('tbody tr').count(), c.vs_original.frame_series.current.length);
    const timer = page.getByTestId('timer240-plot');
    assert.match(await timer.locator('.u-legend').textContent(), /Wake-up interval.*Target 4\.167 ms/);
    await page.screenshot({ path: join(shotDir, 'benchmark.png'), fullPage: true });
    assert.deepEqual(scriptErrors(), []);
  });

  await test('frame capture: the anti-cheat game shows why capture is blocked, and nothing captures', async () => {
    await openPage('fps');
    const gate = await getJson('/api/benchmark/fps/available?process=r5apex.exe');
    assert.equal(gate.capture_policy.allowed, false);
    await page.getByTestId('fps-target').selectOption('r5apex.exe');
    const blocked = page.locator('[data-testid="fps-gate"][data-allowed="false"]');
    await blocked.waitFor({ timeout: slowWork });
    assert.equal(await blocked.getByTestId('fps-blocked-reason').textContent(), gate.capture_policy.reason);
    for (const role of ['before', 'after', 'manual']) assert.equal(await page.getByTestId(`fps-capture-${role}`).isDisabled(), true);
    assert.equal(await page.getByTestId('fps-progress').count(), 0);
    await page.screenshot({ path: join(shotDir, 'fps-blocked.png') });
  });

  await test('frame capture: three before windows fill the before side; the result asks for after windows', async () => {
    await page.getByTestId('fps-target').selectOption('SkylineRally.exe');
    await page.locator('[data-testid="fps-gate"][data-allowed="true"]').waitFor({ timeout: slowWork });
    await page.getByTestId('fps-seconds').fill('30');
    // The first window is held at its start: its progress bar runs over its seconds.
    assert.equal(await command('capture hold'), 'OK');
    await page.getByTestId('fps-capture-before').click();
    const bar = page.getByTestId('fps-bar');
    await bar.waitFor();
    const first = Number(await bar.getAttribute('data-pct'));
    await page.waitForFunction((p) => Number(document.querySelector('[data-testid="fps-bar"]')?.dataset.pct) > p, first);
    await openPage('storage');
    await openPage('fps');
    await page.getByTestId('fps-progress').waitFor();
    assert.equal(await command('capture free'), 'OK');
    await page.getByTestId('fps-seconds').fill('5');
    const windows = page.getByTestId('fps-window');
    for (let n = 1; n <= 3; n++) {
      if (n > 1) {
        const done = page.waitForResponse((r) => r.url().endsWith('/api/benchmark/fps'), { timeout: slowWork });
        await page.getByTestId('fps-capture-before').click();
        await done;
      }
      await page.getByTestId('fps-record-message').first().filter({ hasText: `before window ${n} recorded` }).waitFor({ timeout: slowWork });
      assert.equal(await windows.count(), n);
    }
    await page.getByTestId('fps-progress').waitFor({ state: 'detached' });
    const r = await getJson('/api/benchmark/fps/result');
    assert.deepEqual(r.eligibility.reasons, ['need_more_after_windows:0/3']);
    const before = page.getByTestId('fps-side-before');
    await before.and(page.locator('[data-count="3"]')).waitFor();
    assert.equal(await before.locator('[data-testid="fps-slot"][data-filled="true"]').count(), 3);
    assert.equal(await page.getByTestId('fps-side-after').getAttribute('data-count'), '0');
    await page.getByTestId('fps-reason').filter({ hasText: 'Needs more after windows: 0 of 3 captured.' }).waitFor();
    assert.match(await page.getByTestId('fps-last-record').textContent(), /^Last capture: before window 3 recorded/);
    assert.equal(await page.getByTestId('fps-result-plot').locator('.u-legend .u-series').count(), 6);
    // Each window: its rates, lows, stutters and present mode, and its frame-time ladder.
    const w = windows.first();
    assert.match(await w.getByTestId('fps-avg').textContent(), /^\d+\.\d\s*FPS average$/);
    assert.match(await w.getByTestId('fps-p01').textContent(), /^\d+\.\d\s*FPS 0\.1 % low$/);
    assert.match(await w.getByTestId('fps-present-mode').textContent(), /Independent Flip/);
    const ladder = w.getByTestId('fps-ladder-0');
    assert.match(await ladder.locator('.u-legend').textContent(), /1 % low \d+\.\d FPS.*0\.1 % low \d+\.\d FPS/);
    assert.equal(await ladder.getByTestId('fps-ladder-0-numbers').locator('tbody tr').count(), 5);
    await page.screenshot({ path: join(shotDir, 'fps.png'), fullPage: true });
    assert.deepEqual(scriptErrors(), []);
  });

  await test('processes: a pause goes through the confirmation with its warnings, counts down, and Resume clears it', async () => {
    await openPage('processes');
    const row = page.locator('[data-testid="app-row"][data-name="Spotify.exe"]');
    await row.waitFor({ timeout: slowWork });
    const pauses = countRequests('/api/process-control/pause');
    try {
      await row.getByTestId('app-pause').click();
      const dialog = page.getByTestId('process-dialog');
      await dialog.getByTestId('process-warnings').filter({ hasText: 'May be playing music or video right now.' }).waitFor();
      await dialog.getByTestId('confirm-no').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(pauses.seen.length, 0);
      await row.getByTestId('app-pause').click();
      await dialog.getByTestId('confirm-yes').click();
      await row.getByTestId('process-outcome').filter({ hasText: 'Spotify.exe is paused.' }).waitFor();
      assert.equal(pauses.seen.length, 1);
    } finally {
      pauses.stop();
    }
    const paused = page.locator('[data-testid="paused-row"][data-name="spotify.exe"]');
    await paused.waitFor();
    const time = page.getByTestId('paused-countdown-time');
    const shown = await time.textContent();
    assert.match(shown, /^[23]:\d\d$/);
    await page.waitForFunction((t) => document.querySelector('[data-testid="paused-countdown-time"]')?.textContent !== t, shown);
    await page.screenshot({ path: join(shotDir, 'processes.png'), fullPage: true });
    await page.getByTestId('paused-resume').click();
    await page.getByTestId('paused-resume-result').filter({ hasText: 'Resumed 1 app.' }).waitFor();
    await page.getByTestId('paused-none').waitFor();
    assert.deepEqual((await getJson('/api/process-control/paused')).paused, []);
  });

  await test('processes: the protection switch and the standby purge answer in place', async () => {
    const app = (status) => page.locator(`[data-testid="app-row"][data-name="Discord.exe"][data-status="${status}"]`);
    await app('managed').getByTestId('app-protect').click();
    await app('protected').waitFor();
    assert.equal((await getJson('/api/protection/apps')).apps.find((a) => a.name === 'Discord.exe').status, 'protected');
    // Tavrin offers no pause or close for an app you protected.
    assert.equal(await app('protected').getByTestId('app-pause').isDisabled(), true);
    await app('protected').getByTestId('app-protect').click();
    await app('managed').waitFor();
    const purged = page.waitForResponse((r) => r.url().endsWith('/api/memory/purge-standby'));
    await page.getByTestId('standby-purge').click();
    const answer = await (await purged).json();
    await page.getByTestId('standby-result').filter({ hasText: answer.message }).waitFor();
  });

  await test('processes: the rule editor shows the store\'s refusal beside its field; a new rule appears in the preflight', async () => {
    const form = page.getByTestId('rule-form');
    await form.getByTestId('rule-name').fill('notes.txt');
    await form.getByTestId('rule-save').click();
    await page.getByTestId('rule-error-name').filter({ hasText: 'The name must end in .exe.' }).waitFor();
    await form.getByTestId('rule-name').fill('lsass.exe');
    await form.getByTestId('rule-intervention').selectOption('offer_pause');
    await form.getByTestId('rule-save').click();
    await page.getByTestId('rule-error-intervention').filter({ hasText: 'Tavrin never offers to pause or close this app.' }).waitFor();
    assert.equal(await page.getByTestId('rule-error-name').count(), 0);
    await form.getByTestId('rule-name').fill('Spotify.exe');
    await form.getByTestId('rule-report').selectOption('require_close');
    await form.getByTestId('rule-intervention').selectOption('none');
    await form.getByTestId('rule-save').click();
    const rule = page.locator('[data-testid="rule-row"][data-name="Spotify.exe"]');
    await rule.getByTestId('rule-running').waitFor();

    await openPage('benchmark');
    const pre = await getJson('/api/benchmark/preflight');
    const app = page.locator('[data-testid="preflight-app"][data-name="Spotify.exe"]');
    await app.waitFor();
    assert.equal(await app.getByTestId('preflight-proposed').textContent(), pre.apps[0].proposed_behavior);
    await page.getByTestId('preflight-contaminated').filter({ hasText: 'Contaminated if started now.' }).waitFor();
    await page.getByTestId('preflight').screenshot({ path: join(shotDir, 'benchmark-preflight.png') });

    // Deleting it asks first.
    await openPage('processes');
    await rule.getByTestId('rule-delete').click();
    await page.getByTestId('rule-delete-dialog').getByTestId('confirm-yes').click();
    await rule.waitFor({ state: 'detached' });
    assert.ok(!(await getJson('/api/exclusions')).rules.some((r) => r.name === 'Spotify.exe'));
    await page.getByTestId('nav-dashboard').click();
    if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
  });

  await test('sessions: the history, one session with its runs and what the reruns found, and an unreadable file', async () => {
    assert.equal(await command('session unreadable'), 'OK');
    await openPage('sessions');
    const list = await getJson('/api/benchmark/sessions?limit=15');
    await page.getByTestId('sessions-refresh').click();
    await page.locator('[data-testid="session-row"][data-state="unreadable"]').waitFor();
    assert.equal(await page.getByTestId('session-row').count(), list.sessions.length);
    const unreadable = list.sessions.find((s) => s.state === 'unreadable');
    assert.match(await page.getByTestId('session-unreadable-reason').textContent(), new RegExp(unreadable.reason));
    await page.locator(`[data-testid="session-row"][data-id="${abnormalSession}"]`).click();
    const detail = page.locator(`[data-testid="session-detail"][data-id="${abnormalSession}"]`);
    await detail.getByTestId('session-run').nth(1).waitFor();
    const doc = (await getJson(`/api/benchmark/sessions/${abnormalSession}`)).session;
    assert.equal(await detail.getByTestId('session-run').count(), doc.runs.length);
    assert.equal(await detail.getByTestId('session-issue').count(), doc.classifications.length);
    assert.equal(await detail.getByTestId('session-detail-state').textContent(), 'Complete');
    await page.screenshot({ path: join(shotDir, 'sessions.png'), fullPage: true });
    assert.deepEqual(scriptErrors(), []);
  });

  // Turns the launch-changes consent on or off as the settings page does.
  const launchChanges = async (on) => {
    const status = await getJson('/api/automation/consent');
    const offered = Object.keys(status.available).filter((p) => status.available[p].available);
    await page.evaluate(async (b) => (await import('/static/app/api.js')).postJson('/api/automation/consent', b), { parts: { launch_changes: on }, offered });
  };

  await test('memory preparation: a request without permission is answered in the runtime\'s words; an approval round-trips', async () => {
    await openPage('memory');
    // A page of the dashboard's own navigation only.
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('memory')), false);
    const status = page.getByTestId('mem-status');
    const first = await getJson('/api/memory/preparation/status');
    await page.getByTestId('mem-reason').filter({ hasText: first.reason }).waitFor();
    assert.equal(await status.getAttribute('data-state'), first.state);
    assert.equal(await status.getByTestId('mem-state').first().textContent(), first.state.replace(/_/g, ' '));

    // The launch-changes consent is off: the runtime refuses, and says why.
    const requests = countRequests('/api/memory/preparation/request');
    await page.getByTestId('mem-request').click();
    const refused = page.getByTestId('mem-request-answer');
    await refused.waitFor();
    const sent = requests.seen[0];
    assert.equal(sent.postData(), '{}');
    const answer = await (await sent.response()).json();
    assert.equal(answer.ok, false);
    assert.equal(await refused.getAttribute('data-state'), answer.state);
    assert.ok((await refused.textContent()).includes(answer.reason), answer.reason);
    requests.stop();

    // An application's approval, on and off again: the switch follows the server's list.
    const apps = await getJson('/api/memory/preparation/applications');
    assert.equal(apps.ok, true, JSON.stringify(apps));
    assert.ok(apps.applications.length > 0, JSON.stringify(apps));
    assert.equal(await page.locator('[data-testid="mem-app"][data-running="true"]').count(), apps.applications.length);
    const app = apps.applications.find((a) => a.name === 'jusched.exe') || apps.applications[0];
    const row = page.locator(`[data-testid="mem-app"][data-path="${app.path.replace(/\\/g, '\\\\')}"]`);
    assert.equal(await row.getAttribute('data-approved'), 'false');
    const approvals = countRequests('/api/memory/preparation/approval');
    await row.getByTestId('mem-app-approve').click();
    await row.and(page.locator('[data-approved="true"]')).waitFor();
    assert.deepEqual(JSON.parse(approvals.seen[0].postData()), { path: app.path, approved: true });
    assert.deepEqual((await getJson('/api/memory/preparation/applications')).approved_apps, [app.path]);
    await row.getByTestId('mem-app-approve').click();
    await row.and(page.locator('[data-approved="false"]')).waitFor();
    assert.deepEqual(JSON.parse(approvals.seen[1].postData()), { path: app.path, approved: false });
    assert.deepEqual((await getJson('/api/memory/preparation/applications')).approved_apps, []);
    assert.equal(approvals.seen.length, 2);
    approvals.stop();
    assert.deepEqual(scriptErrors(), []);
  });

  await test('memory preparation: a request shows its busy state while it runs, a second click sends nothing, then its outcome', async () => {
    await openPage('memory');
    await launchChanges(true);
    const status = page.getByTestId('mem-status');
    const enabled = page.getByTestId('mem-enabled');
    await enabled.and(page.locator('[data-on]:not([data-on=""])')).waitFor();
    if ((await enabled.getAttribute('data-on')) !== 'true') {
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/memory/preparation/enabled'));
      await enabled.click();
      const a = await (await answered).json();
      assert.equal(a.enabled, true, JSON.stringify(a));
      await enabled.and(page.locator('[data-on="true"]')).waitFor();
      await page.getByTestId('mem-reason').filter({ hasText: a.reason }).waitFor();
    }
    const app = (await getJson('/api/memory/preparation/applications')).applications.find((a) => a.name === 'jusched.exe');
    const row = page.locator(`[data-testid="mem-app"][data-path="${app.path.replace(/\\/g, '\\\\')}"]`);
    await row.getByTestId('mem-app-approve').click();
    await row.and(page.locator('[data-approved="true"]')).waitFor();

    // A program that has just bound memory preparation defers every request
    // for a short grace; this one has been running for a while. Then each
    // memory reading of the preparation waits until the test lets it.
    assert.equal(await command('memory ready', slowWork), 'OK');
    assert.equal(await command('memory hold'), 'OK');
    const requests = countRequests('/api/memory/preparation/request');
    const request = page.getByTestId('mem-request');
    await request.click();
    assert.equal(await command('memory wait', slowWork), 'OK');
    await status.and(page.locator('[data-busy="true"]')).waitFor();
    await page.getByTestId('mem-busy').waitFor();
    assert.equal(await request.isDisabled(), true);
    assert.match(await request.textContent(), /Preparing…|Requesting…/);
    const running = await getJson('/api/memory/preparation/status');
    assert.equal(running.busy, true);
    await page.getByTestId('mem-reason').filter({ hasText: running.reason }).waitFor();
    // A second click while it runs sends no second request.
    await request.click({ force: true });
    await request.dispatchEvent('click');
    assert.equal(requests.seen.length, 1);
    assert.equal(requests.seen[0].postData(), '{}');
    await page.screenshot({ path: join(shotDir, 'memory-preparation-running.png'), fullPage: true });

    // Let it read memory and finish: the page stops at the runtime's own outcome.
    assert.equal(await command('memory free'), 'OK');
    await status.and(page.locator('[data-busy="false"]')).waitFor({ timeout: slowWork });
    const done = await getJson('/api/memory/preparation/status');
    assert.equal(done.busy, false);
    assert.equal(await status.getAttribute('data-state'), done.state);
    await page.getByTestId('mem-reason').filter({ hasText: done.reason }).waitFor();
    await page.getByTestId('mem-busy').waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('mem-outcome').getByTestId('mem-benefit').locator('.fact-value').textContent(), done.benefit);
    assert.equal(await request.isDisabled(), false);
    assert.equal(requests.seen.length, 1);
    requests.stop();
    await page.screenshot({ path: join(shotDir, 'memory-preparation.png'), fullPage: true });

    // Cancel while one runs: the runtime's answer, then its end.
    assert.equal(await command('memory hold'), 'OK');
    await request.click();
    assert.equal(await command('memory wait', slowWork), 'OK');
    await status.and(page.locator('[data-busy="true"]')).waitFor();
    const cancelled = page.waitForResponse((r) => r.url().endsWith('/api/memory/preparation/cancel'));
    await page.getByTestId('mem-cancel').click();
    const cancel = await cancelled;
    assert.equal(cancel.request().postData(), '{}');
    const cancelAnswer = await cancel.json();
    assert.equal(cancelAnswer.reason, 'Preparation was cancelled.');
    await page.getByTestId('mem-reason').filter({ hasText: cancelAnswer.reason }).waitFor();
    assert.equal(await command('memory free'), 'OK');
    await status.and(page.locator('[data-busy="false"]')).waitFor({ timeout: slowWork });
    const ended = await getJson('/api/memory/preparation/status');
    await page.getByTestId('mem-reason').filter({ hasText: ended.reason }).waitFor();

    // As it was: no approval, the switch and the consent off.
    await row.getByTestId('mem-app-approve').click();
    await row.and(page.locator('[data-approved="false"]')).waitFor();
    await enabled.click();
    await enabled.and(page.locator('[data-on="false"]')).waitFor();
    await launchChanges(false);
    assert.deepEqual(scriptErrors(), []);
  });

  await test('learning: navigate("learning") shows each measured group with its verdict and its interval against the noise floor', async () => {
    // Outcomes as the run drivers record them: a group that helps, one that
    // hurts, per-game frame evidence (one table observation only), two
    // more whole-suite results and a learned game.
    for (const g of [2.5, 3.0, 2.0]) assert.equal(await command(`learning outcome cpu_tweaks ${g}`), 'OK');
    for (const g of [-3, -3, -2]) assert.equal(await command(`learning outcome power_plan ${g}`), 'OK');
    for (const g of [4.0, 3.5]) assert.equal(await command(`learning outcome cpu_tweaks ${g} game:skyline_rally:cfg1 play-1`), 'OK');
    assert.equal(await command('learning outcome power_plan 1.5 partial:skyline_rally play-2'), 'OK');
    for (const g of [1.8, 2.6]) assert.equal(await command(`learning outcome optimization_suite ${g}`), 'OK');
    assert.equal(await command('learning session Skyline Rally|71|43|38'), 'OK');

    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('learning')), true);
    await page.getByTestId('page-learning').waitFor();
    assert.equal(await page.getByTestId('nav-learning').getAttribute('aria-current'), 'page');
    const s = await getJson('/api/learning/status');
    await page.getByTestId('tweak-rank').first().waitFor();
    assert.equal(await page.getByTestId('tweak-rank').count(), s.tweaks.length);
    // Ranked as the engine ranks them.
    assert.deepEqual(await page.getByTestId('tweak-rank').evaluateAll((rows) => rows.map((r) => r.dataset.tweak)), s.tweaks.map((t) => t.tweak));
    for (const t of s.tweaks) {
      const row = page.locator(`[data-testid="tweak-rank"][data-tweak="${t.tweak}"]`);
      assert.equal(await row.getByTestId('verdict').getAttribute('data-verdict'), t.verdict, t.tweak);
      const bar = row.getByTestId('tweak-interval');
      assert.equal(Number(await bar.getAttribute('data-value')), t.avg_gain, t.tweak);
      assert.equal(Number(await bar.getAttribute('data-half')), t.ci95, t.tweak);
      assert.equal(await bar.getByTestId('interval-whisker').count(), 1, t.tweak);
      assert.equal(await bar.getByTestId('interval-band').count(), 1, t.tweak);
      assert.equal(await row.getByTestId('tweak-stale').count(), t.stale ? 1 : 0, t.tweak);
      assert.equal(await row.getByTestId('tweak-scope').count(), t.scope_label ? 1 : 0, t.tweak);
    }
    const helps = page.locator('[data-testid="tweak-rank"][data-tweak="cpu_tweaks"]');
    assert.equal(await helps.getByTestId('verdict').textContent(), 'helps');
    assert.match(await helps.getByTestId('tweak-gain').textContent(), /^\+2\.50 % ± \d+\.\d\d %$/);
    assert.equal(await page.locator('[data-testid="tweak-rank"][data-tweak="power_plan"] [data-testid="verdict"]').textContent(), 'hurts');
    // The whisker of the helping group starts beyond the noise band's edge
    // (positions in percent of the one scale every row shares).
    const place = (el) => el.evaluate((e) => ({ left: parseFloat(e.style.left), width: parseFloat(e.style.width) }));
    const band = await place(helps.getByTestId('interval-band'));
    const whisker = await place(helps.getByTestId('interval-whisker'));
    assert.ok(whisker.left > band.left + band.width, JSON.stringify({ band, whisker }));

    // Per-game tables, grouped by context; the partial one is observation only.
    const contexts = Object.keys(s.context_tweaks);
    assert.equal(await page.getByTestId('context-table').count(), contexts.length);
    for (const c of contexts) {
      const table = page.locator(`[data-testid="context-table"][data-context="${c}"]`);
      assert.equal(await table.getByTestId('context-row').count(), s.context_tweaks[c].length, c);
      assert.equal(await table.getByTestId('context-partial').count(), c.startsWith('partial:') ? 1 : 0, c);
    }
    assert.equal(await page.locator('[data-testid="context-table"][data-context="partial:skyline_rally"] [data-testid="context-partial"]').textContent(), 'observation only');

    // The whole-suite history as a plot, with the noise floor band and its numbers.
    const history = page.getByTestId('history-plot');
    assert.ok(s.history.length >= 2, JSON.stringify(s.history));
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid="history-plot"] .plot')?.dataset.points) === n, s.history.length);
    assert.equal(await history.locator('.u-legend .u-series').count(), 4);
    assert.match(await history.locator('.u-legend').textContent(), /Noise floor \+1 %/);
    assert.equal(await history.getByTestId('history-plot-numbers').locator('tbody tr').count(), s.history.length);
    assert.equal(Number(await page.getByTestId('history-interval').getAttribute('data-half')), s.history_stats.ci95);

    // The learned game, with no GPU figure it did not measure shown as a number.
    assert.equal(await page.getByTestId('learned-game').count(), s.games.length);
    const learned = s.games.find((g) => g.game.toLowerCase() === 'skyline rally');
    assert.ok(learned, JSON.stringify(s.games));
    const game = page.locator(`[data-testid="learned-game"][data-game="${learned.game}"]`);
    assert.equal(learned.measured_bias, null);
    assert.match(await game.getByTestId('game-measured').textContent(), /not measured from frames yet/);
    assert.deepEqual(scriptErrors(), []);
    await page.screenshot({ path: join(shotDir, 'learning.png'), fullPage: true });
  });

  await test('game mode: the ProBalance switch round-trips, and says so when its choice holds for this session only', async () => {
    await openPage('gamemode');
    assert.equal(await page.getByTestId('nav-gamemode').getAttribute('aria-current'), 'page');
    // Only the shell's own pages open through navigate().
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('gamemode')), false);
    const probalance = page.getByTestId('gm-probalance');
    await probalance.and(page.locator('[data-on]:not([data-on=""])')).waitFor();
    const sessionOnly = page.getByTestId('gm-probalance-answer-session-only');
    const sent = countRequests('/api/gamemode/probalance');
    // One press: the answer, the switch and the engine's status agree.
    const flip = async (expectSaved) => {
      const before = (await getJson('/api/gamemode/status')).probalance;
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/gamemode/probalance'));
      await probalance.click();
      const a = await (await answered).json();
      assert.deepEqual(JSON.parse(sent.seen.at(-1).postData()), { enabled: !before });
      assert.equal(a.ok, true, JSON.stringify(a));
      assert.equal(a.probalance, !before);
      assert.equal(a.persisted, expectSaved, JSON.stringify(a));
      await probalance.and(page.locator(`[data-on="${!before}"][data-busy="false"]`)).waitFor();
      assert.equal((await getJson('/api/gamemode/status')).probalance, !before);
      return a;
    };
    await flip(true);
    assert.equal(await sessionOnly.count(), 0);
    await flip(true);

    // The settings file cannot be written: the choice holds for this run and the page says so.
    assert.equal(await command('settings unwritable'), 'OK');
    try {
      const a = await flip(false);
      assert.equal(a.message, 'Saved for this session only: Tavrin could not write its settings file.');
      await sessionOnly.waitFor();
      assert.equal((await sessionOnly.textContent()).trim(), 'Saved for this session only: Tavrin could not write its settings file.');
    } finally {
      assert.equal(await command('settings writable'), 'OK');
    }
    // Saved again: the sentence goes, and the switch is back where it was.
    await flip(true);
    await sessionOnly.waitFor({ state: 'detached' });
    assert.equal(sent.seen.length, 4);
    sent.stop();
    assert.deepEqual(scriptErrors(), []);
  });

  await test('game mode: the pause categories show their explanations with the warnings marked, and the apps they add up to', async () => {
    await openPage('gamemode');
    const s = await getJson('/api/gamemode/status');
    const catalog = Object.entries(s.suspend_categories);
    const rows = page.getByTestId('gm-category');
    await rows.first().waitFor();
    assert.equal(await rows.count(), catalog.length);
    let warnings = 0;
    for (const [key, cat] of catalog) {
      const row = page.locator(`[data-testid="gm-category"][data-key="${key}"]`);
      const warn = cat.why.startsWith('WARNING');
      warnings += warn ? 1 : 0;
      assert.equal((await row.getByTestId('gm-category-why').textContent()).trim(), cat.why, key);
      assert.equal(await row.getAttribute('data-warning'), String(warn), key);
      assert.equal(await row.getByTestId('gm-category-warning').count(), warn ? 1 : 0, key);
      assert.equal(await row.getAttribute('data-on'), String(s.suspend_categories_enabled.includes(key)), key);
    }
    assert.ok(warnings > 0, 'the catalog has warned categories');
    const listed = async () => (await page.getByTestId('gm-suspend-list').locator('li').allTextContents()).map((t) => t.trim());
    assert.deepEqual(await listed(), s.suspend_list);

    // A category switched on adds its apps to the list; off again, the list is as it was.
    const off = ([k, cat]) => !s.suspend_categories_enabled.includes(k) && cat.apps.length > 0;
    const [key] = catalog.find((c) => c[0] === 'media' && off(c)) || catalog.find(off);
    const row = page.locator(`[data-testid="gm-category"][data-key="${key}"]`);
    const sent = countRequests('/api/gamemode/suspend-categories');
    const toggle = async (on) => {
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/gamemode/suspend-categories'));
      await row.getByTestId('gm-category-switch').click();
      const a = await (await answered).json();
      assert.equal(a.ok, true, JSON.stringify(a));
      assert.equal(a.categories.includes(key), on);
      await row.and(page.locator(`[data-on="${on}"]`)).waitFor();
      await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('[data-testid="gm-suspend-list"] li')].map((li) => li.textContent.trim())) === want,
        JSON.stringify(a.suspend_list));
      return a;
    };
    const on = await toggle(true);
    const sentOn = JSON.parse(sent.seen[0].postData()).categories;
    assert.deepEqual([...sentOn].sort(), [...s.suspend_categories_enabled, key].sort());
    assert.ok(on.suspend_list.length > s.suspend_list.length, JSON.stringify(on));
    await page.screenshot({ path: join(shotDir, 'game-mode.png'), fullPage: true });
    const back = await toggle(false);
    assert.deepEqual(back.suspend_list, s.suspend_list);
    assert.deepEqual([...back.categories].sort(), [...s.suspend_categories_enabled].sort());
    sent.stop();

    // The other views read as they came.
    await page.getByTestId('gm-stutter-label').filter({ hasText: 'Based on CPU/GPU/RAM, not frame data' }).waitFor();
    await page.getByTestId('gm-profile-row').first().waitFor({ state: 'attached' });
    assert.equal(await page.getByTestId('gm-profile-row').count(), (await getJson('/api/gamemode/profiles')).length);
    assert.deepEqual(scriptErrors(), []);
  });

  await test('games: navigate("games") opens the library; a launched game appears with its learning state in words, a notice and the demand panel', async () => {
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('games')), true);
    await page.getByTestId('page-games').waitFor();
    await page.getByTestId('games-list').waitFor();
    // The demand panel follows the stats pushes: the record's own label.
    await page.getByTestId('games-demand').and(page.locator('[data-state="current"]')).waitFor();
    const path = 'C:\\Games\\Starfall Tactics\\StarfallTactics.exe';
    const launched = await command(`launch ${path}`);
    assert.match(launched, /^OK \d+$/, launched);
    const pid = launched.replace(/^OK /, '');
    // The watcher's launch: a quiet notice, and the card once the library recorded it.
    await page.getByTestId('game-notice').and(page.locator('[data-type="launch"]')).first().waitFor();
    const card = page.locator('[data-testid="game-card"]').filter({ has: page.getByTestId('game-exe').filter({ hasText: 'StarfallTactics.exe' }) });
    await card.waitFor();
    assert.equal((await card.getByTestId('game-learning-label').textContent()).trim(), 'No learning data yet');
    assert.equal(await card.getByTestId('game-learning-progress').count(), 0);
    await card.getByTestId('game-art-placeholder').waitFor();
    const doc = await getJson('/api/games/library');
    const entry = doc.games.find((g) => g.exe === 'StarfallTactics.exe');
    assert.ok(entry, JSON.stringify(doc.games.map((g) => g.exe)));
    assert.equal(entry.learning.progress, null);
    assert.equal(entry.art, null);
    assert.equal(await card.getAttribute('data-key'), entry.key);
    // Played first: the game just played leads the list.
    assert.equal(await page.getByTestId('game-card').first().getAttribute('data-key'), doc.games[0].key);
    // The home page carries the same demand panel.
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
    await page.getByTestId('home-demand').and(page.locator('[data-state="current"]')).waitFor();
    assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('games')), true);
    await card.waitFor();
    await page.screenshot({ path: join(shotDir, 'games.png'), fullPage: true });
    // The watcher stops: the game's session ends, and the notice says so.
    assert.equal(await command('watcher stop'), 'OK');
    await page.getByTestId('game-notice').and(page.locator('[data-type="exit"]')).first().waitFor();
    assert.equal(await command(`end ${pid}`), 'OK');
    assert.deepEqual(scriptErrors(), []);
  });

  await test('games: the demand panel shows the record as it comes and greys once its validity ran out without a new push', async () => {
    await openPage('games');
    const record = {
      schema_version: 1, game: 'StarfallTactics', session_id: 's-1', pid: 4242, created: 1.0, active: true,
      resource_availability: 'partial', coverage: ['cpu', 'memory'], pressure_flags: ['cpu', 'memory'],
      frame_condition: 'unavailable', capture_state: 'blocked', action_state: 'observing', observed_at: null,
      window_seconds: 12.0, label: 'Sustained CPU + memory usage',
      detail: 'Frame capture is blocked on this path. System-wide readings do not identify match stages or main-thread pressure.',
      source: 'system_counters', revision: 3, sequence: 9, sent_at: 0, age_seconds: 0.5, valid_for_seconds: 0.2, game_key: 'starfalltactics',
    };
    assert.equal(await command(`demand ${JSON.stringify(record)}`), 'OK');
    try {
      const panel = page.getByTestId('games-demand');
      await panel.getByTestId('games-demand-label').filter({ hasText: record.label }).waitFor();
      assert.equal((await panel.getByTestId('games-demand-detail').textContent()).trim(), record.detail);
      for (const [id, value] of [['availability', 'partial'], ['coverage', 'cpu,memory'], ['pressure', 'cpu,memory'],
        ['capture', 'blocked'], ['frames', 'unavailable'], ['action', 'observing']]) {
        assert.equal(await panel.getByTestId(`games-demand-${id}`).getAttribute('data-value'), value, id);
      }
      // Valid for 0.2 s: greyed until the next push brings a fresh record.
      await panel.and(page.locator('[data-state="expired"]')).waitFor();
      assert.equal(await command(`demand ${JSON.stringify({ ...record, valid_for_seconds: null, label: 'Watching available readings' })}`), 'OK');
      await panel.getByTestId('games-demand-label').filter({ hasText: 'Watching available readings' }).waitFor();
      assert.equal(await panel.getAttribute('data-state'), 'current');
      await page.getByTestId('games-demand').screenshot({ path: join(shotDir, 'games-demand.png') });
    } finally {
      assert.equal(await command('demand clear'), 'OK');
    }
    assert.deepEqual(scriptErrors(), []);
  });

  await test('games: a frame-pacing target out of range shows the server\'s sentence beside the field; a whole number in range is kept', async () => {
    await openPage('games');
    const card = page.getByTestId('game-card').first();
    await card.waitFor();
    const key = await card.getAttribute('data-key');
    const target = card.getByTestId('game-target');
    const sent = countRequests('/api/games/target-fps');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/games/target-fps'));
    await target.getByTestId('game-target-input').fill('23');
    await target.getByTestId('game-target-save').click();
    const refused = await answered;
    assert.equal(refused.status(), 400);
    const body = await refused.json();
    assert.equal(body.ok, false);
    assert.deepEqual(JSON.parse(sent.seen[0].postData()), { game: key, fps: 23 });
    const refusal = target.getByTestId('game-target-refusal');
    await refusal.waitFor();
    assert.equal((await refusal.textContent()).trim(), body.message);
    assert.match(body.message, /24/);
    // In range: kept, and the card reads it back.
    const kept = page.waitForResponse((r) => r.url().endsWith('/api/games/target-fps'));
    await target.getByTestId('game-target-input').fill('144');
    await target.getByTestId('game-target-save').click();
    const ok = await (await kept).json();
    assert.equal(ok.ok, true, JSON.stringify(ok));
    assert.equal(ok.target_fps, 144);
    await target.getByTestId('game-target-answer').waitFor();
    assert.equal(await target.getByTestId('game-target-refusal').count(), 0);
    await page.waitForFunction((k) => document.querySelector(`[data-testid="game-card"][data-key="${k}"] [data-testid="game-target-input"]`)?.value === '144', key);
    // Cleared again with null.
    const cleared = page.waitForResponse((r) => r.url().endsWith('/api/games/target-fps'));
    await target.getByTestId('game-target-clear').click();
    assert.equal((await (await cleared).json()).target_fps, null);
    assert.deepEqual(JSON.parse(sent.seen.at(-1).postData()), { game: key, fps: null });
    sent.stop();
    assert.deepEqual(scriptErrors(), []);
  });

  await test('games: the add-a-game control sends {} and adds the game the picker answered', async () => {
    await openPage('games');
    await page.getByTestId('games-list').waitFor();
    const sent = countRequests('/api/games/add');
    // Cancelled: nothing changes.
    assert.equal(await command('dialog cancel'), 'OK');
    let answered = page.waitForResponse((r) => r.url().endsWith('/api/games/add'));
    await page.getByTestId('game-add').click();
    assert.equal((await (await answered).json()).cancelled, true);
    await page.getByTestId('game-add-cancelled').waitFor();
    // A game executable: added, and its card appears.
    assert.equal(await command('dialog C:\\Games\\Lantern Keep\\LanternKeep.exe'), 'OK');
    answered = page.waitForResponse((r) => r.url().endsWith('/api/games/add'));
    await page.getByTestId('game-add').click();
    const a = await (await answered).json();
    assert.equal(a.ok, true, JSON.stringify(a));
    assert.equal(a.already_present, false);
    await page.getByTestId('game-add-added').waitFor();
    for (const r of sent.seen) assert.deepEqual(JSON.parse(r.postData()), {});
    assert.equal(sent.seen.length, 2);
    sent.stop();
    const card = page.locator(`[data-testid="game-card"][data-key="${a.key}"]`);
    await card.waitFor();
    assert.equal((await card.getByTestId('game-learning-label').textContent()).trim(), 'No learning data yet');
    assert.equal(await card.getByTestId('game-learning-progress').count(), 0);
    assert.equal((await card.getByTestId('game-last').locator('.fact-value').textContent()).trim(), '—');
    await page.screenshot({ path: join(shotDir, 'games-added.png'), fullPage: true });
    assert.deepEqual(scriptErrors(), []);
  });

  // Situational learning, the learning page's reset and the benchmark page's
  // stock-reference recapture.
  await situationalCases({ test, page, command, getJson, openPage, shotDir, scriptErrors, csrfToken });

  await test('every POST of the benchmark, frame-capture, sessions, processes, memory-preparation, learning, game mode and games pages carried X-Tavrin-CSRF', async () => {
    page.off('request', notePost);
    for (const path of ['/api/benchmark/run', '/api/benchmark/verification/cancel', '/api/benchmark/verification/config', '/api/benchmark/fps',
      '/api/process-control/confirm', '/api/process-control/pause', '/api/process-control/resume', '/api/protection/set', '/api/memory/purge-standby',
      '/api/exclusions/rule', '/api/exclusions/rule/delete', '/api/memory/preparation/request', '/api/memory/preparation/cancel',
      '/api/memory/preparation/approval', '/api/memory/preparation/enabled', '/api/automation/consent',
      '/api/gamemode/probalance', '/api/gamemode/suspend-categories', '/api/games/target-fps', '/api/games/add']) {
      assert.ok(posts.some((p) => p.url.endsWith(path)), path);
    }
    for (const p of posts) assert.equal(p.csrf, csrfToken, p.url);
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
