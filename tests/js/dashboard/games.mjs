// Memory preparation, learning, game mode and games; then the CSRF check
// over every POST since the measurement pages.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  command,
  countRequests,
  getJson,
  launchChanges,
  openPage,
  page,
  pagePosts,
  scriptErrors,
  shotDir,
  slowWork,
} from './harness.mjs';

await test('memory preparation: a request without permission is answered in the runtime\'s words; an approval round-trips', async () => {
  await openPage('memory');
  // A page of the dashboard's own navigation only.
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('memory')), false);
  const status = page.getByTestId('mem-status');
  const first = await getJson('/api/memory/preparation/status');
  await page.getByTestId('mem-reason').filter({ hasText: first.reason }).waitFor();
  assert.equal(await status.getAttribute('data-state'), first.state);
  // The state in words, never its key.
  const shownState = await status.getByTestId('mem-state').first().textContent();
  assert.match(shownState, /^[A-Z][^_]*$/);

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
  // A game is running, so the artwork worker has not looked for its picture yet.
  assert.equal(entry.art.fetch_state, 'pending');
  assert.equal(entry.art.url, null);
  assert.equal(await card.getAttribute('data-key'), entry.key);
  // Played first: the game just played leads the list.
  assert.equal(await page.getByTestId('game-card').first().getAttribute('data-key'), doc.games[0].key);
  // The home page carries the same demand panel.
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
  await page.getByTestId('home-demand').and(page.locator('[data-state="current"]')).waitFor();
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('games')), true);
  await card.waitFor();
  await page.screenshot({ path: join(shotDir, 'games.png'), fullPage: true });
  // The watcher stops: the notice says so, and that the game runs on.
  assert.equal(await command('watcher stop'), 'OK');
  await page.getByTestId('game-notice').and(page.locator('[data-type="exit"]')).filter({ hasText: 'Tavrin stopped watching; the game itself runs on.' }).first().waitFor();
  assert.equal(await command(`end ${pid}`), 'OK');
  assert.deepEqual(scriptErrors(), []);
});

await test('games: a capturable game\'s card never reads "Frame capture is off" while game mode holds its capture permission', async () => {
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('games')), true);
  await page.getByTestId('games-list').waitFor();
  const launched = await command('launch C:\\Games\\Comet Racer\\CometRacer.exe');
  assert.match(launched, /^OK \d+$/, launched);
  const pid = launched.replace(/^OK /, '');
  const card = page.locator('[data-testid="game-card"]').filter({ has: page.getByTestId('game-exe').filter({ hasText: 'CometRacer.exe' }) });
  await card.waitFor();
  // The permission game mode was given at the launch, and what it holds of it.
  const health = await getJson('/api/gamemode/frame-health');
  assert.equal(health.game, 'CometRacer.exe', JSON.stringify(health));
  assert.equal(health.capture_policy.allowed, true, JSON.stringify(health.capture_policy));
  // A permission proves itself for 10 s; game mode renews it once a window.
  // Past that, the card still reads what game mode holds.
  const until = Date.now() + 12500;
  while (Date.now() < until) {
    const doc = await getJson('/api/games/library');
    const entry = doc.games.find((g) => g.exe === 'CometRacer.exe');
    const frames = entry?.learning?.limit?.frames;
    assert.notEqual(frames?.code, 'capture_policy_unverified', JSON.stringify(entry?.learning));
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.equal((await getJson('/api/gamemode/frame-health')).capture_state.state, 'held');
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('dashboard')), true);
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('games')), true);
  await card.waitFor();
  assert.equal(await card.getByText('Frame capture is off').count(), 0);
  assert.equal(await command('watcher stop'), 'OK');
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

await test('every POST of the benchmark, frame-capture, sessions, processes, memory-preparation, learning, game mode and games pages carried X-Tavrin-CSRF', async () => {
  pagePosts.stop();
  for (const path of ['/api/benchmark/run', '/api/benchmark/verification/cancel', '/api/benchmark/verification/config', '/api/benchmark/fps',
    '/api/process-control/confirm', '/api/process-control/pause', '/api/process-control/resume', '/api/protection/set', '/api/memory/purge-standby',
    '/api/exclusions/rule', '/api/exclusions/rule/delete', '/api/memory/preparation/request', '/api/memory/preparation/cancel',
    '/api/memory/preparation/approval', '/api/memory/preparation/enabled', '/api/automation/consent',
    '/api/gamemode/probalance', '/api/gamemode/suspend-categories', '/api/games/target-fps', '/api/games/add']) {
    assert.ok(pagePosts.posts.some((p) => p.url.endsWith(path)), path);
  }
  for (const p of pagePosts.posts) assert.equal(p.csrf, pagePosts.token, p.url);
});

await test('games: the cover-art download switch saves each choice and reads it back', async () => {
  assert.equal(await page.evaluate(() => window.TavrinRouter.navigate('games')), true);
  const sw = page.getByTestId('games-art-switch');
  await page.locator('[data-testid="games-art-switch"][data-on]:not([data-on=""])').waitFor();
  const before = (await getJson('/api/games/art-settings')).enabled;
  assert.equal(await sw.getAttribute('data-on'), String(before));
  const sent = countRequests('/api/games/art-settings');
  await sw.click();
  await page.locator(`[data-testid="games-art-switch"][data-on="${!before}"][data-busy="false"]`).waitFor();
  assert.equal((await getJson('/api/games/art-settings')).enabled, !before);
  await sw.click();
  await page.locator(`[data-testid="games-art-switch"][data-on="${before}"][data-busy="false"]`).waitFor();
  assert.equal((await getJson('/api/games/art-settings')).enabled, before);
  const posts = sent.seen.filter((r) => r.method() === 'POST');
  sent.stop();
  assert.deepEqual(posts.map((r) => JSON.parse(r.postData())), [{ enabled: !before }, { enabled: before }]);
});
