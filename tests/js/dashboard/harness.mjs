// The dashboard browser tests' shared harness: the test server (spawned once,
// driven through its line protocol), one headless Chromium with one context
// and page for the whole run, the watch on what the page complains about, and
// the helpers the page tests share. Importing it starts the server and the
// browser; `closeAll` ends them once the last page file has run.
// Arguments (of the runner): <dashboard_test_server> <resource folder> <screenshot folder>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';

import { failIfStuck, requireOrSkip, timeLimit } from '../support.mjs';

const CHROMIUM = '/usr/bin/chromium';
const { chromium } = requireOrSkip('playwright-core');
if (!existsSync(CHROMIUM)) {
  console.log(`${CHROMIUM} is missing (scripts/install-deps.sh installs Debian's chromium); skipping`);
  process.exit(77);
}
export const [serverPath, resourceDir, shotDir] = process.argv.slice(2);
if (!existsSync(join(resourceDir, 'static', 'vendor', 'preact.module.js'))) {
  console.log('the dashboard libraries are not in the resource folder (npm ci in web/, then build); skipping');
  process.exit(77);
}
mkdirSync(shotDir, { recursive: true });

export const server = spawn(serverPath, [resourceDir], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: server.stdout });
const waiting = [];
lines.on('line', (l) => waiting.length && waiting.shift()(l));
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
// What the server does for a page (an apply through the stand-in tools, a
// restore, a scan) runs in the sanitizer build beside the other suites: the
// waits on it allow for a loaded host, and only a fault ever waits them out.
export const slowWork = 90000;
export const within = timeLimit(30000);
export async function command(text, ms) {
  const answer = nextLine();
  server.stdin.write(`${text}\n`);
  return within(answer, text, ms);
}
export async function serverState() {
  const l = await command('state');
  return JSON.parse(l.replace(/^STATE /, ''));
}
export async function waitState(pred, what) {
  for (let i = 0; i < 100; i++) {
    if (pred(await serverState())) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`server state never reached: ${what}`);
}

const first = await within(nextLine(), 'server start', 60000);
const m = /^Dashboard: (http:\/\/127\.0\.0\.1:\d+)\/\?launch=(\S+)$/.exec(first);
assert.ok(m, `unexpected first line: ${first}`);
export const [, base, capability] = m;
export const launchUrl = `${base}/?launch=${capability}`;

// Playwright gives every launch a fresh, temporary user-data folder.
export const browser = await chromium.launch({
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
export function watchConsole(page) {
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

export const context = await browser.newContext({ viewport: { width: 1240, height: 800 } });
context.setDefaultTimeout(slowWork);
export const page = await context.newPage();
export const problems = watchConsole(page);

// Opens a page from the navigation, as a person does.
export const openPage = async (name) => {
  await page.getByTestId(`nav-${name}`).click();
  await page.getByTestId(`page-${name}`).waitFor();
};
export const getJson = (path) => page.evaluate(async (p) => (await import('/static/app/api.js')).getJson(p), path);

// Counts the requests the page sends to one path.
export function countRequests(suffix) {
  const seen = [];
  const on = (r) => r.url().endsWith(suffix) && seen.push(r);
  page.on('request', on);
  return { seen, stop: () => page.off('request', on) };
}

// Restore everything answers `waiting` while a game runs, and until game mode
// has seen closed games leave (its next look at the processes): asks the
// preview until it answers otherwise, at most a minute.
export async function untilNoGameRuns() {
  for (let i = 0; i < 120; i++) {
    const preview = await page.evaluate(async () =>
      (await import('/static/app/api.js')).postJson('/api/recovery/restore-everything/preview', { include_autostart: false }),
    );
    if (preview.state !== 'waiting') return;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.fail('restore everything still waits for a game after the games were closed');
}

export const scriptErrors = () => problems.filter((p) => p.startsWith('pageerror'));

// Every POST the page sends to /api/ between start and stop, with the CSRF
// header it carried, and the session's token to hold them against.
export function postRecorder() {
  const rec = { posts: [], token: null };
  const note = (r) => r.method() === 'POST' && r.url().includes('/api/') && rec.posts.push({ url: r.url(), csrf: r.headers()['x-tavrin-csrf'] });
  rec.start = async () => {
    rec.token = await page.$eval('#tavrin-boot', (el) => JSON.parse(el.textContent).csrf_token);
    page.on('request', note);
  };
  rec.stop = () => page.off('request', note);
  return rec;
}
// The one the benchmark, frame-capture, sessions, processes, memory-preparation,
// learning, game mode and games pages share: started before the first, checked after the last.
export const pagePosts = postRecorder();

// Turns the launch-changes consent on or off as the settings page does.
export const launchChanges = async (on) => {
  const status = await getJson('/api/automation/consent');
  const offered = Object.keys(status.available).filter((p) => status.available[p].available);
  await page.evaluate(async (b) => (await import('/static/app/api.js')).postJson('/api/automation/consent', b), { parts: { launch_changes: on }, offered });
};

// Ends the browser, then the server; the runner calls it after the last page file.
export async function closeAll() {
  try {
    await browser.close();
  } finally {
    server.stdin.end();
    failIfStuck();
  }
}
