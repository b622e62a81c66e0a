// Games: one card per game of the library (played first): what the game is,
// when it was played, its built-in profile and experience preference, what
// Tavrin has learned of it in plain words (a bar only where there is a
// number), its resource learning, the settings preset Tavrin applied with
// its Restore, and the frame-pacing target. Above the cards the running
// game's demand panel and a control that adds a game through the desktop's
// game picker.
//
// The page reads the library when shown and again after a game event (a
// launch, an exit, a committed session, an applied preset); the `stats`
// pushes reach the demand panel alone, never the page. Every control sends
// one request at a time and shows the server's answer next to it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { live } from '../live.js';
import { createStore, useStore } from '../store.js';
import { ConfirmDialog, Refusal, serverText } from '../components.js';
import { Bar, Chip, Fact, isNum, ReadView, Switch, useAction, useRead } from './parts.js';
import { when } from './measure.js';
import { DemandPanel } from './demand.js';

const LIBRARY = '/api/games/library';
const LAUNCH_REREADS_MS = [1000, 2000, 4000, 8000];
const REFRESHING = new Set(['launch', 'running', 'followed', 'exit', 'session_committed', 'config_preset_applied', 'learned']);

const text = (v) => (typeof v === 'string' && v ? v : null);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
const list = (v) => (Array.isArray(v) ? v : []);

// The latest game events worth a notice, and a counter the library follows.
const NOTICES_KEPT = 3;
const events = createStore({ notice: null, recent: [], n: 0 });

function noticeOf(e) {
  const type = e && text(e.type);
  if (!type) return null;
  const data = e.data;
  if (type === 'launch') return { type, text: `Game started: ${text(data) || 'a game'}` };
  // The watcher stopped while the game runs on: no game closed, no session.
  if (type === 'exit' && data === 'Manual stop') return { type, text: 'Tavrin stopped watching; the game itself runs on.' };
  if (type === 'exit') return { type, text: `Game closed${text(data) ? `: ${data}` : ''}` };
  if (type === 'session_committed' && obj(data) && data.watcher_stopped === true) return null;
  if (type === 'session_committed') {
    const game = obj(data) && text(data.game);
    return { type, text: `Play session saved${game ? ` for ${game}` : ''}` };
  }
  if (type === 'config_preset_applied') {
    const d = obj(data) || {};
    const count = isNum(d.count) ? `${d.count} setting${d.count === 1 ? '' : 's'} changed` : 'settings changed';
    return { type, text: `${text(d.label) || text(d.title) || 'Game'} settings preset applied: ${count}`, title: text(d.title), label: text(d.label) };
  }
  if (type === 'learned') return { type, text: `New game recognised: ${text(data) || ''}` };
  return null;
}

// Follows the live connection's game events without re-rendering anything
// on a `stats` push: the store is read, not used as state.
function useGameEvents() {
  useEffect(() => {
    let last = live.get().gameEvent;
    return live.subscribe((s) => {
      if (s.gameEvent === last) return;
      last = s.gameEvent;
      const notice = noticeOf(last);
      if (!notice || !REFRESHING.has(notice.type)) return;
      events.set((v) => {
        const next = { ...notice, id: v.n + 1 };
        return { notice: next, recent: [next, ...v.recent].slice(0, NOTICES_KEPT), n: v.n + 1 };
      });
    });
  }, []);
}

// ---- Restore of a settings preset (shared by the card and the notice) ----------------

const restoring = createStore({ title: null, busy: false, answers: {} });

async function restorePreset(title) {
  if (restoring.get().busy) return;
  restoring.set((r) => ({ ...r, busy: true, title }));
  let entry;
  try {
    entry = { answer: await postJson('/api/config-tuner/restore', { title }) };
  } catch (error) {
    entry = { error };
  }
  restoring.set((r) => ({ title: null, busy: false, answers: { ...r.answers, [title]: entry } }));
  events.set((v) => ({ ...v, n: v.n + 1 }));
}

