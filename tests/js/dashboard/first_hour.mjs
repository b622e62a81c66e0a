// The first hour of a new player, page by page in the order a new user takes
// them: home, frame capture (before game mode follows a game: the collector
// it keeps for that game holds the capture tool), games, benchmark, game
// mode without and with the permission for changes while a game runs,
// Smart Optimize, processes, memory preparation and learning, restore. Each
// page is checked for the sentences that say what the program does, and its
// whole visible text for raw internal keys: a GUID, a snake_case word, a
// "never" shown as the first of January 1970.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, getJson, launchChanges, launchUrl, openPage, page, scriptErrors, shotDir, untilNoGameRuns } from './harness.mjs';

const GUID = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/i;
// A snake_case word: an internal key. File names (SkylineRally_Data,
// EasyAntiCheat_EOS.exe) are a program's own names and stay.
const SNAKE = /(?<![\w.\\/-])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![\w.\\/-])/;
const NEVER_DATE = /\b1 Jan(?:uary)?,? (?:1970,? )?0?[01]:00|\b1970\b/;

// The visible text of the page's main part (or of the given parts of it)
// with its raw keys, if any.
async function rawKeys(what, parts = [page.locator('main')]) {
  const text = (await Promise.all(parts.map((p) => p.innerText()))).join('\n');
  const found = [];
  for (const [name, re] of [['GUID', GUID], ['snake_case key', SNAKE], ['never date', NEVER_DATE]]) {
    const m = re.exec(text);
    if (m) found.push(`${name} "${m[0]}" in …${text.slice(Math.max(0, m.index - 60), m.index + 60)}…`);
  }
  assert.deepEqual(found, [], `raw keys on ${what}`);
  await page.screenshot({ path: join(shotDir, `${what}.png`), fullPage: true });
}

await test('a new player opens the dashboard', async () => {
  const res = await page.goto(launchUrl);
  assert.equal(res.status(), 200);
  await page.getByTestId('connection').and(page.locator('[data-status="live"]')).waitFor();
  await page.getByTestId('stat-cpu').locator('.stat-number').waitFor();
  await rawKeys('home');
});

await test('frame capture: before and after windows end in a verdict in words, and a window shows its time-weighted 0.1 % low', async () => {
  await openPage('fps');
  await page.getByTestId('fps-target').selectOption('SkylineRally.exe');
  await page.locator('[data-testid="fps-gate"][data-allowed="true"]').waitFor();
  await page.getByTestId('fps-seconds').fill('5');
  let captured = 0;
  for (const role of ['before', 'after'])
    for (let n = 1; n <= 3; n++) {
      const done = page.waitForResponse((r) => r.url().endsWith('/api/benchmark/fps'));
      await page.getByTestId(`fps-capture-${role}`).click();
      const answer = await (await done).json();
      assert.equal(answer.recorded, true, JSON.stringify(answer).slice(0, 600));
      await page.locator(`[data-testid="fps-window"]:nth-child(1)`).waitFor();
      await page.waitForFunction((k) => document.querySelectorAll('[data-testid="fps-window"]').length === k, ++captured);
    }
  await page.locator('[data-testid="fps-side-after"][data-count="3"]').waitFor();
  const verdict = page.getByTestId('fps-verdict');
  await verdict.waitFor();
  const said = await verdict.innerText();
  assert.match(said, /^(No measurable difference: [±+−]\d+\.\d FPS, inside the noise between windows|(Faster: \+|Slower: −)\d+\.\d FPS average, 1 % low [±+−]\d+\.\d)$/);
  // No change is credited with a gain that is none.
  if (!said.startsWith('Faster')) {
    await page.getByTestId('fps-credited-none').filter({ hasText: 'None: the after windows are not faster' }).waitFor();
    assert.equal(await page.getByTestId('fps-credited').count(), 0);
  }
  assert.match(await page.getByTestId('fps-window').first().getByTestId('fps-p01-integral').innerText(), /^\d+\.\d\s*FPS 0\.1 % low, by time$/);
  // Each window plots its frame times over time, its hitches marked.
  const trace = page.getByTestId('fps-window').first().getByTestId('fps-trace');
  await trace.waitFor();
  const frames = Number(await trace.getAttribute('data-frames'));
  assert.ok(frames > 100, `${frames} frames plotted`);
  await trace.locator(`[data-points="${frames}"]`).waitFor();
  const hitches = Number(await trace.getAttribute('data-hitches'));
  assert.match(await trace.locator('figcaption').innerText(),
    hitches === 0 ? /^Frame times over the window: no hitch$/ : /^Frame times over the window, with (its hitch|its \d+ hitches) marked$/);
  assert.equal(await page.getByTestId('fps-trace').count(), 6);
  await rawKeys('fps');
});

