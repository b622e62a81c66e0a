// The server as a whole process under hostile and broken local clients: no
// sequence of bytes or timing from a client may abort or hang it. Each attack
// runs against a fresh server whose WebSocket code runs with its assertions on
// in the Debug and sanitizer builds, with its time-outs shortened so an attack lasts
// seconds; /api/health must answer while it runs and the process must still
// be alive and stop cleanly after it.
// Usage: node hostile_clients_test.mjs <socketio_test_server>
import { spawn } from 'node:child_process';
import http from 'node:http';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import net from 'node:net';
import crypto from 'node:crypto';
import { test } from 'node:test';

import { endIfRunning, failIfStuck, once, requireOrSkip, sleep, timeLimit } from './support.mjs';

const { io } = requireOrSkip('socket.io-client');

const serverPath = process.argv[2];
const within = timeLimit(30000);

// Ping interval 250 ms, ping timeout 1000 ms, WebSocket deadlines 1000 ms.
const PING_INTERVAL = 250;
const PING_TIMEOUT = 1000;

// A fresh server for the case `t`; it goes when the case ends, however it ends.
async function startServer(t, args, prefix = []) {
  const cmd = prefix.length ? prefix[0] : serverPath;
  const argv = prefix.length ? [...prefix.slice(1), serverPath, ...args] : args;
  const proc = spawn(cmd, argv, { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => endIfRunning(proc));
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: proc.stdout });
  const first = await within(new Promise((resolve) => lines.once('line', resolve)), 'server start', 60000);
  const [ready, port, capability] = first.split(' ');
  assert.equal(ready, 'READY');
  return { proc, exited, lines, port, capability, base: `http://127.0.0.1:${port}` };
}

async function health(srv) {
  const r = await within(fetch(`${srv.base}/api/health`, { signal: AbortSignal.timeout(30000) }), 'health');
  assert.equal(r.status, 200);
  assert.equal((await r.json()).ok, true);
}

async function stopServer(srv) {
  assert.equal(srv.proc.exitCode, null, 'the server is alive after the attack');
  assert.equal(srv.proc.signalCode, null, 'the server is alive after the attack');
  const stopped = new Promise((resolve) => srv.lines.once('line', resolve));
  srv.proc.stdin.end();
  assert.equal(await within(stopped, 'server stop'), 'STOPPED');
  const { code, signal } = await within(srv.exited, 'server exit');
  assert.equal(signal, null);
  assert.equal(code, 0);
}

async function session(srv) {
  const page = await fetch(`${srv.base}/?launch=${srv.capability}`);
  assert.equal(page.status, 200);
  const { csrf } = await page.json();
  const cookie = page.headers.get('set-cookie').split(';')[0];
  return { csrf, cookie };
}

async function serverCount(srv) {
  return (await (await fetch(`${srv.base}/test/connected`)).json()).connected;
}

// A masked client frame (RFC 6455) with `opcode` and `payload`.
function frame(opcode, payload) {
  const mask = crypto.randomBytes(4);
  const body = Buffer.from(payload);
  const head = Buffer.from([0x80 | opcode, 0x80 | body.length]);
  const masked = Buffer.alloc(body.length);
  for (let i = 0; i < body.length; i++) masked[i] = body[i] ^ mask[i % 4];
  return Buffer.concat([head, mask, masked]);
}

await test('official clients that stop reading, over the WebSocket', async (t) => {
  const srv = await startServer(t, [String(PING_INTERVAL), String(PING_TIMEOUT), '1000']);
  const { csrf, cookie } = await session(srv);
  const clients = [];
  for (let i = 0; i < 6; i++) {
    const s = io(srv.base, {
      forceNew: true,
      reconnection: false,
      transports: ['websocket'],
      extraHeaders: { Cookie: cookie },
      auth: { csrf },
    });
    await within(once(s, 'connected'), 'connected');
    clients.push(s);
  }
  // Half stop reading at once; the others after asking for pushes large
  // enough to fill the socket buffers, so the server's writes stall too.
  clients.forEach((s, i) => {
    if (i % 2 === 1) s.emit('broadcast', 'x'.repeat(200000));
    s.io.engine.transport.ws._socket.pause();
  });
  // The server gives up on each of them (missed pongs, stalled writes, an
  // unanswered close handshake) while it keeps serving.
  let n = clients.length;
  for (let i = 0; i < 300 && n > 0; i++) {
    await health(srv);
    n = await serverCount(srv);
    await sleep(50);
  }
  assert.equal(n, 0, 'every stalled client was let go');
  await sleep(2500); // past every WebSocket deadline of the closes
  await health(srv);
  for (const s of clients) {
    s.io.engine?.transport?.ws?._socket?.destroy();
    s.close();
  }
  await health(srv);
  await stopServer(srv);
});

