// Situational learning: while a game runs, Tavrin notes the situation around
// its frames (the background apps running, how busy the processor and memory
// were, how smooth the frames were) and learns, per game, which situations
// come with worse frames. The page shows the player's switch with what is
// recorded; the runtime's own reason and collector state, the workload it
// matched and its stable windows, and the recent windows' 1 % lows plotted by
// health; resource learning and the live demand; per game, the background
// apps with their verdicts and the lower bound of their lift against the
// 0.2 margin (a link seen in the data, never a cause); and the timeline of
// stored session reports.
//
// The page reads its routes when shown and again after the switch or when
// asked; only the demand panel follows the `stats` pushes.
import { useCallback } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { KeyValue, Refusal } from '../components.js';
import { Chart } from '../plots.js';
import { Chip, Fact, isNum, ReadView, Switch, useAction, useRead } from './parts.js';
import { when } from './measure.js';
import { DemandPanel } from './demand.js';
import { LIFT_MARGIN, LiftAxis, LiftTrack, SituVerdict } from './lift.js';
import { SessionReportsCard } from './session_reports.js';

export { LIFT_MARGIN };
import { Resources } from './games.js';

const STATUS = '/api/situational/status';
const SITUATIONS = '/api/situational/situations';
const TIMELINE = '/api/situational/timeline';

const text = (v) => (typeof v === 'string' && v ? v : null);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
const list = (v) => (Array.isArray(v) ? v : []);
const spaced = (v) => String(v).replace(/_/g, ' ');
const pct = (v, digits = 0) => (isNum(v) ? `${(v * 100).toFixed(digits)} %` : null);
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// ---- The switch ----------------------------------------------------------------------

const RECORDED =
  'While a game runs, Tavrin notes which background apps are running, how busy the processor and the ' +
  "game's memory are, and how smooth the frames are (their 1 % lows), and keeps these readings in its data " +
  'folder on this PC. It records app names and readings only, nothing of what is on screen or what you type. ' +
  'From them it learns which situations go with worse frames in each game.';

// The switch shows the status route's state; after each answer (a refusal
// and a choice that could not be saved included) the status is read again,
// so it shows what is in force.
function RecordingCard({ enabled, onChanged }) {
  const send = useAction(useCallback(async (on) => {
    try {
      return await postJson('/api/situational/enable', { enabled: on });
    } finally {
      onChanged();
    }
  }, [onChanged]));
  const on = enabled;
  return html`<div class="card card-span" data-testid="situ-recording">
    <div class="card-head">
      <div class="card-title">Situational recording</div>
    </div>
    <p class="muted" data-testid="situ-recorded">${RECORDED}</p>
    <div class="situ-switch">
      <${Switch} on=${typeof on === 'boolean' ? on : null} busy=${send.busy} label="Record situations while I play" testid="situ-enabled"
        onToggle=${(next) => send.start(next === true)} />
    </div>
    <${Refusal} error=${send.error} testid="situ-enabled-refusal" />
  </div>`;
}

// ---- The session now -----------------------------------------------------------------

const COLLECTOR_TONE = {
  collecting: 'ok', opening: 'accent', blocked: 'warn', unavailable: 'warn', 'paused for CPU budget': 'warn',
  'game ended': 'quiet', stopped: 'quiet', disabled: 'quiet', 'cleanup pending': 'warn',
};

// A workload as the runtime matched it: bands of readings, not the readings.
function Workload({ w }) {
  if (!obj(w)) return null;
  const band = (v, size, unit) => (isNum(v) ? `${v * size}–${(v + 1) * size} ${unit}` : null);
  return html`<div class="facts" data-testid="situ-workload">
    <${Fact} label="Processor" value=${band(w.cpu_band, 10, '%')} />
    <${Fact} label="GPU work per frame" value=${band(w.gpu_work_band, 2, 'ms')} />
    <${Fact} label="Game memory" value=${band(w.game_ram_band, 5, '%')} />
    <${Fact} label="Present mode" value=${text(w.present_mode) ? spaced(w.present_mode) : null} />
    <${Fact} label="Sync interval" value=${isNum(w.sync_interval) ? String(w.sync_interval) : null} />
    <${Fact} label="Tearing" value=${w.tearing === 1 ? 'allowed' : w.tearing === 0 ? 'not allowed' : null} />
  </div>`;
}