await test('games: a new player is told why no game is listed, switches auto-detect on and starts watching; the running game is named by its product name', async () => {
  await openPage('games');
  await page.getByTestId('games-not-watching').filter({ hasText: 'Tavrin is not watching for games, so a game you play now is not added here.' }).waitFor();
  await page.getByTestId('games-autodetect-off').filter({ hasText: 'Auto-detect is off: Tavrin adds only the games it knows by name' }).waitFor();
  await rawKeys('games-empty');
  await page.getByTestId('games-autodetect-on').click();
  await page.getByTestId('games-autodetect-off').waitFor({ state: 'detached' });
  await page.getByTestId('games-start-watching').click();
  await page.getByTestId('games-not-watching').waitFor({ state: 'detached' });
  // The game the watcher found at its first pass, by its executable's product name.
  const card = page.getByTestId('game-card').filter({ hasText: 'SkylineRally.exe' });
  await card.filter({ hasText: 'Skyline Rally' }).waitFor();
  assert.equal(await card.getByTestId('game-name-derived').count(), 0);
  // Its capture is allowed: it wears no other game's anti-cheat.
  assert.doesNotMatch(await card.innerText(), /anti-cheat|EasyAntiCheat/i);
  // The second game running is listed too, by its name.
  await page.getByTestId('game-card').filter({ hasText: 'r5apex.exe' }).filter({ hasText: 'Apex Legends' }).waitFor();
  await rawKeys('games');
});

await test('benchmark: it says what it measures, and its check before a run lists the running game', async () => {
  await openPage('benchmark');
  await page.getByTestId('bench-lead').filter({ hasText: "Measures how precisely this PC wakes a waiting thread and how the network answers, not a game's frame rate" }).waitFor();
  await page.getByTestId('preflight-game').filter({ hasText: 'A game is running: Skyline Rally.' }).waitFor();
  await rawKeys('benchmark');
});

await test('game mode without the permission says it watches but waits, and opens the Settings switch', async () => {
  await openPage('gamemode');
  const waits = page.getByTestId('gm-waits');
  await waits.and(page.locator('[data-why="permission"]')).waitFor();
  await waits.filter({ hasText: 'Game mode is watching for games, but it changes nothing while you play until you allow "Changes while a game runs" in Settings.' }).waitFor();
  await page.getByTestId('gm-switches-waiting').waitFor();
  assert.match(await page.getByTestId('gm-suspend-list-head').innerText(), /^Would be paused during play, once you allow changes \(\d+\)$/);
  await page.getByTestId('gm-active-game').filter({ hasText: 'Skyline Rally' }).waitFor();

  // Stop, then Start again: one line at a time, never "started" over "stopped".
  await page.getByTestId('gm-stop').click();
  await page.locator('[data-testid="gm-status"][data-watching="false"]').waitFor();
  await page.getByTestId('gm-stop-answer').waitFor();
  assert.equal(await page.getByTestId('gm-start-answer').count(), 0);
  await waits.filter({ hasText: 'Game mode changes nothing while you play until you allow "Changes while a game runs" in Settings.' }).waitFor();
  // Two games run on this PC: stopped, the page does not claim there is none.
  await page.getByTestId('gm-active-game').filter({ hasText: 'Not watching: Start to follow the game you play.' }).waitFor();
  assert.doesNotMatch(await page.getByTestId('gm-active-game').innerText(), /No game is running/);
  await page.getByTestId('gm-start').click();
  await page.locator('[data-testid="gm-status"][data-watching="true"]').waitFor();
  await page.getByTestId('gm-start-answer').waitFor();
  assert.equal(await page.getByTestId('gm-stop-answer').count(), 0);
  await rawKeys('game-mode-waiting');

  // The button opens Settings with the switch in view and focused.
  await page.getByTestId('gm-waits-open').click();
  await page.getByTestId('page-settings').waitFor();
  await page.locator('[data-testid="automation-launch_changes-switch"]:focus').waitFor();
  assert.ok(await page.getByTestId('automation-launch_changes').isVisible());
});

