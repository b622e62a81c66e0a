// Game mode: while a game runs Tavrin lowers busy background work, pauses the
// background apps you chose, and can pin the game to the performance cores;
// when the game exits everything is put back. The page shows the watcher's
// state with Start and Stop, the switches of those measures, the pause
// categories with their warnings and the apps they add up to, a one-off
// memory trim, the in-game frame audit consent, the stutter watch of games
// protected by kernel anti-cheat, the latest frame-health sample, the
// anti-cheat scan and the game profiles.
//
// Every control sends one request at a time; its answer is shown next to it
// in the engine's own words (a switch that could not be saved says so), and
// the view it changed is read again.
import { useEffect, useRef } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { openPageAt } from '../router.js';
import { live } from '../live.js';
import { createStore, useStore } from '../store.js';
import { Refusal } from '../components.js';
import { Chart } from '../plots.js';
import { Chip, Fact, isNum, ReadView, Switch, useRead } from './parts.js';
import { when } from './measure.js';

const STATUS = '/api/gamemode/status';
const STUTTER = '/api/gamemode/stutter-watch';
const FRAME_HEALTH = '/api/gamemode/frame-health';
const ANTICHEAT = '/api/anticheat/scan';
const PROFILES = '/api/gamemode/profiles';
const AUDIT = '/api/fps-audit/optin';
const CONSENT = '/api/automation/consent';
const MODE = '/api/mode';

// The sentence of a switch answer whose choice holds for this run only.
export const SESSION_ONLY = 'Saved for this session only: Tavrin could not write its settings file.';

// The one control in flight and the last answer of each:
// {busy: key | null, answers: {key: {answer} | {error}}}.
const controls = createStore({ busy: null, answers: {} });
// Bumped after each answer with the reads it changed, so they are read again.
const changed = createStore({ status: 0, stutter: 0, audit: 0, consent: 0 });

// `slot` names where the answer is kept when several controls share one
// line (Start and Stop answer on the watcher's one status line).
async function send(key, path, body, reread = 'status', slot = key) {
  if (controls.get().busy) return;
  controls.set((c) => ({ busy: key, answers: { ...c.answers, [slot]: null } }));
  let result;
  try {
    result = { answer: await postJson(path, body) };
  } catch (error) {
    result = { error };
  }
  controls.set((c) => ({ busy: null, answers: { ...c.answers, [slot]: { ...result, key } } }));
  changed.set((n) => ({ ...n, [reread]: n[reread] + 1 }));
}

// Reads `read` again whenever the named entry of `changed` moves.
function useReread(read, name) {
  const n = useStore(changed)[name];
  useEffect(() => {
    if (n) read.reload();
  }, [n]);
}

// The answer of a control: a refusal as the server gave it, `ok` false in
// the engine's words, a choice not saved with its sentence, or a plain
// message when `show` asks for it.
function Answer({ entry, testid, show = false }) {
  if (!entry) return null;
  if (entry.error) return html`<${Refusal} error=${entry.error} testid=${`${testid}-refusal`} />`;
  const a = entry.answer || {};
  if (a.persisted === false)
    return html`<div class="note note-warn" role="status" data-testid=${`${testid}-session-only`}>${a.message || SESSION_ONLY}</div>`;
  if (a.ok === false)
    return html`<div class="note note-bad" role="alert" data-testid=${testid} data-ok="false">${a.message}</div>`;
  if (show && a.message) return html`<div class="note note-ok" role="status" data-testid=${testid} data-ok="true">${a.message}</div>`;
  return null;
}

// ---- The watcher -------------------------------------------------------------------

function profileText(p) {
  if (!p || typeof p !== 'object') return null;
  const label = typeof p.label === 'string' && p.label ? p.label : null;
  const bias = typeof p.bias === 'string' && p.bias ? p.bias : null;
  return label ? `${label}${bias ? ` (${bias} bias)` : ''}` : null;
}

