// The situational learning page, the learning page's reset and the benchmark
// page's stock-reference recapture: the switch sends a real boolean and the
// page shows the runtime's own reason; each game's background apps with
// their verdicts and the lower bound of their lift against the 0.2 margin;
// the empty timeline in words; the reset only after its confirmation, with
// the server's sentence when the evidence could not be saved; the
// recapture's busy answer in words beside it. Every POST carries the CSRF
// header.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, getJson, openPage, page, postRecorder, scriptErrors, shotDir } from './harness.mjs';

// Forty labelled frame windows of one game over five sessions: discord.exe
// runs in the first twenty, eighteen of them degraded (two of the twenty
// without it), so its lift's lower bound clears the margin; steam.exe runs
// in every other window, as often degraded as not; chrome.exe runs in all
// of them, so nothing is known of the game without it.
function situationRows() {
  const rows = [];
  for (let i = 0; i < 40; i++) {
    const degraded = i < 18 || i >= 38;
    const hogs = ['chrome.exe'];
    if (i < 20) hogs.push('discord.exe');
    if (i % 2 === 0) hogs.push('steam.exe');
    rows.push({ health: degraded ? 'degraded' : 'healthy', hogs, session_id: `situ-s${i % 5}`, capture_id: `situ-c${i}`, ram_high: i < 20 });
  }
  return rows;
}

// Every POST of these pages, with its CSRF header, checked at the end; and
// the bodies and counts of the three controls' own.
const recorded = postRecorder();
await recorded.start();
const posts = [];
const notePost = (r) => {
  if (r.method() !== 'POST') return;
  for (const path of ['/api/situational/enable', '/api/learning/reset', '/api/benchmark/recapture-original'])
    if (r.url().endsWith(path)) posts.push({ path, csrf: r.headers()['x-tavrin-csrf'], body: r.postData() });
};
page.on('request', notePost);
const sentTo = (path) => posts.filter((p) => p.path === path);
const dismissBanner = async () => {
  if (await page.getByTestId('error-banner').count()) await page.getByTestId('error-banner').getByRole('button').click();
};

