// The reports: on the checkup page the concise report as the summary route
// answers it (one-time spikes apart from the problems), "Export a report"
// saving the archive, and the diagnostics for support saved as JSON, with and
// without their benchmark, its progress while the benchmark runs and the busy
// answer while another one holds the slot. The session reports: a stored
// report in the list with the home page's unseen badge, opened with its
// background-app rows word for word and its recommendations for the player,
// then marked seen one and all, which clears the badge.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';

import { command, countRequests, getJson, page, postRecorder, shotDir, slowWork } from './harness.mjs';

const navigate = (name) => page.evaluate((n) => window.TavrinRouter.navigate(n), name);

await test('reports: the checkup shows the concise report as served, and both exports save their files', async () => {
  assert.equal(await navigate('checkup'), true);
  const card = page.getByTestId('checkup-reports');
  await card.getByTestId('report-summary').waitFor({ timeout: slowWork });
  const { report } = await getJson('/api/reports/summary');
  const overall = report.overall_benchmark_status.overall;
  await card.locator(`[data-testid="report-overall"][data-overall="${overall}"]`).waitFor();
  // Spikes are listed on their own, never among the problems.
  for (const [testid, key] of [['report-confirmed', 'confirmed_problems'], ['report-intermittent', 'intermittent_problems'], ['report-spikes', 'one_time_spikes']])
    assert.equal(await card.getByTestId(testid).getAttribute('data-count'), String(report[key].length));
  assert.equal(await card.getByTestId('report-issue').count(),
    report.confirmed_problems.length + report.intermittent_problems.length + report.one_time_spikes.length);
  // The checks that could not measure, each with its reason.
  assert.ok(report.diagnostics.unavailable_checks.length >= 1);
  for (const u of report.diagnostics.unavailable_checks)
    await card.getByTestId('report-unavailable').locator('li').filter({ hasText: u.reason }).waitFor();
  await card.getByTestId('export-privacy').filter({ hasText: 'nothing is sent' }).waitFor();

  // The archive, asked for once, saved under its own name.
  const zips = countRequests('/api/reports/export.zip');
  const saved = page.waitForEvent('download', { timeout: slowWork });
  await card.getByTestId('export-report-run').click();
  const zip = await saved;
  assert.equal(zip.suggestedFilename(), 'tavrin-report.zip');
  assert.equal((await readFile(await zip.path())).subarray(0, 2).toString('latin1'), 'PK');
  await card.getByTestId('export-report-done').waitFor();
  zips.stop();
  assert.equal(zips.seen.length, 1);
  // A failed build is told with the server's reason, and nothing is saved.
  await page.route('**/api/reports/export.zip', (r) => r.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, reason: 'export_failed: the archive could not be flushed' }),
  }));
  let downloads = 0;
  const counted = () => downloads++;
  page.on('download', counted);
  await card.getByTestId('export-report-run').click();
  const failed = card.getByTestId('export-report-refusal');
  await failed.filter({ hasText: 'Tavrin could not make the report: the archive could not be flushed. Nothing was saved' }).waitFor();
  assert.equal(await failed.getAttribute('data-status'), '500');
  assert.equal(await card.getByTestId('export-report-done').count(), 0);
  page.off('download', counted);
  await page.unroute('**/api/reports/export.zip');
  assert.equal(downloads, 0);

  // The diagnostics without their benchmark: one request with benchmark=0.
  const diag = card.getByTestId('export-diagnostics');
  const quick = countRequests('/api/diagnostics/export?benchmark=0');
  await diag.getByTestId('export-diagnostics-benchmark').click();
  assert.equal(await diag.getByTestId('export-diagnostics-benchmark').getAttribute('data-on'), 'false');
  const noBench = page.waitForEvent('download', { timeout: slowWork });
  await diag.getByTestId('export-diagnostics-run').click();
  const file = await noBench;
  assert.equal(file.suggestedFilename(), 'tavrin-diagnostics.json');
  const doc = JSON.parse(await readFile(await file.path(), 'utf8'));
  assert.equal(typeof doc.tavrin_version, 'string');
  assert.equal('benchmark' in doc, false);
  quick.stop();
  assert.equal(quick.seen.length, 1);

  // With its benchmark, while another export holds the slot: the busy answer
  // as the server gives it, and nothing sent again.
  await diag.getByTestId('export-diagnostics-benchmark').click();
  assert.equal(await command('bench hold'), 'OK');
  const other = page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/diagnostics/export'));
  assert.equal(await command('bench wait', 90000), 'OK');
  const full = countRequests('/api/diagnostics/export');
  await diag.getByTestId('export-diagnostics-run').click();
  const refusal = diag.getByTestId('export-diagnostics-refusal');
  await refusal.filter({ hasText: 'Another measurement is running. Wait for it to finish, then try again.' }).waitFor();
  assert.equal(await refusal.getAttribute('data-status'), '409');
  assert.equal(full.seen.length, 1);
  assert.equal(await command('bench allow 1'), 'OK');
  assert.ok((await other).benchmark, 'the other export ran its benchmark');

  // Its own run: progress while the benchmark is held, then the file.
  const withBench = page.waitForEvent('download', { timeout: slowWork });
  await diag.getByTestId('export-diagnostics-run').click();
  assert.equal(await command('bench wait', 90000), 'OK');
  await diag.locator('[data-testid="export-diagnostics-progress"][data-bench="true"]').waitFor();
  assert.equal(await diag.getByTestId('export-diagnostics-run').isDisabled(), true);
  await card.screenshot({ path: join(shotDir, 'checkup-reports.png') });
  assert.equal(await command('bench free'), 'OK');
  const benched = JSON.parse(await readFile(await (await withBench).path(), 'utf8'));
  assert.ok(benched.benchmark, 'the saved diagnostics hold the benchmark');
  await diag.getByTestId('export-diagnostics-done').filter({ hasText: 'with a benchmark' }).waitFor();
  full.stop();
  assert.equal(full.seen.length, 2);
});