const HEALTH_SERIES = [
  { health: 'healthy', label: 'Healthy windows', color: '--ok' },
  { health: 'degraded', label: 'Degraded windows', color: '--bad' },
  { health: null, label: 'Health not judged', color: '--muted' },
];

// The recent frame windows' 1 % lows, one marker per window, coloured by the
// health the runtime gave it.
export function WindowsPlot({ windows }) {
  const rows = windows.filter((w) => obj(w) && isNum(w.end_ts));
  if (!rows.length) {
    return html`<p class="muted" data-testid="situ-windows-none">No frame window yet in this session: the windows appear here as a game is played.</p>`;
  }
  const last = rows[rows.length - 1].end_ts;
  const xs = rows.map((w) => Math.round((w.end_ts - last) * 10) / 10);
  const healthOf = (w) => (w.health === 'healthy' || w.health === 'degraded' ? w.health : null);
  const series = HEALTH_SERIES.filter((s) => rows.some((w) => healthOf(w) === s.health));
  const data = [xs, ...series.map((s) => rows.map((w) => (healthOf(w) === s.health && isNum(w.fps_p1) ? w.fps_p1 : null)))];
  return html`<${Chart} testid="situ-windows" title="Recent frame windows: 1 % low by health"
    data=${data}
    series=${series.map((s) => ({ label: s.label, color: s.color, unit: 'FPS', digits: 1, line: false }))}
    x=${{ label: 'Window end', unit: 's, 0 = latest', digits: 0 }} y=${{ label: '1 % low', unit: 'FPS', digits: 0 }} height=${200}
    table=${{
      head: ['Window end', '1 % low (FPS)', '99th percentile frame time (ms)', 'Health', 'Background apps'],
      rows: rows.map((w) => [when(w.end_ts) || `${w.end_ts}`, isNum(w.fps_p1) ? w.fps_p1.toFixed(1) : null,
        isNum(w.frametime_p99_ms) ? w.frametime_p99_ms.toFixed(2) : null, text(w.health) || 'not judged',
        list(w.hogs).length ? w.hogs.join(', ') : 'none']),
    }} />`;
}