await test('situational learning: the switch sends true and the page shows the runtime\'s reason; each game\'s apps are drawn against 0.2; the timeline has no reports yet', async () => {
  const folded = await command(`situations Skyline Rally|${JSON.stringify(situationRows())}`);
  assert.equal(folded, 'OK 40');
  await openPage('situational');
  assert.equal(await page.getByTestId('nav-situational').getAttribute('aria-current'), 'page');
  // A page of the dashboard's own navigation: the shell cannot ask for it.
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('situational')), false);
  await page.getByTestId('situ-status').waitFor();
  assert.match(await page.getByTestId('situ-recorded').textContent(), /background apps.*1 % lows/);

  const toggle = page.getByTestId('situ-enabled');
  const flip = async (to) => {
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/situational/enable'));
    await toggle.and(page.locator(`[data-on="${!to}"][data-busy="false"]`)).click();
    assert.equal((await answered).status(), 200);
    assert.deepEqual(JSON.parse(sentTo('/api/situational/enable').at(-1).body), { enabled: to });
    await page.locator(`[data-testid="situ-status"][data-enabled="${to}"]`).waitFor();
    await toggle.and(page.locator(`[data-on="${to}"][data-busy="false"]`)).waitFor();
  };
  // Off to begin with, as recording is by default.
  const before = await getJson('/api/situational/status');
  if (before.enabled) await flip(false);
  await flip(true);
  const s = await getJson('/api/situational/status');
  assert.equal(s.enabled, true);
  assert.equal(typeof s.runtime.reason, 'string');
  assert.equal((await page.getByTestId('situ-reason').textContent()).trim(), s.runtime.reason);
  // Resource learning follows the switch, in its own words.
  assert.notEqual(s.resource_learning.state, 'disabled');
  assert.equal((await page.getByTestId('situ-resources').getByTestId('game-resources-reason').textContent()).trim(), s.resource_learning.reason);
  // No frame window while no game plays: said so, and no plot of nothing.
  await page.getByTestId('situ-windows-none').waitFor();
  await page.getByTestId('situ-demand').waitFor();
  // Windows as the runtime lists them: one series per health, a legend, and their numbers.
  const drawn = await page.evaluate(async () => {
    const { render } = await import('preact');
    const { html } = await import('/static/app/html.js');
    const { WindowsPlot } = await import('/static/app/pages/situational.js');
    const box = document.createElement('div');
    box.style.width = '800px';
    document.body.append(box);
    const w = (end, fps, health) => ({ end_ts: end, fps_p1: fps, frametime_p99_ms: 1000 / fps, health, hogs: ['discord.exe'] });
    render(html`<${WindowsPlot} windows=${[w(100, 58.5, 'healthy'), w(105, 31.2, 'degraded'), w(110, 60.1, 'healthy'), w(115, 44, null)]} />`, box);
    for (let i = 0; i < 200 && !Number(box.querySelector('.plot')?.dataset.points); i++) await new Promise((r) => setTimeout(r, 10));
    const out = {
      points: Number(box.querySelector('.plot')?.dataset.points),
      legend: [...box.querySelectorAll('.u-legend .u-series th')].map((e) => e.textContent.trim()),
      rows: [...box.querySelectorAll('.numbers tbody tr')].map((r) => r.children[3].textContent),
    };
    render(null, box);
    box.remove();
    return out;
  });
  assert.equal(drawn.points, 4);
  assert.deepEqual(drawn.legend.slice(1), ['Healthy windows', 'Degraded windows', 'Health not judged']);
  assert.deepEqual(drawn.rows, ['healthy', 'degraded', 'healthy', 'not judged']);

  // The game's background apps, as the engine ranks them, each with its verdict.
  const games = (await getJson('/api/situational/situations')).games;
  const skyline = games.find((g) => g.game === 'skyline rally');
  assert.ok(skyline && skyline.enough, JSON.stringify(games));
  const card = page.locator('[data-testid="situ-game"][data-game="skyline rally"]');
  await card.waitFor();
  assert.deepEqual(await card.getByTestId('situ-hog').evaluateAll((rows) => rows.map((r) => r.dataset.hog)), skyline.hogs.map((x) => x.name));
  const verdicts = Object.fromEntries(skyline.hogs.map((x) => [x.name, x.verdict]));
  assert.deepEqual(verdicts, { 'discord.exe': 'correlated', 'steam.exe': 'no_link', 'chrome.exe': 'learning' });
  for (const hog of skyline.hogs) {
    const row = card.locator(`[data-testid="situ-hog"][data-hog="${hog.name}"]`);
    assert.equal(await row.getByTestId('situ-verdict').getAttribute('data-verdict'), hog.verdict, hog.name);
    // A link in the data, never worded as a cause.
    assert.doesNotMatch(await row.textContent(), /caus/i, hog.name);
    const lift = row.getByTestId('situ-lift');
    assert.equal(Number(await lift.getAttribute('data-low')), hog.lift_ci_low, hog.name);
    assert.equal(await lift.getAttribute('data-clears'), String(hog.lift_ci_low >= 0.2), hog.name);
  }
  // The correlated app's lower bound lies beyond the 0.2 line, the others' short of it.
  const left = (el) => el.evaluate((e) => parseFloat(e.style.left));
  const discord = card.locator('[data-testid="situ-hog"][data-hog="discord.exe"] [data-testid="situ-lift"]');
  assert.ok((await left(discord.getByTestId('situ-low-dot'))) > (await left(discord.getByTestId('situ-margin'))));
  const steam = card.locator('[data-testid="situ-hog"][data-hog="steam.exe"] [data-testid="situ-lift"]');
  assert.ok((await left(steam.getByTestId('situ-low-dot'))) < (await left(steam.getByTestId('situ-margin'))));
  assert.equal((await card.getByTestId('situ-verdict').first().textContent()).trim(), 'seen with worse frames');
  await card.getByTestId('situ-memory').waitFor();

  // No session report stored yet: said in words.
  assert.deepEqual((await getJson('/api/situational/timeline')).rows, []);
  assert.match(await page.getByTestId('situ-timeline-none').textContent(), /^No session reports yet/);
  await page.screenshot({ path: join(shotDir, 'situational.png'), fullPage: true });

  // Off again, as the other cases found it; that sends a real false.
  await flip(false);
  assert.equal((await getJson('/api/situational/status')).enabled, false);
  assert.deepEqual(scriptErrors(), []);
});