const now = Math.floor(Date.now() / 1000);
const GATES = { min_samples: 20, min_hog_obs: 8, min_hog_sessions: 3, lift_margin: 0.2 };
const hog = (name, present, absent, low, verdict) => ({
  name, n_present: 30, n_absent: 24, sessions_present: 4, present_degraded_rate: present, absent_degraded_rate: absent,
  absent_observed: true, lift: Math.round((present - absent) * 1000) / 1000, lift_ci_low: low, verdict,
});
// A competitive session's payload with the learning engine's verdicts
// attached as the game-event listener attaches them.
const PLAYED = {
  game: 'Night Racer', session_id: 'srep-night-1', episodes: 3, started_at: now - 1800, ended_at: now - 60,
  mode: 'competitive', auto_mutations_allowed: true, suspend_list: ['spotify.exe'],
  actions: { suspended: [], situational_applied: 0, probalance_lowered: 1, needs_admin_steps: ['mmcss'] },
  frame: { captures: 12, fps_avg_mean: 143.2, fps_p1_mean: 88.1, stutter_total: 3 },
  _evidence: {
    verdicts: {
      game: 'night racer', samples: 54, degraded: 17, sessions: 4, enough: true,
      hogs: [hog('discord.exe', 0.5, 0.125, 0.2137, 'correlated'), hog('spotify.exe', 0.3, 0.292, -0.0712, 'no_link')],
      memory: { n_high: 10, n_low: 44, high_degraded_rate: 0.4, low_degraded_rate: 0.295, lift: 0.105, lift_ci_low: -0.11, verdict: 'no_link' },
    },
    gates: GATES, situational_enabled: true, snapshot_at: now - 60,
  },
};
const UNCAPTURED = { game: 'Night Racer', session_id: 'srep-night-2', episodes: 0, _evidence: { verdicts: null, gates: GATES, situational_enabled: true, snapshot_at: now } };

