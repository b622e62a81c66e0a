// The pages about the PC and its settings: tweak scan, hardware, the monitor
// plots, modules, cleaning, settings and storage (restore has a file of its own).
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  command,
  countRequests,
  getJson,
  openPage,
  page,
  problems,
  shotDir,
  slowWork,
} from './harness.mjs';

// The tweak scan, hardware and storage pages, reached from the navigation.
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

await test('settings: choosing "sentinel" shows what the mode does now, and leaving it goes back', async () => {
  const card = page.getByTestId('mode-card');
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/mode') && r.request().method() === 'POST');
  await card.getByTestId('mode-sentinel').click();
  const response = await answered;
  assert.equal(response.status(), 200);
  const answer = await response.json();
  // The sentinel watches, and its auto-restorer (on by default) puts supported drift back.
  assert.ok(answer.effects.includes('Sentinel is watching. Supported drifted settings go back to your baseline; '
    + 'security-sensitive settings are only reported.'),
    JSON.stringify(answer.effects));
  const effects = card.getByTestId('mode-effects');
  await effects.waitFor();
  for (const e of answer.effects) await effects.locator('li').filter({ hasText: e }).first().waitFor();
  await card.getByTestId('mode-current').filter({ hasText: 'Sentinel' }).waitFor();
  const mode = await page.evaluate(async () => (await import('/static/app/api.js')).getJson('/api/mode'));
  assert.deepEqual(mode.transition_errors, []);
  assert.equal(await card.getByTestId('mode-error').count(), 0);
  assert.equal(await card.getByTestId('mode-transition-errors').count(), 0);
  await page.screenshot({ path: join(shotDir, 'settings-mode.png'), fullPage: true });
  // Back to active: the sentinel's line goes with the next answer.
  await card.getByTestId('mode-active').click();
  await card.getByTestId('mode-current').filter({ hasText: 'Active' }).waitFor();
  assert.equal(await card.getByTestId('mode-effects').filter({ hasText: 'Sentinel is watching' }).count(), 0);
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