await test('learning: the reset says what it clears before anything is sent; an unsaved evidence file shows the server\'s sentence; a saved reset empties the page', async () => {
  await openPage('learning');
  await page.getByTestId('learning-status').waitFor();
  const start = page.getByTestId('learning-reset-start');
  const dialog = page.getByTestId('learning-reset-confirm');
  // Asked, and cancelled: nothing is sent.
  await start.click();
  await dialog.waitFor();
  assert.equal(await dialog.getByTestId('learning-reset-cleared').locator('li').count(), 4);
  await page.screenshot({ path: join(shotDir, 'learning-reset-confirm.png') });
  assert.match(await dialog.textContent(), /every learned game.*whole-suite benchmark history.*situational evidence/s);
  await dialog.getByTestId('confirm-no').click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(sentTo('/api/learning/reset').length, 0);

  // The evidence cannot be saved: the server's 500 sentence beside the control.
  assert.equal(await command('evidence unwritable'), 'OK');
  try {
    await start.click();
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/learning/reset'));
    await dialog.getByTestId('confirm-yes').click();
    const a = await answered;
    assert.equal(a.status(), 500);
    const body = await a.json();
    const refusal = page.getByTestId('learning-reset-refusal');
    await refusal.waitFor();
    assert.equal(await refusal.getAttribute('data-status'), '500');
    assert.match(await refusal.textContent(), new RegExp(`^${body.message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
    assert.equal(body.message, 'Evidence was cleared in memory, but the situational file could not be saved.');
    await dialog.waitFor({ state: 'detached' });
  } finally {
    assert.equal(await command('evidence writable'), 'OK');
  }
  await dismissBanner();

  // Saved: the model's own sentence, and the page read again shows no measured group.
  assert.equal(await command('learning outcome cpu_tweaks 2.5'), 'OK');
  await page.getByTestId('learning-reload').click();
  await page.getByTestId('tweak-rank').first().waitFor();
  await start.click();
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/learning/reset'));
  await dialog.getByTestId('confirm-yes').click();
  assert.equal((await answered).status(), 200);
  assert.equal((await page.getByTestId('learning-reset-result').textContent()).trim(), 'Learning model reset.');
  assert.equal(await page.getByTestId('learning-reset-refusal').count(), 0);
  await page.getByTestId('tweak-none').waitFor();
  assert.deepEqual((await getJson('/api/learning/status')).tweaks, []);
  assert.equal(sentTo('/api/learning/reset').length, 2);
  assert.deepEqual(scriptErrors(), []);
  await page.screenshot({ path: join(shotDir, 'learning-reset.png'), fullPage: true });
});

await test('benchmark: the stock-reference recapture asks first; while another measurement runs its busy answer is shown in words beside it and the control works again; alone it is busy, sends once and shows the new reference', async () => {
  await dismissBanner();
  await openPage('benchmark');
  const card = page.getByTestId('recapture');
  const startButton = card.getByTestId('recapture-start');
  await startButton.waitFor();
  // Asked first; Cancel sends nothing.
  await startButton.click();
  await page.getByTestId('recapture-confirm').waitFor();
  assert.match(await page.getByTestId('recapture-confirm').textContent(), /replaced and cannot be brought back/);
  await page.getByTestId('recapture-confirm').getByTestId('confirm-no').click();
  assert.equal(sentTo('/api/benchmark/recapture-original').length, 0);

  // Another client's run holds the benchmark.
  assert.equal(await command('bench hold'), 'OK');
  await page.evaluate(async (token) => {
    window.tavrinHeldRun = fetch('/api/benchmark/run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tavrin-CSRF': token },
      body: JSON.stringify({ role: 'after' }),
    }).then((r) => r.status);
  }, recorded.token);
  try {
    assert.equal(await command('bench wait', 90000), 'OK');
    await startButton.click();
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/benchmark/recapture-original'));
    await page.getByTestId('recapture-confirm').getByTestId('confirm-yes').click();
    const a = await answered;
    assert.equal(a.status(), 409);
    assert.equal((await a.json()).error, 'benchmark_active');
    const refusal = card.getByTestId('recapture-refusal');
    await refusal.waitFor();
    assert.equal(await refusal.getAttribute('data-status'), '409');
    assert.match(await refusal.textContent(), /^\s*Another measurement is running\. Wait for it to finish, then try again\./);
    // Usable again at once, and only the one request went out.
    await card.and(page.locator('[data-busy="false"]')).waitFor();
    assert.equal(await startButton.isEnabled(), true);
    assert.equal((await startButton.textContent()).trim(), 'Measure the stock reference again');
    assert.equal(sentTo('/api/benchmark/recapture-original').length, 1);
    await page.screenshot({ path: join(shotDir, 'benchmark-recapture-busy.png'), fullPage: true });
  } finally {
    assert.equal(await command('bench free'), 'OK');
    assert.equal(await page.evaluate(() => window.tavrinHeldRun), 200);
  }
  await dismissBanner();

  // Nothing else measures now: the busy state while it runs, a second click
  // sends nothing, then the new reference.
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/benchmark/recapture-original'), { timeout: 180000 });
  await startButton.click();
  await page.getByTestId('recapture-confirm').getByTestId('confirm-yes').click();
  await card.and(page.locator('[data-busy="true"]')).waitFor();
  await card.getByTestId('recapture-progress').waitFor();
  assert.equal(await startButton.isDisabled(), true);
  assert.equal((await startButton.textContent()).trim(), 'Measuring the reference…');
  await startButton.dispatchEvent('click');
  const a = await answered;
  assert.equal(a.status(), 200);
  const reference = await a.json();
  await card.getByTestId('recapture-result').waitFor();
  assert.equal(await card.getByTestId('recapture-refusal').count(), 0);
  if (typeof reference.data?.score === 'number') assert.match(await card.getByTestId('recapture-result').textContent(), new RegExp(`score ${Math.round(reference.data.score)}`));
  assert.equal(sentTo('/api/benchmark/recapture-original').length, 2);
  await page.screenshot({ path: join(shotDir, 'benchmark-recapture.png'), fullPage: true });
  assert.deepEqual(scriptErrors(), []);
});

await test('every POST of the situational, learning-reset and recapture controls carried X-Tavrin-CSRF', async () => {
  page.off('request', notePost);
  recorded.stop();
  for (const path of ['/api/situational/enable', '/api/learning/reset', '/api/benchmark/recapture-original'])
    assert.ok(recorded.posts.some((p) => p.url.endsWith(path)), path);
  for (const p of recorded.posts) assert.equal(p.csrf, recorded.token, p.url);
});