await test('game mode with the permission given says nothing of waiting', async () => {
  await launchChanges(true);
  try {
    await openPage('gamemode');
    await page.locator('[data-testid="gm-status"][data-watching="true"]').waitFor();
    await page.getByTestId('gm-switch-probalance').waitFor();
    assert.equal(await page.getByTestId('gm-waits').count(), 0);
    assert.equal(await page.getByTestId('gm-switches-waiting').count(), 0);
    assert.match(await page.getByTestId('gm-suspend-list-head').innerText(), /^Paused during play \(\d+\)$/);
    // A profile learned on this PC is named as the Games card names the game.
    const learned = page.locator('[data-testid="gm-profile-row"][data-learned="true"]');
    await learned.getByTestId('gm-profile-name').filter({ hasText: 'Skyline Rally' }).waitFor();
    assert.doesNotMatch(await page.getByTestId('gm-profiles').innerText(), /Skylinerally\.Exe/);
    // Stopping and starting the watcher earlier was no second launch, nor a play session.
    const rally = (await getJson('/api/games/library')).games.find((g) => g.exe === 'SkylineRally.exe');
    assert.equal(rally.session_count, 1, JSON.stringify(rally).slice(0, 400));
    await rawKeys('game-mode-allowed');
  } finally {
    await launchChanges(false);
  }
});

await test('Smart Optimize and the A/B test refused while a game runs point at the frame audit switch; no never-date', async () => {
  assert.equal(await command('scores in-game'), 'OK');
  try {
    await openPage('optimize');
    await page.getByTestId('smart-none').waitFor();
    await page.getByTestId('smart-start').click();
    // The preview names its groups as the result and Learning do, and points only at what exists.
    await page.getByTestId('smart-preview-group').first().waitFor();
    const groups = await page.getByTestId('smart-preview-group').locator('strong').allInnerTexts();
    assert.ok(groups.includes('Processor scheduling') && groups.some((g) => g.startsWith('Mouse and keyboard')), JSON.stringify(groups));
    // The result has its own undo, so the preview no longer sends the player to Restore everything for one.
    assert.equal(await page.getByTestId('smart-preview').filter({ hasText: 'has no "Undo these changes" button' }).count(), 0);
    // The estimate counts the groups it measures; a group left out says why.
    assert.match(await page.getByTestId('smart-preview-estimate').innerText(), /^About \d+ minutes? for the \d groups? it measures: \d+ readings of about \d+\.\d s each/);
    await page.locator('[data-testid="smart-preview-group"][data-id="network_tweaks"]').getByTestId('smart-preview-left-out')
      .filter({ hasText: /^Left out: (This version of Tavrin has no network module, so it changes none of these settings\.|The idle check cannot measure this group, so none of its settings is changed\.)$/ }).waitFor();
    assert.equal(await page.locator('[data-testid="smart-preview-group"][data-id="gpu_tweaks"]').getByTestId('smart-preview-left-out').count(), 0);
    await page.getByTestId('confirm-yes').click();
    // The refusal in the run's own words, and beside it the switch by its label.
    await page.getByTestId('smart-start-refusal').filter({ hasText: 'A game is running.' }).waitFor();
    const hint = page.getByTestId('smart-start-audit');
    await hint.filter({ hasText: 'The switch is "In-game frame audit" on the Game mode page.' }).waitFor();
    await page.getByTestId('ab-start').click();
    await page.getByTestId('ab-start-audit').filter({ hasText: '"In-game frame audit"' }).waitFor();
    await rawKeys('optimize-refused');
    await page.getByTestId('smart-start-audit-open').click();
    await page.getByTestId('page-gamemode').waitFor();
    await page.locator('[data-testid="gm-audit-switch"]:focus').waitFor();
  } finally {
    assert.equal(await command('scores no-game'), 'OK');
  }
});