function WatcherCard({ read }) {
  const c = useStore(controls);
  return html`<div class="card card-span" data-testid="gm-watcher">
    <div class="card-head">
      <div class="card-title">Watcher</div>
      ${read.data
        ? html`<${Chip} tone=${read.data.watching ? 'ok' : 'quiet'} testid="gm-watching">${read.data.watching ? 'Watching for games' : 'Not watching'}<//>`
        : null}
      <button type="button" class="btn btn-small" data-testid="gm-refresh" onClick=${read.reload}>Refresh</button>
    </div>
    <${ReadView} read=${read} loading="Reading game mode…" testid="gm-status">
      ${(s) => {
        const running = isNum(s.active_game_pid);
        const profile = s.active_profile && typeof s.active_profile === 'object' ? s.active_profile : null;
        return html`<div data-testid="gm-status" data-watching=${String(Boolean(s.watching))}>
          <div class="facts">
            <${Fact} label="Active game" value=${running ? (profile && profile.label) || `Process ${s.active_game_pid}` : null}
              reason=${s.watching ? 'No game is running.' : 'Not watching: Start to follow the game you play.'} testid="gm-active-game" />
            <${Fact} label=${running ? 'Profile' : 'Last profile'} value=${profileText(profile)} reason="No game launched yet." testid="gm-profile" />
            <${Fact} label="Paused apps" value=${isNum(s.suspended_count) ? String(s.suspended_count) : null} testid="gm-paused" />
            <${Fact} label="Lowered priorities" value=${isNum(s.probalance_active) ? String(s.probalance_active) : null} testid="gm-lowered" />
          </div>
          ${profile && typeof profile.notes === 'string' && profile.notes ? html`<p class="muted" data-testid="gm-profile-notes">${profile.notes}</p>` : null}
          <div class="gm-controls">
            <button type="button" class="btn btn-primary" data-testid="gm-start" disabled=${Boolean(c.busy) || s.watching}
              onClick=${() => send('start', '/api/gamemode/start', {}, 'status', 'watcher')}>${c.busy === 'start' ? 'Starting…' : 'Start'}</button>
            <button type="button" class="btn" data-testid="gm-stop" disabled=${Boolean(c.busy) || !s.watching}
              onClick=${() => send('stop', '/api/gamemode/stop', {}, 'status', 'watcher')}>${c.busy === 'stop' ? 'Stopping…' : 'Stop'}</button>
          </div>
          <${Answer} entry=${c.answers.watcher} testid=${`gm-${(c.answers.watcher && c.answers.watcher.key) || 'start'}-answer`} show=${true} />
        </div>`;
      }}
    <//>
  </div>`;
}

// ---- Why game mode waits -----------------------------------------------------------

// Whether game mode may change anything while a game runs: the player's
// "Changes while a game runs" answer and the mode's admission of automatic
// changes. null while either is unread.
function changesAllowed(consent, mode) {
  if (!consent.data || !mode.data) return null;
  const given = Boolean(consent.data.parts && consent.data.parts.launch_changes === true);
  const admitted = mode.data.auto_mutations_allowed !== false;
  return { given, admitted, allowed: given && admitted };
}

// Above the switches: while game mode may not change anything during play,
// it says so, and where the player's permission is missing it opens that switch.
function WaitsNote({ allowed, watching }) {
  if (!allowed || allowed.allowed) return null;
  const what = watching ? 'Game mode is watching for games, but it changes nothing while you play' : 'Game mode changes nothing while you play';
  if (!allowed.given)
    return html`<div class="note note-warn card-span" role="status" data-testid="gm-waits" data-why="permission">
      <strong>${what} until you allow "Changes while a game runs" in Settings.</strong>
      <div>The switches below say what it will do once you allow it; until then no priority is lowered and no app is paused.</div>
      <div class="note-actions"><button type="button" class="btn btn-small btn-primary" data-testid="gm-waits-open"
        onClick=${() => openPageAt('settings', 'automation-launch_changes')}>Open the Settings switch</button></div>
    </div>`;
  return html`<div class="note note-warn card-span" role="status" data-testid="gm-waits" data-why="mode">
    <strong>${what}: the current mode pauses automatic changes.</strong>
    <div class="note-actions"><button type="button" class="btn btn-small" data-testid="gm-waits-open"
      onClick=${() => openPageAt('settings', 'mode-card')}>Choose the mode in Settings</button></div>
  </div>`;
}

// ---- The switches ------------------------------------------------------------------

const SWITCHES = [
  { key: 'auto_detect', path: '/api/gamemode/autodetect', label: 'Auto-detect games',
    text: 'Learn and add any game you launch, by where it is installed.' },
  { key: 'probalance', path: '/api/gamemode/probalance', label: 'ProBalance',
    text: 'Lower the priority of busy background processes while you play. Off puts back what it lowered.' },
  { key: 'suspend_enabled', path: '/api/gamemode/suspend', label: 'Background pause',
    text: 'Pause the background apps of the categories below while you play.' },
  { key: 'smoothness', path: '/api/gamemode/smoothness', label: 'Launch smoothness',
    text: 'Smoothness settings applied at launch and reverted when the game exits. Off also reverts a set applied now.' },
  { key: 'pin_affinity', path: '/api/gamemode/affinity', label: 'Core pinning',
    text: 'Pin games to the performance cores, never where an anti-cheat guards the game.' },
];

function SwitchRow({ sw, on, extra }) {
  const c = useStore(controls);
  return html`<li class="gm-switch" data-testid=${`gm-switch-${sw.key}`}>
    <div class="gm-switch-text"><strong>${sw.label}</strong><div class="muted-inline">${sw.text}</div>${extra || null}</div>
    <${Switch} on=${on} busy=${c.busy === sw.key} disabled=${Boolean(c.busy) && c.busy !== sw.key} label=${sw.label}
      testid=${`gm-${sw.key}`} onToggle=${(v) => send(sw.key, sw.path, { enabled: v }, sw.reread || 'status')} />
    <${Answer} entry=${c.answers[sw.key]} testid=${`gm-${sw.key}-answer`} />
  </li>`;
}

const STUTTER_SWITCH = { key: 'stutter_react', path: '/api/gamemode/stutter-react', label: 'Stutter reactions', reread: 'stutter',
  text: 'In games protected by kernel anti-cheat, react to likely stutter by lowering busy background apps or deferring memory preparation.' };

function SwitchesCard({ read, stutter, waiting }) {
  const s = read.data;
  const topo = s && s.cpu_topology && typeof s.cpu_topology === 'object' ? s.cpu_topology : null;
  const pinNote = topo && topo.pinning_useful === false
    ? html`<div class="muted-inline" data-testid="gm-pin-note">This processor has no separate performance cores, so pinning changes nothing here.</div>`
    : null;
  const known = (v) => (v === true || v === false ? v : null);
  return html`<div class="card" data-testid="gm-switches">
    <div class="card-head">
      <div class="card-title">While you play</div>
      ${waiting ? html`<${Chip} tone="warn" testid="gm-switches-waiting">Waits for your permission<//>` : null}
    </div>
    <ul class="gm-switches">
      ${SWITCHES.map((sw) => html`<${SwitchRow} sw=${sw} key=${sw.key} on=${s ? known(s[sw.key]) : null} extra=${sw.key === 'pin_affinity' ? pinNote : null} />`)}
      <${SwitchRow} sw=${STUTTER_SWITCH} on=${stutter.data ? known(stutter.data.react) : null} />
    </ul>
  </div>`;
}

// ---- Pause categories --------------------------------------------------------------

const isWarning = (why) => typeof why === 'string' && /^WARNING\b/.test(why);

function CategoriesCard({ read, waiting }) {
  const c = useStore(controls);
  return html`<div class="card" data-testid="gm-categories">
    <div class="card-title">Apps paused while you play</div>
    <${ReadView} read=${read} loading="Reading the pause categories…" testid="gm-categories">
      ${(s) => {
        const catalog = s.suspend_categories && typeof s.suspend_categories === 'object' ? Object.entries(s.suspend_categories) : [];
        const enabled = new Set(Array.isArray(s.suspend_categories_enabled) ? s.suspend_categories_enabled : []);
        const list = Array.isArray(s.suspend_list) ? s.suspend_list : [];
        const toggle = (key, on) => {
          const next = catalog.map(([k]) => k).filter((k) => (k === key ? on : enabled.has(k)));
          send(`cat:${key}`, '/api/gamemode/suspend-categories', { categories: next });
        };
        return html`<div>
          ${s.suspend_enabled === false ? html`<p class="muted" data-testid="gm-pause-off">Background pause is off: nothing is paused until you switch it on.</p>` : null}
          <ul class="gm-categories">
            ${catalog.map(([key, cat]) => {
              const warn = isWarning(cat.why);
              const busyKey = `cat:${key}`;
              return html`<li class="gm-category" key=${key} data-testid="gm-category" data-key=${key} data-warning=${String(warn)} data-on=${String(enabled.has(key))}>
                <div class="gm-category-head">
                  <strong>${cat.label || key}</strong>
                  ${warn ? html`<${Chip} tone="warn" testid="gm-category-warning">Warning<//>` : null}
                  <${Switch} on=${enabled.has(key)} busy=${c.busy === busyKey} disabled=${Boolean(c.busy) && c.busy !== busyKey}
                    label=${cat.label || key} testid="gm-category-switch" onToggle=${(on) => toggle(key, on)} />
                </div>
                <div class=${warn ? 'gm-why gm-why-warn' : 'gm-why muted-inline'} data-testid="gm-category-why">${cat.why}</div>
                ${Array.isArray(cat.apps) && cat.apps.length ? html`<div class="muted-inline gm-apps">${cat.apps.join(', ')}</div>` : null}
                <${Answer} entry=${c.answers[busyKey]} testid="gm-category-answer" />
              </li>`;
            })}
          </ul>
          <div class="subhead" data-testid="gm-suspend-list-head">${waiting ? `Would be paused during play, once you allow changes (${list.length})` : `Paused during play (${list.length})`}</div>
          ${list.length
            ? html`<ul class="gm-pause-list" data-testid="gm-suspend-list">${list.map((n) => html`<li key=${n}>${n}</li>`)}</ul>`
            : html`<p class="muted" data-testid="gm-suspend-list-empty">No app is paused: every category is off.</p>`}
        </div>`;
      }}
    <//>
  </div>`;
}

// ---- Trim and the frame audit ------------------------------------------------------

function TrimCard() {
  const c = useStore(controls);
  return html`<div class="card" data-testid="gm-trim">
    <div class="card-title">Background memory</div>
    <p class="muted">Trim the working memory of background processes once, now. Windows gives it back to them as they need it.</p>
    <button type="button" class="btn" data-testid="gm-trim-run" disabled=${Boolean(c.busy)}
      onClick=${() => send('trim', '/api/gamemode/trim', {})}>${c.busy === 'trim' ? 'Trimming…' : 'Trim background memory'}</button>
    <${Answer} entry=${c.answers.trim} testid="gm-trim-answer" show=${true} />
  </div>`;
}

function AuditCard({ read }) {
  const c = useStore(controls);
  return html`<div class="card" data-testid="gm-audit">
    <div class="card-title">In-game frame audit</div>
    <p class="muted">With your consent Tavrin may measure frame rate in play to check what its changes did. Off, it never captures frames during play.</p>
    <${ReadView} read=${read} loading="Reading the consent…" testid="gm-audit">
      ${(d) => html`<${Switch} on=${d.enabled === true || d.enabled === false ? d.enabled : null} busy=${c.busy === 'audit'}
        disabled=${Boolean(c.busy) && c.busy !== 'audit'} label="Frame audit in play" testid="gm-audit-switch"
        onToggle=${(on) => send('audit', AUDIT, { enabled: on }, 'audit')} />`}
    <//>
    <${Answer} entry=${c.answers.audit} testid="gm-audit-answer" />
  </div>`;
}

// ---- Stutter watch -----------------------------------------------------------------

// The signals in their fixed order, each with the reading its peak is of.
const SIGNALS = [
  { key: 'gpu_pinned', field: 'gpu_pct', unit: '%', color: '--accent' },
  { key: 'cpu_thread', field: 'cpu_max_core_pct', unit: '%', color: '--accent-2' },
  { key: 'cpu_busy', field: 'cpu_pct', unit: '%', color: '--warn' },
  { key: 'memory_pressure', field: 'memory_pct', unit: '%', color: '--bad' },
  { key: 'paging', field: 'hard_faults_per_s', unit: 'faults/s', color: '--ok' },
];
const PEAK_LABEL = { cpu_pct: 'CPU', cpu_max_core_pct: 'busiest thread', gpu_pct: 'GPU', memory_pct: 'memory', hard_faults_per_s: 'hard faults' };
const PEAK_UNIT = { hard_faults_per_s: ' /s' };

function peaksText(peak) {
  if (!peak || typeof peak !== 'object') return '';
  return Object.entries(peak)
    .filter(([, v]) => isNum(v))
    .map(([k, v]) => `${PEAK_LABEL[k] || k} ${v.toFixed(k === 'hard_faults_per_s' ? 0 : 1)}${PEAK_UNIT[k] || ' %'}`)
    .join(' · ');
}

// The text of one signal of a moment, as the moment words it.
function signalText(m, key) {
  const i = Array.isArray(m.signals) ? m.signals.indexOf(key) : -1;
  return i >= 0 && Array.isArray(m.signal_text) && m.signal_text[i] ? m.signal_text[i] : key;
}

function Timeline({ moments }) {
  const t0 = Math.min(...moments.map((m) => m.start_ts));
  // One lane per signal; each moment marks its start and its end on the
  // lanes of its signals.
  const rows = [];
  for (const m of moments)
    for (const sig of m.signals || []) {
      const lane = SIGNALS.findIndex((s) => s.key === sig);
      if (lane < 0) continue;
      rows.push({ t: m.start_ts - t0, lane });
      if (isNum(m.end_ts) && m.end_ts > m.start_ts) rows.push({ t: m.end_ts - t0, lane });
    }
  rows.sort((a, b) => a.t - b.t);
  const laneOf = (v) => SIGNALS[Math.round(v) - 1];
  const data = [rows.map((r) => r.t), ...SIGNALS.map((_, i) => rows.map((r) => (r.lane === i ? i + 1 : null)))];
  const textOf = (key) => {
    for (const m of moments) if ((m.signals || []).includes(key)) return signalText(m, key);
    return key.replace(/_/g, ' ');
  };
  return html`<${Chart} testid="gm-stutter-plot" title="Likely stutter moments by signal"
    data=${data}
    series=${SIGNALS.map((s) => ({ label: textOf(s.key), color: s.color, line: false, size: 10, valueText: () => 'moment' }))}
    x=${{ label: 'Time since the first moment', unit: 's', digits: 0 }}
    y=${{ label: 'Signal', range: [0.5, SIGNALS.length + 0.5], ticks: SIGNALS.map((_, i) => i + 1), size: 110,
      tickLabel: (v) => (laneOf(v) ? laneOf(v).key.replace(/_/g, ' ') : '') }}
    height=${200}
    table=${{ head: ['Start', 'End', 'Signals', 'Peaks'],
      rows: moments.map((m) => [when(m.start_ts), m.open ? 'still open' : when(m.end_ts), (m.signal_text || m.signals || []).join(', '), peaksText(m.peak)]) }} />`;
}

function Moment({ m }) {
  const reactions = Array.isArray(m.reactions) ? m.reactions : [];
  return html`<li class="gm-moment" data-testid="gm-moment" data-id=${m.id}>
    <div class="gm-moment-head">
      <strong>${when(m.start_ts)}</strong>
      ${m.open ? html`<${Chip} tone="warn">open<//>` : null}
      ${(m.signal_text || m.signals || []).map((t) => html`<${Chip} tone="quiet">${t}<//>`)}
    </div>
    <div class="muted-inline" data-testid="gm-moment-peaks">Peaks: ${peaksText(m.peak) || 'not read'}</div>
    ${m.advice ? html`<div class="muted-inline">${m.advice}</div>` : null}
    ${reactions.length
      ? html`<ul class="plain-list" data-testid="gm-reactions">
          ${reactions.map((r) => html`<li data-testid="gm-reaction" data-outcome=${r.outcome}>${r.action_text || r.action}: ${r.outcome_text || r.outcome}</li>`)}
        </ul>`
      : null}
  </li>`;
}

function StutterCard({ read }) {
  return html`<div class="card card-span" data-testid="gm-stutter">
    <div class="card-head">
      <div class="card-title">Stutter watch</div>
      ${read.data ? html`<${Chip} tone="info" testid="gm-stutter-label">${read.data.label}<//>` : null}
      <button type="button" class="btn btn-small" data-testid="gm-stutter-refresh" onClick=${read.reload}>Refresh</button>
    </div>
    <${ReadView} read=${read} loading="Reading the stutter watch…" testid="gm-stutter">
      ${(d) => {
        const moments = (Array.isArray(d.moments) ? d.moments : []).filter((m) => m && isNum(m.start_ts));
        return html`<div data-active=${String(Boolean(d.active))}>
          <p class="muted">In games protected by kernel anti-cheat Tavrin never captures frames; it marks moments that often come with stutter from processor, graphics and memory readings alone.</p>
          <div class="facts">
            <${Fact} label="Watching" value=${d.active ? `Yes${d.game ? `: ${d.game}` : ''}` : 'No'} />
            <${Fact} label="Kernel anti-cheat game" value=${d.kernel_game_running ? 'Running' : 'None running'} />
            <${Fact} label="Moments" value=${String(moments.length)} testid="gm-moment-count" />
          </div>
          ${moments.length
            ? html`<${Timeline} moments=${moments} /><ul class="gm-moments">${moments.map((m) => html`<${Moment} m=${m} key=${m.id} />`)}</ul>`
            : html`<p class="muted" data-testid="gm-stutter-none">${d.session ? 'No likely stutter moment in this session.' : 'No session watched yet: the watch starts with a game protected by kernel anti-cheat.'}</p>`}
        </div>`;
      }}
    <//>
  </div>`;
}

// ---- Frame health, anti-cheat, profiles --------------------------------------------

const fps = (v) => (isNum(v) ? `${v.toFixed(1)} FPS` : null);

function FrameHealthCard({ read }) {
  return html`<div class="card" data-testid="gm-frame-health">
    <div class="card-head">
      <div class="card-title">Frame health</div>
      <button type="button" class="btn btn-small" data-testid="gm-frame-health-refresh" onClick=${read.reload}>Refresh</button>
    </div>
    <${ReadView} read=${read} loading="Reading frame health…" testid="gm-frame-health">
      ${(d) => {
        const sample = d.sample && typeof d.sample === 'object' ? d.sample : null;
        if (sample)
          return html`<div data-testid="gm-frame-sample">
            <div class="facts">
              <${Fact} label="Average" value=${fps(sample.fps_avg)} testid="gm-fps-avg" />
              <${Fact} label="1 % low" value=${fps(sample.fps_p1)} testid="gm-fps-p1" />
            </div>
            <p class="muted">${d.game ? `${d.game} · ` : ''}${when(sample.ts) || ''}${sample.evidence_kind ? ` · ${String(sample.evidence_kind).replace(/_/g, ' ')}` : ''}</p>
          </div>`;
        const why = !d.active ? 'No game is running.' : d.reason || 'No frame-health sample yet for this game.';
        return html`<p class="muted" data-testid="gm-frame-none">${why}</p>`;
      }}
    <//>
  </div>`;
}

function AnticheatCard({ read }) {
  return html`<div class="card" data-testid="gm-anticheat">
    <div class="card-head">
      <div class="card-title">Anti-cheat scan</div>
      <button type="button" class="btn btn-small" data-testid="gm-anticheat-refresh" onClick=${read.reload}>Scan again</button>
    </div>
    <${ReadView} read=${read} loading="Scanning the running games…" testid="gm-anticheat">
      ${(d) => {
        const running = Array.isArray(d.running) ? d.running : [];
        return html`<div data-testid="gm-anticheat-result" data-status=${d.status || ''}>
          ${d.ok === false ? html`<div class="note note-bad">${d.message}</div>` : null}
          ${running.length
            ? html`<ul class="plain-list">${running.map((g) => html`<li data-testid="gm-anticheat-game">
                <strong>${g.game}</strong> <span class="muted-inline">(process ${g.pid})</span>
                ${g.status ? html` <${Chip} tone=${g.status === 'complete' ? 'quiet' : 'warn'}>${String(g.status).replace(/_/g, ' ')}<//>` : null}
                ${g.reason ? html`<div class="muted-inline">${g.reason}</div>` : null}
              </li>`)}</ul>`
            : d.ok !== false ? html`<p class="muted" data-testid="gm-anticheat-none">None of the games Tavrin watches is running.</p>` : null}
        </div>`;
      }}
    <//>
  </div>`;
}

function ProfilesCard({ read }) {
  return html`<div class="card card-span" data-testid="gm-profiles">
    <div class="card-title">Game profiles</div>
    <${ReadView} read=${read} loading="Reading the profiles…" testid="gm-profiles">
      ${(list) => {
        const rows = Array.isArray(list) ? list : [];
        return html`<details class="numbers" open=${rows.some((p) => p.learned)}>
          <summary>${rows.length} profiles${rows.some((p) => p.learned) ? `, ${rows.filter((p) => p.learned).length} learned on this PC` : ''}</summary>
          <table class="table table-compact">
            <thead><tr><th scope="col">Game</th><th scope="col">Program</th><th scope="col">Bias</th><th scope="col">Notes</th></tr></thead>
            <tbody>${rows.map((p) => html`<tr data-testid="gm-profile-row" data-learned=${String(Boolean(p.learned))}>
              <td data-testid="gm-profile-name">${p.learned && p.name ? p.name : p.label}${p.learned ? html` <${Chip} tone="accent" testid="gm-profile-learned">learned<//>` : null}</td>
              <td>${p.exe || '—'}</td><td>${p.bias || '—'}</td><td>${p.notes || ''}</td>
            </tr>`)}</tbody>
          </table>
        </details>`;
      }}
    <//>
  </div>`;
}

export function GameModePage() {
  const status = useRead(STATUS);
  const stutter = useRead(STUTTER);
  const audit = useRead(AUDIT);
  const health = useRead(FRAME_HEALTH);
  const anticheat = useRead(ANTICHEAT);
  const profiles = useRead(PROFILES);
  const consent = useRead(CONSENT);
  const mode = useRead(MODE);
  useReread(status, 'status');
  useReread(stutter, 'stutter');
  useReread(audit, 'audit');
  useReread(consent, 'status');
  // A game that starts or exits changes the watcher's view and frame health.
  const event = useStore(live).gameEvent;
  const seenEvent = useRef(event);
  useEffect(() => {
    if (!event || event === seenEvent.current) return;
    seenEvent.current = event;
    status.reload();
    health.reload();
    consent.reload();
    mode.reload();
  }, [event]);
  const allowed = changesAllowed(consent, mode);
  const waiting = Boolean(allowed && !allowed.allowed);
  return html`<section class="page" data-testid="page-gamemode">
    <header class="page-head">
      <div>
        <h1>Game mode</h1>
        <p class="muted">What Tavrin does while a game runs, and puts back when it exits.</p>
      </div>
    </header>
    <div class="cards cards-two">
      <${WaitsNote} allowed=${allowed} watching=${Boolean(status.data && status.data.watching)} />
      <${WatcherCard} read=${status} />
      <${SwitchesCard} read=${status} stutter=${stutter} waiting=${waiting} />
      <${CategoriesCard} read=${status} waiting=${waiting} />
      <${TrimCard} />
      <${AuditCard} read=${audit} />
      <${StutterCard} read=${stutter} />
      <${FrameHealthCard} read=${health} />
      <${AnticheatCard} read=${anticheat} />
      <${ProfilesCard} read=${profiles} />
    </div>
  </section>`;
}
