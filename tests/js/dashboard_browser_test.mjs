// The dashboard in headless Chromium against the real server on a sim root:
// the page opens with its one-use capability (and only once), the live channel
// connects with the CSRF value and pushes change the page, POSTs carry the
// CSRF header and a refusal is shown, the router global navigates, the
// monitor plots follow the pushes, the module, cleaning and settings pages
// drive the program's own routes on the sim, the benchmark, frame-capture,
// sessions and processes pages follow long measurements the test server
// paces, the memory, learning, game mode and games pages follow the engines,
// the sentinel page follows its mode, alerts and baseline, the checkup's
// reports save their exports and the session reports clear their badge, and "mini=1"
// renders the small page. One server and one Chromium start for
// every case (dashboard/harness.mjs); the cases live in dashboard/ by page
// group and run in the order below. Screenshots of each page go into the
// given folder.
// Usage: node dashboard_browser_test.mjs <dashboard_test_server> <resource folder> <screenshot folder>
import { closeAll } from './dashboard/harness.mjs';

// Each file registers its cases as it is imported; later files build on the
// state earlier ones left (the session, the benchmark baseline, the games).
const PAGE_FILES = ['shell', 'system', 'measure', 'games', 'situational', 'optimize', 'graphics', 'setup', 'restore', 'sentinel', 'network', 'update', 'checkup', 'reports', 'lifecycle'];

try {
  for (const name of PAGE_FILES) await import(`./dashboard/${name}.mjs`);
} finally {
  await closeAll();
}