await test('processes: a game an anti-cheat protects offers no pause or close, and its refusal is a sentence that leaves with the page', async () => {
  await openPage('processes');
  const apex = page.locator('[data-testid="app-row"][data-name="r5apex.exe"]');
  await apex.getByTestId('app-guarded').filter({ hasText: 'Tavrin never pauses or closes a game protected by an anti-cheat.' }).waitFor();
  assert.equal(await apex.getByTestId('app-pause').count(), 0);
  assert.equal(await apex.getByTestId('app-close').count(), 0);
  // A client that asks anyway is refused; the banner words it, never the raw code.
  const status = await page.evaluate(async () => {
    const api = await import('/static/app/api.js');
    try {
      await api.postJson('/api/process-control/confirm', { pid: 8120, name: 'r5apex.exe', action: 'pause' });
      return 'accepted';
    } catch (e) {
      return e.status;
    }
  });
  assert.notEqual(status, 'accepted');
  const banner = page.getByTestId('error-banner');
  await banner.filter({ hasText: 'Tavrin never pauses or closes a game protected by an anti-cheat.' }).waitFor();
  assert.doesNotMatch(await banner.innerText(), /known_protected_title/);
  await rawKeys('processes');

  // A pause says so while it holds; once Resume all put it back, it is gone.
  const spotify = page.locator('[data-testid="app-row"][data-name="Spotify.exe"]');
  await spotify.getByTestId('app-pause').click();
  await page.getByTestId('process-dialog').getByTestId('confirm-yes').click();
  await spotify.getByTestId('process-outcome').filter({ hasText: 'Spotify.exe is paused.' }).waitFor();
  await page.locator('[data-testid="paused-row"][data-name="spotify.exe"]').waitFor();
  await page.getByTestId('paused-resume').click();
  await page.getByTestId('paused-none').waitFor();
  await spotify.getByTestId('process-outcome').waitFor({ state: 'detached' });

  // Read, and the player moves on: the next page starts without it.
  await openPage('restore');
  assert.equal(await banner.count(), 0);
});

await test('memory preparation and learning speak in words', async () => {
  await openPage('memory');
  await page.getByTestId('mem-state').first().waitFor();
  assert.match(await page.getByTestId('mem-state').first().innerText(), /^[A-Z][^_]*$/);
  await rawKeys('memory');
  // A measured group is named as Smart Optimize's preview names it.
  assert.equal(await command('learning outcome cpu_tweaks 3.5'), 'OK');
  await openPage('learning');
  await page.locator('[data-testid="tweak-rank"][data-tweak="cpu_tweaks"]').filter({ hasText: 'Processor scheduling' }).waitFor();
  await rawKeys('learning');
});