await test('session reports: a stored report shows in the list with the unseen badge, opens as stored, and marking seen clears the badge', async () => {
  assert.equal(await command(`report ${JSON.stringify(PLAYED)}`), 'OK srep-night-1');
  assert.equal(await command(`report ${JSON.stringify(UNCAPTURED)}`), 'OK srep-night-2');
  const listed = await getJson('/api/session-reports');
  assert.ok(listed.unseen >= 2);
  const posts = postRecorder();
  await posts.start();

  assert.equal(await navigate('dashboard'), true);
  const badge = page.getByTestId('reports-badge');
  await page.locator(`[data-testid="reports-badge"][data-unseen="${listed.unseen}"]`).waitFor();
  await badge.click();
  await page.getByTestId('page-situational').waitFor();
  const card = page.getByTestId('session-reports');
  await page.locator(`[data-testid="session-reports"][data-unseen="${listed.unseen}"]`).waitFor();
  const row = card.locator('[data-testid="srep-row"][data-id="srep-night-1"]');
  await row.getByTestId('srep-new').waitFor();
  await row.getByTestId('srep-open').click();

  const shown = card.locator('[data-testid="srep-report"][data-id="srep-night-1"]');
  await shown.waitFor();
  const { report } = await getJson('/api/session-reports/srep-night-1');
  // The rows as stored: each verdict word for word, each lower bound against 0.2.
  for (const h of report.hogs) {
    const r = shown.locator(`[data-testid="srep-hog"][data-hog="${h.name}"]`);
    assert.equal(await r.getAttribute('data-verdict'), h.verdict);
    assert.equal((await r.getByTestId('srep-hog-verdict').locator('.chip').textContent()).trim(), h.verdict);
    assert.equal((await r.getByTestId('srep-hog-low').textContent()).trim(), h.lift_ci_low.toFixed(3));
    assert.equal(await r.getByTestId('srep-lift').getAttribute('data-clears'), String(h.lift_ci_low >= 0.2));
  }
  assert.equal(await shown.getByTestId('srep-memory').getAttribute('data-verdict'), report.memory.verdict);
  await shown.getByTestId('srep-frame').filter({ hasText: '143.2 FPS' }).waitFor();
  await shown.getByTestId('srep-refused').filter({ hasText: 'the MMCSS gaming profile' }).waitFor();
  // The recommendations as written, each with its basis, for the player to act on.
  const recs = shown.getByTestId('srep-recs');
  await recs.filter({ hasText: 'These are instructions for you. Tavrin does none of them itself' }).waitFor();
  assert.equal(await recs.getAttribute('data-count'), String(report.recommendations.length));
  assert.ok(report.recommendations.some((r) => r.id === 'close:discord.exe'));
  for (const rec of report.recommendations) {
    const item = recs.locator(`[data-testid="srep-rec"][data-id="${rec.id}"]`);
    await item.locator('p').first().filter({ hasText: rec.text }).waitFor();
    assert.equal((await item.getByTestId('srep-rec-basis').textContent()).trim(), `Based on: ${rec.basis}`);
  }
  await card.screenshot({ path: join(shotDir, 'session-reports.png') });

  // One marked seen, then all: the count goes down, then the badge goes.
  await shown.getByTestId('srep-mark-seen').click();
  await shown.getByTestId('srep-seen').waitFor();
  await card.locator('[data-testid="srep-row"][data-id="srep-night-1"][data-seen="true"]').waitFor();
  await page.locator(`[data-testid="session-reports"][data-unseen="${listed.unseen - 1}"]`).waitFor();
  await card.getByTestId('srep-seen-all').click();
  await page.locator('[data-testid="session-reports"][data-unseen="0"]').waitFor();
  assert.equal(await card.getByTestId('srep-new').count(), 0);
  assert.equal((await getJson('/api/session-reports')).unseen, 0);
  // The home page reads the list again when it opens: no badge once it has answered.
  const reread = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/session-reports');
  assert.equal(await navigate('dashboard'), true);
  await page.getByTestId('page-dashboard').waitFor();
  assert.equal((await (await reread).json()).unseen, 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await badge.count(), 0);

  posts.stop();
  const urls = posts.posts.map((p) => new URL(p.url).pathname);
  assert.deepEqual(urls, ['/api/session-reports/srep-night-1/seen', '/api/session-reports/seen-all']);
  for (const p of posts.posts) assert.equal(p.csrf, posts.token);
});
