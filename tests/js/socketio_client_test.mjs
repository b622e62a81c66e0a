// Drives the server's Socket.IO channel with the real socket.io-client:
// polling only, the polling -> websocket upgrade, websocket only, connect
// admission (CSRF in the auth data, the session cookie, the Origin), pushes to
// every client, acks both ways, server pings and disconnects.
// Usage: node socketio_client_test.mjs <socketio_test_server>
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

import { endIfRunning, failIfStuck, once, requireOrSkip, sleep, timeLimit } from './support.mjs';

const { io } = requireOrSkip('socket.io-client');

const serverPath = process.argv[2];
// Short ping cycle so the server's pings are exercised within the test.
const server = spawn(serverPath, ['250', '2000'], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: server.stdout });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));
const within = timeLimit(15000);

const [ready, port, capability] = (await within(nextLine(), 'server start', 60000)).split(' ');
assert.equal(ready, 'READY');
const base = `http://127.0.0.1:${port}`;

const page = await fetch(`${base}/?launch=${capability}`);
assert.equal(page.status, 200);
const { csrf } = await page.json();
const cookie = page.headers.get('set-cookie').split(';')[0];
assert.equal((await fetch(`${base}/?launch=${capability}`)).status, 404, 'a capability opens one session');

const clients = [];
function client(opts = {}) {
  const s = io(base, {
    forceNew: true,
    reconnection: false,
    extraHeaders: { Cookie: cookie },
    auth: { csrf },
    ...opts,
  });
  clients.push(s);
  return s;
}
async function connected(s) {
  const [status] = await within(once(s, 'connected'), 'connected event');
  assert.deepEqual(status, { status: 'ok' });
  assert.ok(s.connected);
  return s;
}
// Emits with an ack callback and resolves with every argument of the ack.
const ack = (s, ...args) => within(new Promise((resolve) => s.emit(...args, (...got) => resolve(got))), 'ack');
async function serverCount() {
  return (await (await fetch(`${base}/test/connected`)).json()).connected;
}
// Waits until the server counts `n` connected clients (disconnects land asynchronously).
async function settle(n) {
  for (let i = 0; i < 100 && (await serverCount()) !== n; i++) await sleep(20);
  assert.equal(await serverCount(), n);
}

await test('polling only: connect with auth, ack, server pings answered', async () => {
  const s = await connected(client({ transports: ['polling'] }));
  assert.equal(s.io.engine.transport.name, 'polling');
  assert.deepEqual(await ack(s, 'echo', { a: 1 }, 'two'), [{ a: 1 }, 'two']);
  await sleep(1200); // several ping intervals: the client answers the server's pings
  assert.ok(s.connected, 'still connected after pings');
  assert.deepEqual(await ack(s, 'echo', 'x'), ['x']);
  s.disconnect();
});

await test('polling then websocket upgrade', async () => {
  const s = client();
  const upgraded = once(s.io.engine, 'upgrade');
  await connected(s);
  await within(upgraded, 'upgrade');
  assert.equal(s.io.engine.transport.name, 'websocket');
  assert.deepEqual(await ack(s, 'echo', [1, 2]), [[1, 2]]);
  await sleep(1000);
  assert.ok(s.connected, 'websocket pings answered');
  s.disconnect();
});

await test('websocket only', async () => {
  const s = await connected(client({ transports: ['websocket'] }));
  assert.equal(s.io.engine.transport.name, 'websocket');
  assert.deepEqual(await ack(s, 'echo', 'ws'), ['ws']);
  s.disconnect();
});

for (const [name, opts] of [
  ['wrong csrf', { auth: { csrf: 'wrong' } }],
  ['no csrf', { auth: {} }],
  ['no session cookie', { extraHeaders: {} }],
  ['websocket with wrong csrf', { transports: ['websocket'], auth: { csrf: 'x' } }],
]) {
  await test(`connect refused: ${name}`, async () => {
    await settle(0);
    const s = client(opts);
    const [err] = await within(once(s, 'connect_error'), 'connect_error');
    assert.equal(err.message, 'Connection refused');
    assert.ok(!s.connected);
    await sleep(50);
    assert.equal(await serverCount(), 0);
    s.close();
  });
}

await test('handshake from a foreign origin refused', async () => {
  for (const transports of [['polling'], ['websocket']]) {
    const s = client({ transports, extraHeaders: { Cookie: cookie, Origin: 'http://evil.test' } });
    const [err] = await within(once(s, 'connect_error'), 'connect_error');
    assert.match(err.message, /poll error|websocket error/);
    s.close();
  }
});

await test('a push reaches every client; server ack round trip', async () => {
  const a = await connected(client({ transports: ['polling'] }));
  const b = client();
  const bUp = once(b.io.engine, 'upgrade');
  await connected(b);
  await within(bUp, 'upgrade');
  const c = await connected(client({ transports: ['websocket'] }));
  await settle(3);
  const got = [a, b, c].map((s) => within(once(s, 'news'), 'news'));
  a.emit('broadcast', { n: 7 });
  for (const [payload] of await Promise.all(got)) assert.deepEqual(payload, { n: 7 });

  for (const s of [a, b, c]) {
    s.on('question', (x, reply) => reply(x + 1, 'back'));
    const answered = within(once(s, 'answered'), 'answered');
    s.emit('ask', 41);
    assert.deepEqual(await answered, [[42, 'back']]);
  }
  for (const s of [a, b, c]) s.disconnect();
  await settle(0);
});

await test('server stop closes live connections', async () => {
  const s = await connected(client({ transports: ['polling'] }));
  const w = await connected(client({ transports: ['websocket'] }));
  const gone = [once(s, 'disconnect'), once(w, 'disconnect')];
  // Listening before the stop: the line may come before the disconnects are seen.
  const stopped = nextLine();
  server.stdin.end();
  await within(Promise.all(gone), 'disconnect on stop');
  assert.equal(await within(stopped, 'server stopped'), 'STOPPED');
});

// Whatever the cases left behind, the server goes with this program.
try {
  for (const s of clients) s.close();
  const [code] = await within(once(server, 'exit'), 'server exit');
  assert.equal(code, 0);
} finally {
  endIfRunning(server);
  failIfStuck();
}