function RestoreControl({ title, label, testid = 'preset-restore' }) {
  const r = useStore(restoring);
  const [asking, setAsking] = useState(false);
  const mine = r.busy && r.title === title;
  const entry = r.answers[title];
  return html`<div class="games-restore" data-testid=${testid}>
    <button type="button" class="btn btn-small" data-testid=${`${testid}-button`} disabled=${r.busy}
      onClick=${() => setAsking(true)}>${mine ? 'Restoring…' : 'Restore'}</button>
    ${asking
      ? html`<${ConfirmDialog} title=${`Restore ${label || title}'s settings?`} confirmLabel="Restore" danger=${true}
          testid="preset-confirm" onCancel=${() => setAsking(false)}
          onConfirm=${() => { setAsking(false); restorePreset(title); }}>
          <p>Tavrin puts back the settings file it saved before applying its preset. Changes made in the game since then are replaced.</p>
        <//>`
      : null}
    ${entry && entry.error ? html`<${Refusal} error=${entry.error} testid=${`${testid}-refusal`} />` : null}
    ${entry && entry.answer ? html`<${RestoreAnswer} a=${entry.answer} testid=${`${testid}-answer`} />` : null}
  </div>`;
}

function RestoreAnswer({ a, testid }) {
  const ok = a.ok !== false;
  return html`<div class=${ok ? 'note note-ok' : 'note note-bad'} role="status" data-testid=${testid} data-ok=${String(ok)}>
    ${text(a.message) ? html`<div>${a.message}</div>` : null}
    ${isNum(a.kept) ? html`<div class="muted-inline" data-testid=${`${testid}-kept`}>Kept: ${a.kept}</div>` : null}
    ${typeof a.exact_bytes === 'boolean' ? html`<div class="muted-inline" data-testid=${`${testid}-exact`}>Exact bytes: ${a.exact_bytes ? 'yes' : 'no'}</div>` : null}
  </div>`;
}

// ---- One card --------------------------------------------------------------------------

function initials(name) {
  const words = String(name || '?').replace(/\.exe$/i, '').split(/[^A-Za-z0-9]+/).filter(Boolean);
  return (words.length > 1 ? words[0][0] + words[1][0] : (words[0] || '?').slice(0, 2)).toUpperCase();
}

// The card's picture: the artwork block's image, its fallback when the image
// fails to load, and a calm placeholder of the game's initials when there is
// no artwork (source "none") or it has not been fetched yet. The frame keeps
// the picture's shape (a poster, a banner or an icon).
function Art({ art, name }) {
  const a = obj(art) ? art : {};
  const main = text(a.url);
  const fallback = text(a.fallback_url);
  const [failed, setFailed] = useState([]);
  useEffect(() => setFailed([]), [main, fallback]);
  const src = [main, fallback].find((u) => u && !failed.includes(u));
  const shape = ['poster', 'banner', 'icon'].includes(a.shape) ? a.shape : 'icon';
  if (src && a.source !== 'none')
    return html`<img class=${`games-art games-art-${shape}`} src=${src} alt="" data-testid="game-art" data-shape=${shape}
      data-fallback=${String(src === fallback && src !== main)} onError=${() => setFailed((f) => [...f, src])} />`;
  return html`<div class="games-art games-art-none" aria-hidden="true" data-testid="game-art-placeholder"
    data-state=${text(a.fetch_state) || ''}>${initials(name)}</div>`;
}

// Whether Tavrin may download cover art for the library (GET and POST
// /api/games/art-settings): the switch shows the saved choice, and a refusal
// or a store problem as it comes.
function ArtSetting() {
  const read = useRead('/api/games/art-settings');
  const action = useAction(useCallback((enabled) => postJson('/api/games/art-settings', { enabled }), []));
  const saved = action.result && typeof action.result.enabled === 'boolean' ? action.result.enabled : null;
  const on = saved ?? (read.data && typeof read.data.enabled === 'boolean' ? read.data.enabled : null);
  const problem = text(action.result && action.result.error) || text(read.data && read.data.error);
  return html`<div class="games-art-setting" data-testid="games-art-setting">
    <${Switch} on=${on} busy=${action.busy} label="Download cover art" testid="games-art-switch" onToggle=${(v) => action.start(v)} />
    ${problem ? html`<span class="muted-inline" data-testid="games-art-setting-error">${problem}</span>` : null}
    ${action.error ? html`<${Refusal} error=${action.error} testid="games-art-setting-refusal" />` : null}
    ${read.error ? html`<${Refusal} error=${read.error} testid="games-art-setting-read" />` : null}
  </div>`;
}

// The artwork blocks by game, read again when the artwork worker says it has
// updated some: only the pictures change, not the rest of the page.
function useArtUpdates(path, base) {
  const { artUpdatedAt } = useStore(live);
  const [blocks, setBlocks] = useState(new Map());
  // A whole read of the library is newer than any earlier artwork read.
  useEffect(() => setBlocks(new Map()), [base]);
  useEffect(() => {
    if (!artUpdatedAt) return;
    getJson(path)
      .then((doc) => setBlocks(new Map(list(doc.games).filter((g) => g && g.key).map((g) => [g.key, g.art]))))
      .catch(() => {});
  }, [artUpdatedAt, path]);
  return blocks;
}

function Profile({ p }) {
  if (!obj(p)) return html`<p class="muted-inline" data-testid="game-profile-none">No built-in profile for this game.</p>`;
  return html`<div data-testid="game-profile">
    <strong>${p.label}</strong>${text(p.bias) ? html` <${Chip} tone="quiet">${p.bias} bias<//>` : null}
    ${text(p.notes) ? html`<div class="muted-inline">${p.notes}</div>` : null}
  </div>`;
}

function Experience({ x }) {
  if (!obj(x)) return null;
  return html`<div data-testid="game-experience">
    <strong>${x.label}</strong>${text(x.priority) ? html` <span class="muted-inline">· ${x.priority}</span>` : null}
    ${text(x.guidance) ? html`<div class="muted-inline">${x.guidance}</div>` : null}
  </div>`;
}

function LimitPart({ part, testid }) {
  if (!obj(part)) return null;
  return html`<div class="games-limit-part" data-testid=${testid}>
    <strong>${part.headline}</strong>
    ${text(part.cause) ? html`<div class="muted-inline">${part.cause}</div>` : null}
  </div>`;
}

function Learning({ l, runtimeReason }) {
  if (!obj(l)) return null;
  const limit = obj(l.limit);
  // A limited state already reads as its first limit's headline and cause.
  const own = (part) => (obj(part) && !(l.state === 'limited' && String(l.label).includes(part.headline)) ? part : null);
  return html`<div class="games-learning" data-testid="game-learning" data-state=${l.state || ''}>
    <div class="games-learning-head">
      <strong data-testid="game-learning-label">${l.label}</strong>
      ${text(l.evidence_stage) ? html`<${Chip} tone="accent" testid="game-evidence-stage">${String(l.evidence_stage).replace(/_/g, ' ')}<//>` : null}
    </div>
    ${isNum(l.progress)
      ? html`<${Bar} pct=${l.progress * 100} label="Learning progress" testid="game-learning-progress" />`
      : null}
    ${text(l.detail) ? html`<div class="muted-inline" data-testid="game-learning-detail">${l.detail}</div>` : null}
    ${limit
      ? html`<div class="games-limit" data-testid="game-limit">
          <${LimitPart} part=${own(limit.collection)} testid="game-limit-collection" />
          <${LimitPart} part=${own(limit.frames)} testid="game-limit-frames" />
          <${LimitPart} part=${own(limit.undetermined)} testid="game-limit-undetermined" />
          ${text(limit.what_would_change_it) ? html`<div class="muted-inline" data-testid="game-limit-remedy">What would change it: ${limit.what_would_change_it}</div>` : null}
          ${list(limit.cannot_learn).length
            ? html`<div class="muted-inline">Cannot learn now:</div>
                <ul class="plain-list games-cannot" data-testid="game-cannot-learn">${limit.cannot_learn.map((c) => html`<li>${c}</li>`)}</ul>`
            : null}
        </div>`
      : null}
    ${text(runtimeReason) ? html`<div class="muted-inline" data-testid="game-runtime-reason">${runtimeReason}</div>` : null}
  </div>`;
}

export function Resources({ r }) {
  if (!obj(r)) return null;
  const patterns = list(r.patterns);
  return html`<div data-testid="game-resources" data-state=${r.state || ''}>
    ${text(r.state) ? html`<${Chip} tone="quiet" testid="game-resources-state">${String(r.state).replace(/_/g, ' ')}<//>` : null}
    ${text(r.reason) ? html` <span class="muted-inline" data-testid="game-resources-reason">${r.reason}</span>` : null}
    ${patterns.length
      ? html`<ul class="plain-list games-patterns" data-testid="game-patterns">${patterns.map((p) => html`<li data-testid="game-pattern">
          <strong>${p.label}</strong>
          <span class="muted-inline"> · ${isNum(p.observations) ? `${p.observations} observation${p.observations === 1 ? '' : 's'}` : ''}${isNum(p.sessions) ? `, ${p.sessions} session${p.sessions === 1 ? '' : 's'}` : ''}${when(p.last_seen) ? `, last ${when(p.last_seen)}` : ''}</span>
          ${list(p.advice).map((a) => html`<div class="muted-inline">${a}</div>`)}
        </li>`)}</ul>`
      : null}
  </div>`;
}

const PRESET_STATE = { applied: ['ok', 'Applied'], backup_only: ['warn', 'Backup only'], restored: ['quiet', 'Restored'] };

function Preset({ p }) {
  if (!obj(p)) return null;
  const [tone, word] = PRESET_STATE[p.state] || ['neutral', String(p.state || '')];
  const count = isNum(p.count) ? `${p.count} setting${p.count === 1 ? '' : 's'}` : null;
  const date = p.state === 'restored' ? when(p.restored_at) : when(p.applied_at);
  return html`<div class="games-preset" data-testid="game-preset" data-state=${p.state || ''}>
    <${Chip} tone=${tone} testid="game-preset-state">${word}<//>
    <span>${text(p.label) || p.title}${count ? ` · ${count}` : ''}${date ? ` · ${date}` : ''}</span>
    ${(p.state === 'applied' || p.state === 'backup_only') && text(p.title) ? html`<${RestoreControl} title=${p.title} label=${p.label} />` : null}
  </div>`;
}

function TargetFps({ game, current, onSaved }) {
  const [value, setValue] = useState(isNum(current) ? String(current) : '');
  useEffect(() => setValue(isNum(current) ? String(current) : ''), [current]);
  const send = useCallback((fps) => postJson('/api/games/target-fps', { game, fps }), [game]);
  const action = useAction(send);
  const done = useRef(null);
  useEffect(() => {
    if (action.result && done.current !== action.result) {
      done.current = action.result;
      onSaved();
    }
  }, [action.result]);
  const submit = (e) => {
    e.preventDefault();
    const t = value.trim();
    // A number is sent as typed (whole or not): the server is the judge of its range.
    action.start(t === '' ? null : Number(t));
  };
  return html`<form class="games-target" data-testid="game-target" novalidate onSubmit=${submit}>
    <label class="field">
      <span class="fact-label">Frame-pacing target (FPS)</span>
      <span class="games-target-row">
        <input class="input games-target-input" type="number" inputmode="numeric" step="1" min="24" max="1000"
          placeholder="none" value=${value} data-testid="game-target-input" disabled=${action.busy}
          onInput=${(e) => setValue(e.currentTarget.value)} />
        <button type="submit" class="btn btn-small" data-testid="game-target-save" disabled=${action.busy}>${action.busy ? 'Saving…' : 'Save'}</button>
        <button type="button" class="btn btn-small" data-testid="game-target-clear" disabled=${action.busy || !isNum(current)}
          onClick=${() => { setValue(''); action.start(null); }}>Clear</button>
      </span>
    </label>
    ${action.error
      ? html`<div class="note note-bad games-target-answer" role="alert" data-testid="game-target-refusal" data-status=${action.error.status}>${serverText(action.error)}</div>`
      : null}
    ${action.result && text(action.result.message)
      ? html`<div class="note note-ok games-target-answer" role="status" data-testid="game-target-answer">${action.result.message}</div>`
      : null}
  </form>`;
}

// Frame generation for one game: advice only, as the server words it.
const FRAMEGEN_TONE = { advice: 'info', gpu_cannot: 'quiet', not_shipped: 'quiet', partly_checked: 'warn', not_checked: 'warn' };
function FrameGen({ a }) {
  return html`<div data-testid="game-framegen" data-status=${a.status}>
    <${Chip} tone=${FRAMEGEN_TONE[a.status] || 'neutral'} testid="game-framegen-status">${String(a.status).replace(/_/g, ' ')}<//>
    ${list(a.kinds).length ? html` <span class="muted-inline">${list(a.kinds).join(', ')}</span>` : null}
    <p class="muted">${a.message}</p>
    ${a.complete === false ? html`<p class="muted" data-testid="game-framegen-partial">Only partly checked.</p>` : null}
  </div>`;
}

function GameCard({ g, reload, framegen }) {
  const name = text(g.name) || text(g.exe) || g.key;
  return html`<article class="card games-card" data-testid="game-card" data-key=${g.key} data-hidden=${String(Boolean(g.hidden))}>
    <header class="games-card-head">
      <${Art} art=${g.art} name=${name} />
      <div class="games-card-title">
        <h2 data-testid="game-name">${name}</h2>
        <div class="games-card-sub">
          ${g.name_is_derived ? html`<${Chip} tone="quiet" testid="game-name-derived">name from the executable<//>` : null}
          ${g.hidden ? html`<${Chip} tone="quiet" testid="game-hidden">hidden<//>` : null}
        </div>
      </div>
    </header>
    <div class="facts">
      <${Fact} label="Executable" value=${text(g.exe)} testid="game-exe" />
      <${Fact} label="First seen" value=${when(g.first_seen)} testid="game-first" />
      <${Fact} label="Last played" value=${when(g.last_played)} reason="Not played yet." testid="game-last" />
      <${Fact} label="Launches" value=${isNum(g.session_count) ? String(g.session_count) : null} testid="game-launches" />
    </div>
    <section class="games-section"><div class="fact-label">Learning</div><${Learning} l=${g.learning} runtimeReason=${g.runtime_reason} /></section>
    <section class="games-section"><div class="fact-label">Built-in profile</div><${Profile} p=${g.profile} /></section>
    ${obj(g.experience) ? html`<section class="games-section"><div class="fact-label">Experience</div><${Experience} x=${g.experience} /></section>` : null}
    ${obj(g.resource_learning) ? html`<section class="games-section"><div class="fact-label">Resource learning</div><${Resources} r=${g.resource_learning} /></section>` : null}
    ${obj(g.config_preset) ? html`<section class="games-section"><div class="fact-label">Settings preset</div><${Preset} p=${g.config_preset} /></section>` : null}
    ${framegen ? html`<section class="games-section"><div class="fact-label">Frame generation</div><${FrameGen} a=${framegen} /></section>` : null}
    <section class="games-section"><${TargetFps} game=${g.key} current=${g.target_fps} onSaved=${reload} /></section>
  </article>`;
}

// ---- The page -------------------------------------------------------------------------

function AddGame({ onAdded }) {
  const run = useCallback(() => postJson('/api/games/add', {}), []);
  const action = useAction(run);
  const seen = useRef(null);
  useEffect(() => {
    if (action.result && seen.current !== action.result) {
      seen.current = action.result;
      if (action.result.ok && !action.result.cancelled) onAdded();
    }
  }, [action.result]);
  const a = action.result;
  return html`<div class="games-add">
    <button type="button" class="btn btn-primary" data-testid="game-add" disabled=${action.busy} onClick=${() => action.start()}>
      ${action.busy ? 'Choosing a game…' : 'Add a game'}</button>
    <span class="games-add-answer" aria-live="polite">
      ${action.busy ? html`<span class="muted-inline" data-testid="game-add-busy">Waiting for the game picker…</span>` : null}
      ${action.error ? html`<${Refusal} error=${action.error} testid="game-add-refusal" />` : null}
      ${a && a.cancelled ? html`<span class="muted-inline" data-testid="game-add-cancelled">No game chosen.</span>` : null}
      ${a && a.ok && !a.cancelled
        ? html`<span class="note note-ok" data-testid="game-add-added" data-key=${a.key || ''}>${a.message || (a.already_present ? 'Already in the library.' : 'Added to the library.')}</span>`
        : null}
    </span>
  </div>`;
}

// The latest few game events, newest first.
function Notices() {
  const { recent } = useStore(events);
  if (!recent.length) return null;
  return html`<div class="games-notices" role="status" aria-live="polite">
    ${recent.map((notice, i) => html`<div class=${i ? 'note games-notice games-notice-old' : 'note games-notice'} key=${notice.id}
        data-testid="game-notice" data-type=${notice.type}>
      <span>${notice.text}</span>
      ${notice.type === 'config_preset_applied' && notice.title ? html`<${RestoreControl} title=${notice.title} label=${notice.label} testid="notice-restore" />` : null}
    </div>`)}
  </div>`;
}

// How games come onto this page: the game mode watcher finds them, and with
// auto-detect off it adds only the titles it knows by name. Where either
// keeps a game that runs now off the page, the page says so and offers the
// switch here. Nothing is shown while the watcher's state is unread.
function FindingNote({ onChanged }) {
  const status = useRead('/api/gamemode/status');
  const action = useAction(useCallback((path, body) => postJson(path, body), []));
  const s = status.data;
  if (!s || typeof s !== 'object') return null;
  const send = async (path, body) => {
    await action.start(path, body);
    status.reload();
    LAUNCH_REREADS_MS.forEach((ms) => setTimeout(onChanged, ms));
  };
  const notes = [];
  if (s.watching === false)
    notes.push(html`<div class="note note-warn" role="status" data-testid="games-not-watching">
      Tavrin is not watching for games, so a game you play now is not added here.
      <div class="note-actions"><button type="button" class="btn btn-small btn-primary" data-testid="games-start-watching"
        disabled=${action.busy} onClick=${() => send('/api/gamemode/start', {})}>Start watching for games</button></div>
    </div>`);
  if (s.auto_detect === false)
    notes.push(html`<div class="note note-warn" role="status" data-testid="games-autodetect-off">
      Auto-detect is off: Tavrin adds only the games it knows by name, not every game you play.
      <div class="note-actions"><button type="button" class="btn btn-small" data-testid="games-autodetect-on"
        disabled=${action.busy} onClick=${() => send('/api/gamemode/autodetect', { enabled: true })}>Switch auto-detect on</button></div>
    </div>`);
  return html`<div data-testid="games-finding">${notes}${action.error ? html`<${Refusal} error=${action.error} testid="games-finding-refusal" />` : null}</div>`;
}

function StoreNote({ doc }) {
  const store = obj(doc.store) || {};
  if (doc.ok !== false && store.write_ok !== false) return null;
  const reason = text(store.reason) || text(store.write_error);
  return html`<div class="note note-warn" role="status" data-testid="games-store">${reason}</div>`;
}

export function GamesPage() {
  useGameEvents();
  const [hidden, setHidden] = useState(false);
  const path = hidden ? `${LIBRARY}?include_hidden=1` : LIBRARY;
  const read = useRead(path);
  const arts = useArtUpdates(path, read.data);
  const framegen = useRead('/api/games/framegen-advice');
  const advice = new Map();
  if (framegen.data) for (const a of list(framegen.data.games)) if (a && a.game) advice.set(a.game, a);
  const { n, notice } = useStore(events);
  useEffect(() => {
    if (n) read.reload();
  }, [n]);
  // A launch is recorded in the library by a worker of its own, shortly
  // after the event: the library is read again a few times while it lands.
  useEffect(() => {
    if (!notice || notice.type !== 'launch') return undefined;
    const timers = LAUNCH_REREADS_MS.map((ms) => setTimeout(read.reload, ms));
    return () => timers.forEach(clearTimeout);
  }, [notice]);
  return html`<section class="page" data-testid="page-games">
    <header class="page-head">
      <h1>Games</h1>
      <div class="head-action games-head">
        <${ArtSetting} />
        <${Switch} on=${hidden} label="Show hidden games" testid="games-include-hidden" onToggle=${setHidden} />
        <button type="button" class="btn btn-small" data-testid="games-refresh" onClick=${read.reload}>Refresh</button>
      </div>
    </header>
    <div class="card games-demand-card">
      <div class="card-title">Game session demand</div>
      <${DemandPanel} testid="games-demand" />
    </div>
    <${Notices} />
    <${FindingNote} onChanged=${read.reload} />
    <div class="games-toolbar"><${AddGame} onAdded=${read.reload} /></div>
    <${ReadView} read=${read} loading="Reading the game library…" testid="games">
      ${(doc) => {
        const games = list(doc.games);
        return html`<div data-testid="games-list" data-count=${String(games.length)}>
          <${StoreNote} doc=${doc} />
          ${framegen.data
            ? html`<div class="card" data-testid="games-framegen-about"><div class="card-title">Frame generation</div>
                <p class="muted">${framegen.data.what_it_does}</p><p class="muted">${framegen.data.honesty}</p></div>`
            : null}
          ${games.length
            ? html`<div class="games-grid">${games.map((g) => html`<${GameCard} key=${g.key} g=${arts.has(g.key) ? { ...g, art: arts.get(g.key) } : g} reload=${read.reload}
                framegen=${advice.get(text(g.name) || g.key)} />`)}</div>`
            : html`<div class="card"><p class="muted" data-testid="games-empty">No games yet. Tavrin adds a game when you play it, or add one yourself.</p></div>`}
        </div>`;
      }}
    <//>
  </section>`;
}
