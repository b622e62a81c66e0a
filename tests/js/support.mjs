// What the JavaScript tests share besides node's own test runner: the
// packages of this folder (a missing one skips the whole program with code 77,
// which ctest counts as skipped), time limits on the waits, and the end of a
// child process should a failed case leave it running.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// The package `name` from this folder's node_modules, or an exit with 77.
export function requireOrSkip(name) {
  try {
    return require(name);
  } catch {
    console.log(`${name} is not installed (npm ci in tests/js); skipping`);
    process.exit(77);
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A wait on `emitter`'s next `ev`, resolved with the event's arguments.
export const once = (emitter, ev) => new Promise((resolve) => emitter.once(ev, (...a) => resolve(a)));

const timeout = (ms, what) =>
  new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out: ${what}`)), ms).unref());

// `within(promise, what, ms = defaultMs)`: the promise, or a rejection
// "timed out: <what>" after `ms`. Each program picks the default its waits need.
export const timeLimit =
  (defaultMs) =>
  (p, what, ms = defaultMs) =>
    Promise.race([p, timeout(ms, what)]);

// Ends `child` unless it has exited already: what a program does last, so
// that a case that failed half-way cannot keep node waiting on a server.
export function endIfRunning(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// Called once the last case has run. Node ends on its own when nothing is
// left open; should a case that failed half-way have left a socket or a
// process behind, the program ends after `ms` with a failure instead of
// waiting for ctest's time-out (the cases' own reports are out by then).
export function failIfStuck(ms = 30000) {
  setTimeout(() => {
    console.log(`still running ${ms} ms after the last case: something a case opened was left open`);
    process.exit(1);
  }, ms).unref();
}
