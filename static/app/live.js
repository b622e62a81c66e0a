// The live connection: one Socket.IO connection per page, admitted with the
// session's CSRF token in the connect data. It keeps the latest statistics, a
// short history for the monitor's plots, the measuring flag (ordered by its
// sequence number, so a late tick never undoes a newer push) and the latest
// game event. A page left open while Tavrin restarts learns so when the new
// start refuses its session.
//
// The history keeps, beside every value, the reason it is missing when it is
// null, so a plot shows a gap with its reason and never a made-up 0. Disk and
// network rates are the differences of successive totals (the snapshot
// carries totals since boot) over the time between the two readings.
import { io } from 'socket.io-client';
import { boot } from './boot.js';
import { createStore } from './store.js';

export const HISTORY_POINTS = 120;

const SERIES = ['cpu', 'gpu', 'mem', 'temp', 'freq', 'diskRead', 'diskWrite', 'netRecv', 'netSent'];

function emptyHistory() {
  const h = { t: [] };
  for (const k of SERIES) {
    h[k] = [];
    h[`${k}Why`] = [];
  }
  return h;
}

export const live = createStore({
  status: 'connecting', // connecting | live | reconnecting | refused | restarted
  stats: null,
  history: emptyHistory(),
  rates: null, // the latest disk and network rates, with their reasons
  totals: null, // the previous reading's totals
  measuring: false,
  measuringSeq: -1,
  gameEvent: null,
  artUpdatedAt: null,
  // How far Tavrin's wall clock is ahead of this page's, from the latest
  // reading's time: Tavrin's own times (a pause's auto-resume deadline, a
  // session's start) are counted down on its clock.
  serverOffsetMs: 0,
});

// Tavrin's wall clock now, in milliseconds.
// The restart setup's status as its latest `restart_setup` push (or the
// first read of its route) gave it; null until either arrives.
export const restartSetup = createStore(null);

export const serverNow = () => Date.now() + (live.get().serverOffsetMs || 0);

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function text(v) {
  return typeof v === 'string' && v ? v : null;
}

function applyMeasuring(state, measuring, seq) {
  if (typeof seq !== 'number' || seq < state.measuringSeq) return state;
  return { ...state, measuring: measuring === true, measuringSeq: seq };
}

export const RATE_FIRST = 'A rate needs two readings; this is the first.';
export const RATE_RESET = 'The counter started again since the last reading.';

// The rate of one total between two readings, or null with its reason.
function rate(prev, cur, dt, missing) {
  if (cur === null) return [null, missing];
  if (prev === null || dt === null) return [null, RATE_FIRST];
  if (cur < prev) return [null, RATE_RESET];
  return [(cur - prev) / dt, null];
}

export function ratesOf(stats, totals) {
  const disk = (stats && stats.disk) || {};
  const net = (stats && stats.network) || {};
  const errors = (stats && stats.errors) || {};
  const t = num(stats && stats.measured_at);
  const now = {
    t,
    read: num(disk.read_mb),
    write: num(disk.write_mb),
    recv: num(net.recv_mb),
    sent: num(net.sent_mb),
  };
  const dt = totals && t !== null && totals.t !== null && t > totals.t ? t - totals.t : null;
  const p = totals || {};
  const diskMissing = text(disk.io_reason) || (text(errors.disk_io) ? `Disk counters could not be read: ${errors.disk_io}` : 'Disk counters were not read.');
  const netMissing = text(errors.network) ? `Network counters could not be read: ${errors.network}` : 'Network counters were not read.';
  const [read, readWhy] = rate(p.read ?? null, now.read, dt, diskMissing);
  const [write, writeWhy] = rate(p.write ?? null, now.write, dt, diskMissing);
  const [recv, recvWhy] = rate(p.recv ?? null, now.recv, dt, netMissing);
  const [sent, sentWhy] = rate(p.sent ?? null, now.sent, dt, netMissing);
  return { rates: { read, readWhy, write, writeWhy, recv, recvWhy, sent, sentWhy }, totals: now };
}

function reasonOr(v, reason) {
  return v === null ? text(reason) || 'Not measured in this reading.' : null;
}

