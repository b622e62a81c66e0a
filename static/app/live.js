// The live connection: one Socket.IO connection per page, admitted with the
// session's CSRF token in the connect data. It keeps the latest statistics, a
// short history for the load plot, the measuring flag (ordered by its sequence
// number, so a late tick never undoes a newer push) and the latest game event.
import { io } from 'socket.io-client';
import { boot } from './boot.js';
import { createStore } from './store.js';

export const HISTORY_POINTS = 120;

export const live = createStore({
  status: 'connecting', // connecting | live | reconnecting | refused
  stats: null,
  history: { t: [], cpu: [], gpu: [] },
  measuring: false,
  measuringSeq: -1,
  gameEvent: null,
  artUpdatedAt: null,
});

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

function applyMeasuring(state, measuring, seq) {
  if (typeof seq !== 'number' || seq < state.measuringSeq) return state;
  return { ...state, measuring: measuring === true, measuringSeq: seq };
}

function applyStats(state, stats) {
  if (!stats || typeof stats !== 'object' || Array.isArray(stats)) return { ...state, stats };
  const t = num(stats.measured_at) ?? Date.now() / 1000;
  const h = state.history;
  const keep = (arr, v) => [...arr, v].slice(-HISTORY_POINTS);
  const history = {
    t: keep(h.t, t),
    cpu: keep(h.cpu, num(stats.cpu && stats.cpu.percent)),
    gpu: keep(h.gpu, num(stats.gpu && stats.gpu.usage)),
  };
  let next = { ...state, stats, history };
  if ('measuring_seq' in stats) next = applyMeasuring(next, stats.measuring, stats.measuring_seq);
  return next;
}

let socket = null;

export function connectLive() {
  if (socket) return socket;
  socket = io({ auth: { csrf: boot.csrfToken }, reconnectionDelayMax: 5000 });
  socket.on('connect', () => live.set((s) => ({ ...s, status: 'live' })));
  socket.on('disconnect', () => live.set((s) => ({ ...s, status: 'reconnecting' })));
  socket.on('connect_error', () => {
    // A refusal by the server (not a network failure) is not retried by the
    // client: the page needs a fresh session.
    live.set((s) => ({ ...s, status: socket.active ? 'reconnecting' : 'refused' }));
  });
  socket.on('stats', (stats) => live.set((s) => applyStats(s, stats)));
  socket.on('measuring', (m) => live.set((s) => applyMeasuring(s, m && m.measuring, m && m.measuring_seq)));
  socket.on('game_event', (e) => live.set((s) => ({ ...s, gameEvent: e })));
  socket.on('game_art_updated', (e) => live.set((s) => ({ ...s, artUpdatedAt: e && e.at })));
  return socket;
}
