// The small page, the page with no session, and a tab left open across a
// restart of Tavrin (with servers of its own).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  base,
  browser,
  command,
  resourceDir,
  serverPath,
  shotDir,
  slowWork,
  watchConsole,
  within,
} from './harness.mjs';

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