await test('a WebSocket without a cookie sends a Close around the ping time-out and never reads', async (t) => {
  const srv = await startServer(t, [String(PING_INTERVAL), String(PING_TIMEOUT), '1000']);
  const sockets = [];
  const key = crypto.randomBytes(16).toString('base64');
  const upgrade =
    `GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
    `Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`;
  // Close frames spread over the window around the ping time-out
  // (interval + timeout), before, at and after the server's own close.
  const at = [];
  for (let t = PING_INTERVAL + PING_TIMEOUT - 700; t <= PING_INTERVAL + PING_TIMEOUT + 900; t += 100) at.push(t);
  await Promise.all(
    at.map(
      (delay) =>
        new Promise((resolve) => {
          const s = net.connect(Number(srv.port), '127.0.0.1', () => {
            s.pause(); // never reads a byte
            s.write(upgrade);
            setTimeout(() => {
              s.write(frame(0x8, Buffer.from([0x03, 0xe8])));
              resolve();
            }, delay);
          });
          s.on('error', () => {});
          sockets.push(s);
        }),
    ),
  );
  await health(srv);
  // Past every deadline: the ping time-out, the close handshake, the write.
  for (let i = 0; i < 8; i++) {
    await sleep(500);
    await health(srv);
  }
  for (const s of sockets) s.destroy();
  await health(srv);
  await stopServer(srv);
});

await test('idle connections past the descriptor limit (prlimit 256)', async (t) => {
  const srv = await startServer(t, [String(PING_INTERVAL), String(PING_TIMEOUT), '1000'], [
    'prlimit',
    '--nofile=256:256',
  ]);
  // One answer while descriptors are free: the sanitizers check a type on its
  // first sight through a pipe of their own, which cannot open once the server
  // has none left, and would then report a sound object as broken. Its
  // connection closes with the answer, so that no pooled connection of this
  // side is the oldest idle one the server sheds in the flood.
  await within(
    new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port: Number(srv.port), path: '/api/health', agent: false }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
    }),
    'first answer',
  );
  const sockets = [];
  await Promise.all(
    Array.from(
      { length: 300 },
      () =>
        new Promise((resolve) => {
          const s = net.connect(Number(srv.port), '127.0.0.1', resolve);
          s.on('error', resolve);
          sockets.push(s);
        }),
    ),
  );
  // Every one of them stays open on this side, idle, while the server is asked.
  for (let i = 0; i < 5; i++) await health(srv);
  // A second wave that sends half a request and stops.
  for (let i = 0; i < 100; i++) {
    const s = net.connect(Number(srv.port), '127.0.0.1', () => s.write('GET /api/health HTTP/1.1\r\n'));
    s.on('error', () => {});
    sockets.push(s);
  }
  for (let i = 0; i < 5; i++) await health(srv);
  for (const s of sockets) s.destroy();
  await health(srv);
  await stopServer(srv);
});

await test('sessions without a cookie and a polling client that never polls', async (t) => {
  // Neither the ping cycle nor the WebSocket deadlines play a part here: long
  // enough that the client that does read never misses one on a loaded
  // machine, and that only the queue's bound can let the other one go.
  const srv = await startServer(t, ['30000', '30000', '10000']);
  const poll = (q, init) => fetch(`${srv.base}/socket.io/?EIO=4&transport=polling${q}`, init);
  const sids = [];
  for (let i = 0; i < 100; i++) {
    const r = await poll('');
    assert.equal(r.status, 200);
    sids.push(JSON.parse((await r.text()).slice(1)).sid);
    // Blind pongs keep each alive as long as it is held.
    await poll(`&sid=${sids[i]}`, { method: 'POST', body: '3' });
  }
  await health(srv);
  // The oldest made room for the newer ones; the newest is served.
  assert.equal((await poll(`&sid=${sids[0]}`)).status, 400);
  assert.equal((await poll(`&sid=${sids[99]}`)).status, 200);

  // A logged-in client connects over polling and then never polls again,
  // while another asks for pushes: it falls behind and is let go.
  const { csrf, cookie } = await session(srv);
  const headers = { Cookie: cookie };
  const open = await poll('', { headers });
  const sid = JSON.parse((await open.text()).slice(1)).sid;
  await poll(`&sid=${sid}`, { method: 'POST', headers, body: '40' + JSON.stringify({ csrf }) });
  const other = io(srv.base, {
    forceNew: true,
    reconnection: false,
    transports: ['websocket'],
    extraHeaders: { Cookie: cookie },
    auth: { csrf },
  });
  await within(once(other, 'connected'), 'connected');
  assert.equal(await serverCount(srv), 2);
  for (let i = 0; i < 60; i++) other.emit('broadcast', 'y'.repeat(100000));
  let n = 2;
  for (let i = 0; i < 300 && n !== 1; i++) {
    await health(srv);
    n = await serverCount(srv);
    await sleep(50);
  }
  assert.equal(n, 1, 'the client that never polled was disconnected');
  other.close();
  await health(srv);
  await stopServer(srv);
});
failIfStuck();