function RuntimeCard({ s }) {
  const r = obj(s.runtime) || {};
  const c = obj(r.collector);
  const stable = isNum(r.stable_windows) ? r.stable_windows : null;
  const storage = text(r.storage_error) || (obj(r.storage_error) ? JSON.stringify(r.storage_error) : null);
  return html`<div class="card card-span" data-testid="situ-runtime">
    <div class="card-head">
      <div class="card-title">This play session</div>
      ${c && text(c.state) ? html`<${Chip} tone=${COLLECTOR_TONE[c.state] || 'neutral'} testid="situ-collector-state">collector ${spaced(c.state)}<//>` : null}
    </div>
    <p class="headline" data-testid="situ-reason" aria-live="polite">${text(r.reason) || 'Tavrin gave no reason.'}</p>
    ${c && text(c.reason) && c.reason !== r.reason ? html`<p class="muted" data-testid="situ-collector-reason">Collector: ${c.reason}</p>` : null}
    ${storage ? html`<div class="note note-warn" data-testid="situ-storage-error">${storage}</div>` : null}
    ${r.recall && !(Array.isArray(r.recall) && !r.recall.length) ? html`<div class="note note-warn" data-testid="situ-recall">Background-app recovery is still pending.</div>` : null}
    <div class="sub-title">Workload matched now</div>
    ${obj(r.current) && obj(r.current.scenario)
      ? html`<div data-testid="situ-current">
          <${Workload} w=${r.current.scenario} />
          <p class="muted" data-testid="situ-stable">${stable !== null ? `${plural(stable, 'stable window')} in a row with this workload.` : ''}</p>
        </div>`
      : html`<p class="muted" data-testid="situ-current-none">No workload matched yet${stable === 0 ? ' (no stable window)' : ''}.</p>`}
    <div class="sub-title">Recent windows</div>
    <${WindowsPlot} windows=${list(r.recent_windows)} />
  </div>`;
}

function ResourcesCard({ s }) {
  const r = obj(s.resource_learning);
  return html`<div class="card" data-testid="situ-resources">
    <div class="card-title">Resource learning${r && text(r.game_label) ? html` <span class="muted-inline">· ${r.game_label}</span>` : null}</div>
    ${r ? html`<${Resources} r=${r} />` : html`<p class="muted">Tavrin sent no resource-learning state.</p>`}
  </div>`;
}

function DemandCard() {
  return html`<div class="card" data-testid="situ-demand-card">
    <div class="card-title">Game-session demand</div>
    <${DemandPanel} testid="situ-demand" />
  </div>`;
}

// ---- Per-game situations -------------------------------------------------------------

function GameSituations({ g }) {
  const hogs = list(g.hogs).filter(obj);
  const m = obj(g.memory);
  const rate = (v) => pct(v) ?? '—';
  return html`<div class="situ-game" data-testid="situ-game" data-game=${g.game}>
    <div class="context-head">
      <strong>${g.game}</strong>
      <span class="muted-inline" data-testid="situ-game-counts">${plural(g.samples ?? 0, 'window')} · ${g.degraded ?? 0} degraded · ${plural(g.sessions ?? 0, 'session')}</span>
      ${g.enough ? null : html`<${Chip} tone="accent" testid="situ-game-thin">not enough windows yet<//>`}
    </div>
    ${hogs.length
      ? html`<table class="table table-compact situ-hogs">
          <thead><tr><th>Background app</th><th>Verdict</th><th>Degraded while running</th><th>Degraded otherwise</th><th>Windows (with / without)</th>
            <th class="interval-head">Lower bound of the lift <span class="muted-inline">(orange line: the ${LIFT_MARGIN} margin)</span><${LiftAxis} /></th></tr></thead>
          <tbody>${hogs.map((h) => html`<tr data-testid="situ-hog" data-hog=${h.name} data-verdict=${h.verdict || ''}>
            <th scope="row"><span class="mono">${h.name}</span>
              ${obj(h.probe) ? html`<div class="muted-inline" data-testid="situ-probe">Pause test: ${text(h.probe.summary) || spaced(h.probe.verdict || '')}${text(h.probe.reason) ? ` (${h.probe.reason})` : ''}</div>` : null}</th>
            <td><${SituVerdict} verdict=${h.verdict} /></td>
            <td>${rate(h.present_degraded_rate)}</td>
            <td>${h.absent_observed === false ? html`<span class="muted-inline">not seen without it yet</span>` : rate(h.absent_degraded_rate)}</td>
            <td>${h.n_present ?? 0} / ${h.n_absent ?? 0}</td>
            <td><${LiftTrack} low=${h.lift_ci_low} lift=${h.lift} label=${h.name} testid="situ-lift" /></td>
          </tr>`)}</tbody>
        </table>`
      : html`<p class="muted">No background app seen with this game's windows yet.</p>`}
    ${m && (m.n_high || m.n_low)
      ? html`<p class="muted" data-testid="situ-memory">High memory use: <${SituVerdict} verdict=${m.verdict} testid="situ-memory-verdict" />
          ${' '}degraded in ${rate(m.high_degraded_rate)} of ${m.n_high} windows with high memory use, ${rate(m.low_degraded_rate)} of ${m.n_low} without.</p>`
      : null}
  </div>`;
}

function SituationsCard() {
  const read = useRead(SITUATIONS);
  return html`<div class="card card-span" data-testid="situ-situations">
    <div class="card-head">
      <div class="card-title">Situations per game</div>
      <button type="button" class="btn btn-small" data-testid="situ-situations-reload" onClick=${read.reload}>Read again</button>
    </div>
    <p class="muted">How often a game's frame windows were degraded while a background app ran, against while it did not. The lift is the difference between the two; the dot is its lower bound, which must clear the ${LIFT_MARGIN} margin before Tavrin calls an app seen with worse frames. That is a link in this PC's data, not proof that the app causes it.</p>
    <${ReadView} read=${read} loading="Reading the situations…" testid="situ-situations">
      ${(d) => {
        const games = list(d && d.games).filter(obj);
        return games.length
          ? games.map((g) => html`<${GameSituations} g=${g} key=${g.game} />`)
          : html`<p class="muted" data-testid="situ-situations-none">No game has situations yet: they are learned from games played with recording on.</p>`;
      }}
    <//>
  </div>`;
}

// ---- The timeline --------------------------------------------------------------------

const yes = (v) => (v === true ? 'yes' : v === false ? 'no' : '—');
const names = (v) => (Array.isArray(v) ? (v.length ? v.join(', ') : 'none') : isNum(v) ? String(v) : '—');

function TimelineCard() {
  const read = useRead(TIMELINE);
  return html`<div class="card card-span" data-testid="situ-timeline">
    <div class="card-head">
      <div class="card-title">Session timeline</div>
      <button type="button" class="btn btn-small" data-testid="situ-timeline-reload" onClick=${read.reload}>Read again</button>
    </div>
    <${ReadView} read=${read} loading="Reading the session reports…" testid="situ-timeline">
      ${(d) => {
        const rows = list(d && d.rows).filter(obj);
        const problem = d && d.store_problem;
        return html`<div>
          ${problem ? html`<div class="note note-warn" data-testid="situ-timeline-problem">The session reports could not all be read: ${typeof problem === 'string' ? problem : JSON.stringify(problem)}</div>` : null}
          ${rows.length
            ? html`<table class="table table-compact" data-testid="situ-timeline-rows">
                <thead><tr><th>Game</th><th>Played</th><th>Recording</th><th>Automatic changes</th><th>Paused apps</th><th>Remembered adjustments applied</th><th>Lowered priorities</th><th>Refused without administrator rights</th></tr></thead>
                <tbody>${rows.map((r) => html`<tr data-testid="situ-timeline-row">
                  <th scope="row">${text(r.game) || '—'}</th>
                  <td>${when(r.started_at) || when(r.created_at) || '—'}${when(r.ended_at) ? html`<span class="muted-inline"> – ${when(r.ended_at)}</span>` : null}</td>
                  <td>${yes(r.situational_enabled)}</td>
                  <td>${yes(r.auto_mutations_allowed)}</td>
                  <td>${names(r.suspended)}</td>
                  <td>${names(r.situational_applied)}</td>
                  <td>${names(r.probalance_lowered)}</td>
                  <td>${names(r.needs_admin_steps)}</td>
                </tr>`)}</tbody>
              </table>`
            : html`<p class="muted" data-testid="situ-timeline-none">No session reports yet: a report is stored when a play session ends.</p>`}
        </div>`;
      }}
    <//>
  </div>`;
}

// ---- The page ------------------------------------------------------------------------

function Gates({ gates }) {
  if (!obj(gates)) return null;
  return html`<details class="numbers" data-testid="situ-gates"><summary>Learning thresholds in force</summary><${KeyValue} value=${gates} /></details>`;
}

export function SituationalPage() {
  const read = useRead(STATUS);
  return html`<section class="page" data-testid="page-situational">
    <header class="page-head">
      <div>
        <h1>Situational learning</h1>
        <p class="muted">What goes on around a game while it plays, and which situations come with worse frames.</p>
      </div>
      <div class="head-action">
        <button type="button" class="btn btn-small" data-testid="situ-reload" onClick=${read.reload}>Read again</button>
      </div>
    </header>
    <${ReadView} read=${read} loading="Reading situational learning…" testid="situ-status">
      ${(s) => html`<div class="cards cards-two" data-testid="situ-status" data-enabled=${String(s.enabled === true)}>
        <${RecordingCard} enabled=${s.enabled} onChanged=${read.reload} />
        <${RuntimeCard} s=${s} />
        <${ResourcesCard} s=${s} />
        <${DemandCard} />
        <${SituationsCard} />
        <${SessionReportsCard} />
        <${TimelineCard} />
        <${Gates} gates=${s.gates} />
      </div>`}
    <//>
  </section>`;
}