await test('restore names the power plan, and the module names the setting it restored', async () => {
  await openPage('restore');
  await page.getByTestId('restore-status').waitFor();
  // Nothing saved is never beside "saved changes remain available".
  if ((await page.getByTestId('restore-section').count()) === 0) assert.equal(await page.getByTestId('restore-status-message').count(), 0);
  await rawKeys('restore-first');

  await openPage('modules');
  const card = page.getByTestId('module-power');
  // The plans by their names, and what the switch to one brings.
  await card.getByTestId('power-sub').first().waitFor();
  const choices = await card.getByTestId('power-plan-choice').locator('option').allInnerTexts();
  assert.ok(choices.includes('Ultimate Performance') && choices.includes('High Performance'), JSON.stringify(choices));
  await card.getByTestId('power-plan-note').filter({ hasText: "Switching to Ultimate Performance brings that plan's own values" }).waitFor();
  // Before Apply: what the chosen plan sets itself, beside the value now; a
  // plan Windows has not made yet says when its values are known.
  await card.locator('[data-testid="power-plan-values"][data-on-pc="false"]')
    .filter({ hasText: 'Ultimate Performance is not on this PC yet: Windows makes it from its own template when you apply' }).waitFor();
  await card.getByTestId('power-plan-choice').selectOption('high_perf');
  const own = card.locator('[data-testid="power-plan-values"][data-on-pc="true"]');
  await own.filter({ hasText: 'High Performance sets these itself:' }).waitFor();
  assert.equal(await own.locator('[data-key="cpu_min_100"]').innerText(), 'CPU minimum processor state: 100% (now 5%)');
  assert.equal(await own.locator('[data-key="disable_usb_suspend"]').getAttribute('data-differs'), 'false');
  await card.getByTestId('power-plan-choice').selectOption('ultimate');
  await card.locator('[data-testid="power-plan-values"][data-on-pc="false"]').waitFor();
  // A body with an option the module does not read is refused, its sentence shown, nothing changed.
  const refused = await page.evaluate(async () => {
    try {
      await (await import('/static/app/api.js')).postJson('/api/module/power/apply', { plan: 'ultimate', zzz: 1 });
      return 'accepted';
    } catch (e) {
      return `${e.status} ${e.message}`;
    }
  });
  assert.match(refused, /^400 .*Power Plan has no option "zzz", so nothing was changed\.$/);
  assert.equal((await getJson('/api/module/power/status')).active_plan, 'balanced');
  // One box ticked: the others the plan changed are named apart, each saying it was left unticked.
  for (const k of ['cpu_min_100', 'disable_usb_suspend', 'disable_disk_sleep']) await card.getByTestId(`flag-${k}`).uncheck();
  await card.getByTestId('flag-disable_pcie_aspm').check();
  await card.getByTestId('apply-power').click();
  await card.getByTestId('step-report').waitFor();
  assert.doesNotMatch(await card.getByTestId('step-report').innerText(), /\[OK\]\s*\[OK\]/);
  await card.getByTestId('change-lead').filter({ hasText: 'The power plan is now Ultimate Performance (it was Balanced).' }).waitFor();
  const usb = card.getByTestId('power-changed-by-plan').locator('[data-key="disable_usb_suspend"]');
  assert.match(await usb.innerText(), /^USB selective suspend.*: on → off \(you left this box unticked; the plan set it\)$/);

  // Restore everything waits while a game runs: the page says so, and the
  // player closes the two running games as it asks.
  await openPage('restore');
  await page.getByTestId('restore-preview').click();
  await page.getByTestId('restore-waiting').filter({ hasText: 'A game is running. Close it, then restore.' }).waitFor();
  for (const pid of [8120, 8344]) assert.equal(await command(`end ${pid}`), 'OK');
  await untilNoGameRuns();
  await page.getByTestId('restore-preview').click();
  const plan = page.getByTestId('restore-row').filter({ hasText: 'Active power plan' });
  await plan.filter({ hasText: 'Tavrin will put back the Balanced power plan.' }).waitFor();
  await rawKeys('restore-preview');

  await openPage('modules');
  await card.getByTestId('restore-power').click();
  const report = card.getByTestId('step-report').filter({ hasText: 'Restored: Active power plan' });
  await report.waitFor();
  assert.doesNotMatch(await report.innerText(), /Restored active_plan/);
  // One count per card: what is in place, never a second "active of" count beside it.
  assert.doesNotMatch(await page.getByTestId('module-os').innerText(), /\d+ active\s+of \d+ settings/);
  // Game mode's card says what it holds in words and points at its page.
  const gm = page.getByTestId('module-gamemode');
  await gm.getByTestId('gm-card-where').filter({ hasText: 'Its switches are on the Game mode page.' }).waitFor();
  await rawKeys('modules', [card, page.getByTestId('module-os'), gm]);
  assert.deepEqual(scriptErrors(), []);
});
