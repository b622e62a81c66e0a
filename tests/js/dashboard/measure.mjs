// The long measurements the test server paces: benchmark, frame capture,
// processes and sessions. Their POSTs start the shared CSRF record.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  command,
  countRequests,
  getJson,
  openPage,
  page,
  pagePosts,
  scriptErrors,
  shotDir,
  slowWork,
} from './harness.mjs';

// The benchmark, frame-capture, sessions and processes pages. Every POST
// they send is noted, to check the CSRF header on all of them at the end.
await pagePosts.start();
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
  // The reference in the page's words: the first run, or the starting point of a tuned PC.
  assert.ok((await journey.textContent()).startsWith(`Against ${c.vs_original.already_tweaked ? 'your starting point' : 'your first run'}`));
  const plot = page.getByTestId('journey-plot');
  assert.ok(Number(await plot.locator('.plot').getAttribute('data-points')) > 0);
  assert.equal(await plot.locator('.u-legend .u-series').count(), 4);
  assert.match(await plot.locator('.u-legend').textContent(), /Target 4\.167 ms/);
  assert.equal(await plot.getByTestId('journey-plot-numbers').locator('tbody tr').count(), c.vs_original.frame_series.current.length);
  const timer = page.getByTestId('timer240-plot');
  assert.match(await timer.locator('.u-legend').textContent(), /Wake-up interval.*Target 4\.167 ms/);
  // The next estimate comes from the runs this PC made, not from its tier alone.
  for (const role of ['baseline', 'after'])
    await page.getByTestId(`bench-estimate-${role}`).filter({ hasText: 'as long as the last one took on this PC' }).waitFor();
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

await test('a body a route cannot use is refused with its sentence, which the dashboard shows as the error', async () => {
  const refusals = await page.evaluate(async () => {
    const { postJson } = await import('/static/app/api.js');
    const out = [];
    for (const [path, body] of [['/api/benchmark/run', { role: 'x' }], ['/api/learn/control', { action: 'stop' }],
      ['/api/gamemode/suspend-categories', { categories: ['updaters', 5] }], ['/api/cpu/ifeo-priority/clear', { zzz: 1 }]]) {
      try {
        await postJson(path, body);
        out.push(null);
      } catch (err) {
        out.push([err.status, err.message]);
      }
    }
    return out;
  });
  assert.deepEqual(refusals, [
    [400, "role must be 'baseline', 'before' or 'after'"],
    [400, "action must be 'pause', 'resume' or 'cancel'"],
    [400, 'categories must be a list of category keys'],
    [400, "Nothing was changed: this request does not take those fields (unknown fields: ['zzz'])."],
  ]);
});

await test('processes: Windows Defender shows locked beside the other processes Windows protects, with nothing offered', async () => {
  const locked = page.getByTestId('apps-locked');
  await locked.waitFor();
  await locked.locator('summary').click();
  const row = locked.locator('[data-testid="app-row"][data-name="MsMpEng.exe"]');
  await row.waitFor();
  assert.equal(await row.getAttribute('data-status'), 'locked');
  assert.match(await row.locator('.row-why').textContent(), /^Windows protects it/);
  assert.equal(await row.getByTestId('app-pause').isDisabled(), true);
  assert.equal(await row.getByTestId('app-close').isDisabled(), true);
  // The confirm route refuses it as it refuses csrss, whatever the page shows.
  const app = (await getJson('/api/protection/apps')).apps.find((a) => a.name === 'MsMpEng.exe');
  const refused = await page.evaluate(async (pid) => {
    const { postJson } = await import('/static/app/api.js');
    try {
      await postJson('/api/process-control/confirm', { pid, name: 'MsMpEng.exe', action: 'pause' });
      return null;
    } catch (err) {
      return { status: err.status, reason: err.body && err.body.reason };
    }
  }, app.pids[0]);
  assert.deepEqual(refused, { status: 400, reason: 'protected_process' });
  await locked.locator('summary').click();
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
