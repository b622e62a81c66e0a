// A new player's first hour in headless Chromium, on a server and simulated
// PC of its own (two games running, nothing answered yet): the pages in the
// order a new user opens them, each checked for the sentences that tell what
// the program does and waits for, and every visible text checked for raw
// internal keys (dashboard/first_hour.mjs).
// Usage: node dashboard_first_hour_test.mjs <dashboard_test_server> <resource folder> <screenshot folder>
import { closeAll } from './dashboard/harness.mjs';

try {
  await import('./dashboard/first_hour.mjs');
} finally {
  await closeAll();
}