function applyStats(state, stats) {
  if (!stats || typeof stats !== 'object' || Array.isArray(stats)) return { ...state, stats };
  const t = num(stats.measured_at) ?? Date.now() / 1000;
  const cpu = stats.cpu || {};
  const gpu = stats.gpu || {};
  const ram = stats.ram || {};
  const errors = stats.errors || {};
  const { rates, totals } = ratesOf(stats, state.totals);
  const point = {
    cpu: num(cpu.percent),
    gpu: num(gpu.usage),
    mem: num(ram.percent),
    temp: cpu.temp_available === true ? num(cpu.temp) : null,
    freq: num(cpu.freq_mhz),
    diskRead: rates.read,
    diskWrite: rates.write,
    netRecv: rates.recv,
    netSent: rates.sent,
  };
  const why = {
    cpu: reasonOr(point.cpu, cpu.percent_reason || errors.cpu),
    gpu: reasonOr(point.gpu, gpu.usage_reason || errors.gpu),
    mem: reasonOr(point.mem, errors.memory),
    temp: reasonOr(point.temp, cpu.temp_reason),
    freq: reasonOr(point.freq, cpu.freq_reason),
    diskRead: rates.readWhy,
    diskWrite: rates.writeWhy,
    netRecv: rates.recvWhy,
    netSent: rates.sentWhy,
  };
  const h = state.history;
  const keep = (arr, v) => [...arr, v].slice(-HISTORY_POINTS);
  const history = { t: keep(h.t, t) };
  for (const k of SERIES) {
    history[k] = keep(h[k], point[k]);
    history[`${k}Why`] = keep(h[`${k}Why`], why[k]);
  }
  const serverOffsetMs = num(stats.measured_at) !== null ? stats.measured_at * 1000 - Date.now() : state.serverOffsetMs;
  let next = { ...state, stats, history, rates, totals, serverOffsetMs };
  if ('measuring_seq' in stats) next = applyMeasuring(next, stats.measuring, stats.measuring_seq);
  return next;
}

let socket = null;
// The boot nonce of the Tavrin that admitted this page's live channel, from
// its public health answer; null until known.
let admittedBy = null;

// The boot nonce the server on this page's address answers now, or null.
async function serverBoot() {
  try {
    const res = await fetch('/api/health', { cache: 'no-store', credentials: 'same-origin' });
    const body = res.ok ? await res.json() : null;
    return body && typeof body.boot === 'string' && body.boot ? body.boot : null;
  } catch {
    return null;
  }
}

export function connectLive() {
  if (socket) return socket;
  socket = io({ auth: { csrf: boot.csrfToken }, reconnectionDelayMax: 5000 });
  socket.on('connect', () => {
    live.set((s) => ({ ...s, status: 'live' }));
    if (admittedBy === null) serverBoot().then((b) => { admittedBy = admittedBy ?? b; });
  });
  socket.on('disconnect', () => live.set((s) => ({ ...s, status: 'reconnecting' })));
  socket.on('connect_error', () => {
    if (socket.active) {
      live.set((s) => ({ ...s, status: 'reconnecting' }));
      return;
    }
    // A refusal by the server (not a network failure) is not retried by the
    // client: the page needs a fresh session. When the server that refused
    // is a new start of Tavrin (another boot nonce than the one that admitted
    // this page), the session ended with the old one: the page says so.
    serverBoot().then((now) => {
      const restarted = admittedBy !== null && now !== null && now !== admittedBy;
      live.set((s) => ({ ...s, status: restarted ? 'restarted' : 'refused' }));
    });
  });
  socket.on('stats', (stats) => live.set((s) => applyStats(s, stats)));
  socket.on('measuring', (m) => live.set((s) => applyMeasuring(s, m && m.measuring, m && m.measuring_seq)));
  socket.on('game_event', (e) => live.set((s) => ({ ...s, gameEvent: e })));
  socket.on('game_art_updated', (e) => live.set((s) => ({ ...s, artUpdatedAt: e && e.at })));
  socket.on('restart_setup', (v) => v && typeof v === 'object' && restartSetup.set(v));
  return socket;
}
