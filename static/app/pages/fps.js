// Frame capture: a running game's real frame rate from the frame-capture
// tool. Pick the game, see whether capture is allowed (a kernel anti-cheat
// blocks it, with the reason), choose a window, capture a "before", an
// "after" or a stand-alone window with a progress bar over its seconds; each
// window shows its frame rate, lows, frame-time percentiles and stutters with
// its frame-time ladder. Below, the before-and-after result the windows
// build: the windows per side, their medians, the delta against the noise
// band, and what still stands between it and a result you can share.
//
// A capture is one long request kept in this module, so leaving the page
// neither stops it nor loses its answer.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { createStore, useStore } from '../store.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { Chart } from '../plots.js';
import { Bar, Chip, Fact, isNum, ReadView, Spinner, useRead } from './parts.js';
import { num, signed, Verification, when } from './measure.js';

// `target`: the process picked; `active`: the capture in flight ({role,
// seconds, process, startedAt}); `windows`: the answers of this dashboard's
// captures, newest first; `refusals` per button; `result`: the latest
// before-and-after result an answer carried.
export const fpsState = createStore({ target: '', seconds: 20, active: null, windows: [], refusals: {}, result: null });

const ROLE_LABEL = { before: 'Before', after: 'After', manual: 'Capture only' };

async function startCapture(role, process, seconds) {
  if (fpsState.get().active) return;
  fpsState.set((s) => ({ ...s, active: { role, seconds, process, startedAt: Date.now() }, refusals: { ...s.refusals, [role]: null } }));
  const body = { seconds, process };
  if (role !== 'manual') body.role = role;
  try {
    const answer = await postJson('/api/benchmark/fps', body);
    fpsState.set((s) => ({
      ...s,
      windows: [{ role, at: Date.now(), answer }, ...s.windows].slice(0, 12),
      result: answer.fps_result || s.result,
    }));
  } catch (err) {
    fpsState.set((s) => ({ ...s, refusals: { ...s.refusals, [role]: err } }));
  } finally {
    fpsState.set((s) => ({ ...s, active: null }));
  }
}

// ---- Target, tool and gate -----------------------------------------------------------

function ToolLine({ a }) {
  if (a.available) return html`<p class="gate-line gate-ok" data-testid="fps-tool">The frame-capture tool is installed and verified.</p>`;
  return html`<p class="gate-line gate-bad" data-testid="fps-tool">The frame-capture tool cannot run: ${a.reason || (a.has_binary ? 'Tavrin needs administrator rights for it.' : 'it is not installed.')}</p>`;
}

const AC_STATE = {
  active: 'running',
  installed: 'installed',
  known_protected_title: 'protects this title',
  game_associated: 'ships with this game',
};
const detectedText = (d) => (typeof d === 'string' ? d : `${d.name}${AC_STATE[d.state] ? ` (${AC_STATE[d.state]})` : ''}`);

function GateLine({ a }) {
  const p = a.capture_policy;
  if (!a.assessment_available || !p) {
    return html`<p class="gate-line gate-bad" data-testid="fps-gate" data-allowed="false">Capture is not possible: ${p && p.reason ? p.reason : `${a.target || 'this process'} is not running, so Tavrin cannot check it for anti-cheat.`}</p>`;
  }
  if (p.allowed === true) {
    return html`<p class="gate-line gate-ok" data-testid="fps-gate" data-allowed="true">Capture allowed for ${a.target}: no kernel anti-cheat protects it.</p>`;
  }
  const detected = Array.isArray(p.detected) ? p.detected : [];
  return html`<div class="note note-bad gate-blocked" data-testid="fps-gate" data-allowed="false" role="status">
    <strong>Capture blocked for ${a.target}.</strong> <span data-testid="fps-blocked-reason">${p.reason}</span>
    ${detected.length ? html`<div class="muted-inline">Detected: ${detected.map(detectedText).join(', ')}</div>` : null}
  </div>`;
}

function useGate(target) {
  const [gate, setGate] = useState({ status: 'idle', data: null, error: null });
  const check = () => {
    if (!target) {
      setGate({ status: 'idle', data: null, error: null });
      return;
    }
    setGate((g) => ({ ...g, status: 'loading', error: null }));
    getJson(`/api/benchmark/fps/available?process=${encodeURIComponent(target)}`).then(
      (data) => setGate({ status: 'ok', data, error: null }),
      (error) => setGate({ status: 'error', data: null, error }),
    );
  };
  useEffect(check, [target]);
  return { ...gate, check };
}

function CaptureProgress({ active }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, []);
  const window = Math.max(5, active.seconds);
  const elapsed = Math.max(0, (now - active.startedAt) / 1000);
  const done = elapsed >= window;
  return html`<div class="progress" data-testid="fps-progress" data-role=${active.role}>
    <div class="progress-head">
      <strong>${ROLE_LABEL[active.role]} window of ${active.process}</strong>
      <span class="muted-inline" data-testid="fps-elapsed">${done ? `${window} s captured; checking the window…` : `${Math.floor(elapsed)} s of ${window} s`}</span>
    </div>
    <${Bar} pct=${Math.min(100, (100 * elapsed) / window)} label="Capture window" testid="fps-bar" />
    <p class="muted">Keep playing as usual. Tavrin holds every other measurement until this window ends${done ? '; a window that looks abnormal is captured again for diagnosis' : ''}.</p>
  </div>`;
}

function CaptureCard() {
  const st = useStore(fpsState);
  const apps = useRead('/api/protection/apps');
  const gate = useGate(st.target);
  // Windows' own processes and Tavrin are never a game to capture.
  const names = apps.data && Array.isArray(apps.data.apps)
    ? apps.data.apps.filter((a) => !(a.status === 'locked' && (a.reason === 'protected_process' || a.reason === 'tavrin_own_process'))).map((a) => a.name)
    : [];
  const seconds = st.seconds;
  const secondsOk = Number.isInteger(seconds) && seconds >= 5 && seconds <= 300;
  const a = gate.data;
  const allowed = a && a.available && a.assessment_available && a.capture_policy && a.capture_policy.allowed === true;
  const canCapture = Boolean(st.target) && allowed && secondsOk;
  const why = !st.target ? 'Choose the game first.' : !secondsOk ? 'The window is 5 to 300 seconds.' : a && !allowed ? 'Capture is not allowed for this process.' : '';
  return html`<div class="card" data-testid="fps-capture">
    <div class="card-title">Capture a window</div>
    <div class="scan-form">
      <label class="field field-grow"><span class="fact-label">Game</span>
        <select class="input" data-testid="fps-target" value=${st.target}
          onChange=${(e) => fpsState.set((s) => ({ ...s, target: e.currentTarget.value }))}>
          <option value="">Choose the running game…</option>
          ${names.map((n) => html`<option value=${n}>${n}</option>`)}
        </select></label>
      <label class="field"><span class="fact-label">Window (5–300 s)</span>
        <input class="input input-short" type="number" min="5" max="300" step="1" value=${seconds} data-testid="fps-seconds"
          onInput=${(e) => fpsState.set((s) => ({ ...s, seconds: Number(e.currentTarget.value) }))} /></label>
      <button type="button" class="btn btn-small" data-testid="fps-recheck" disabled=${!st.target} onClick=${gate.check}>Check again</button>
    </div>
    <${Refusal} error=${apps.error} testid="fps-apps-refusal" />
    ${gate.status === 'loading' ? html`<${Spinner} text="Checking the game for anti-cheat…" testid="fps-gate-loading" />` : null}
    <${Refusal} error=${gate.error} testid="fps-gate-refusal" />
    ${a ? html`<div class="gate" data-testid="fps-availability"><${ToolLine} a=${a} /><${GateLine} a=${a} /></div>` : null}
    <div class="capture-actions">
      ${['before', 'after', 'manual'].map((role) => html`<button type="button" class=${role === 'manual' ? 'btn' : 'btn btn-primary'}
          data-testid=${`fps-capture-${role}`} disabled=${!canCapture || Boolean(st.active)} onClick=${() => startCapture(role, st.target, seconds)}>
          ${st.active && st.active.role === role ? 'Capturing…' : role === 'manual' ? 'Capture only' : `Capture ${role}`}</button>`)}
    </div>
    ${['before', 'after', 'manual'].map((role) => html`<${Refusal} error=${st.refusals[role]} testid=${`fps-refusal-${role}`} />`)}
    ${why && !st.active ? html`<p class="muted" data-testid="fps-why-disabled">${why}</p>` : null}
    <p class="muted">"Before" and "after" windows build the result below: three before your change, three after it. "Capture only" measures without recording.</p>
    ${st.active ? html`<${CaptureProgress} active=${st.active} />` : null}
  </div>`;
}

// ---- One captured window ------------------------------------------------------------

function Ladder({ m, testid }) {
  const rungs = [
    ['p50', m.frametime_p50_ms],
    ['p95', m.frametime_p95_ms],
    ['p99', m.frametime_p99_ms],
    ['0.1 % low', isNum(m.fps_p01) && m.fps_p01 > 0 ? 1000 / m.fps_p01 : null],
    ['max', m.frametime_max_ms],
  ];
  const xs = rungs.map((_, i) => i + 1);
  const low1 = isNum(m.fps_p1) && m.fps_p1 > 0 ? 1000 / m.fps_p1 : null;
  const low01 = isNum(m.fps_p01) && m.fps_p01 > 0 ? 1000 / m.fps_p01 : null;
  return html`<${Chart} testid=${testid} title="Frame-time ladder: how slow the slower frames get" height=${190}
    data=${[xs, rungs.map((r) => (isNum(r[1]) ? r[1] : null)), xs.map(() => low1), xs.map(() => low01)]}
    series=${[
      { label: 'Frame time', color: '--accent', unit: 'ms', digits: 2, points: true },
      { label: `1 % low ${num(m.fps_p1, 1, 'FPS')}`, color: '--warn', unit: 'ms', digits: 2, dash: [6, 4], width: 1.5 },
      { label: `0.1 % low ${num(m.fps_p01, 1, 'FPS')}`, color: '--bad', unit: 'ms', digits: 2, dash: [2, 4], width: 1.5 },
    ]}
    x=${{ label: 'Percentile of frames', ticks: xs, tickLabel: (v) => (rungs[v - 1] ? rungs[v - 1][0] : ''), range: [0.7, 5.3] }}
    y=${{ label: 'Frame time', unit: 'ms', digits: 2, range: (u, min, max) => [0, Math.max(1, (max || 0) * 1.1)] }}
    table=${{
      head: ['Rung', 'Frame time (ms)', 'As a frame rate (FPS)'],
      rows: rungs.map(([label, v]) => [label, num(v, 2), isNum(v) && v > 0 ? num(1000 / v, 1) : null]),
    }} />`;
}

// The window's frame times over time, each hitch (a frame over twice the
// median frame time, as the stutter count reads it) marked on the line.
function FrameTrace({ trace, testid }) {
  if (!trace || !Array.isArray(trace.t_s) || !Array.isArray(trace.frame_ms) || trace.t_s.length < 2) return null;
  const line = isNum(trace.hitch_ms) ? trace.hitch_ms : null;
  const hitches = trace.frame_ms.map((v) => (line !== null && v > line ? v : null));
  const rows = [];
  hitches.forEach((v, i) => v !== null && rows.push([num(trace.t_s[i], 2), num(v, 2)]));
  return html`<div class="frame-trace" data-testid=${testid} data-hitches=${rows.length} data-frames=${trace.shown ?? trace.t_s.length}>
    <${Chart} testid=${testid && `${testid}-plot`} height=${200}
      title=${rows.length ? `Frame times over the window, with ${rows.length === 1 ? 'its hitch' : `its ${rows.length} hitches`} marked` : 'Frame times over the window: no hitch'}
      data=${[trace.t_s, trace.frame_ms, hitches]}
      series=${[
        { label: 'Frame time', color: '--accent', unit: 'ms', digits: 2, width: 1 },
        { label: line !== null ? `Hitch (over ${num(line, 1, 'ms')})` : 'Hitch', color: '--bad', unit: 'ms', digits: 2, line: false, size: 7 },
      ]}
      x=${{ label: 'Time into the window', unit: 's', digits: 2 }}
      y=${{ label: 'Frame time', unit: 'ms', digits: 1, range: (u, min, max) => [0, Math.max(1, (max || 0) * 1.1)] }}
      table=${{ head: ['Hitch at (s)', 'Frame time (ms)'], rows }} />
    ${isNum(trace.frames) && isNum(trace.shown) && trace.shown < trace.frames
      ? html`<p class="muted" data-testid="fps-trace-bound">The plot shows the first ${trace.shown} of the window's ${trace.frames} frames.</p>`
      : null}
  </div>`;
}

// Why a recorded window of this dashboard does not count, or null.
function excludedBy(answer) {
  if (!answer.recorded || typeof answer.record_message !== 'string') return null;
  return /does not count/.test(answer.record_message) ? answer.record_message : null;
}

function WindowCard({ w, index }) {
  const a = w.answer;
  if (!a.captured) {
    return html`<div class="card window window-failed" data-testid="fps-window" data-captured="false">
      <div class="window-head"><strong>${ROLE_LABEL[w.role]}</strong><${Chip} tone="bad">not captured<//></div>
      <p data-testid="fps-window-reason">${a.reason || 'The window could not be captured.'}</p>
      <${Verification} v=${a.verification} testid="fps-window-verification" />
    </div>`;
  }
  const m = a.metrics || {};
  const excluded = excludedBy(a);
  return html`<div class="card window" data-testid="fps-window" data-captured="true" data-role=${w.role} data-excluded=${String(Boolean(excluded))}>
    <div class="window-head">
      <strong>${ROLE_LABEL[w.role]} window</strong>
      <span class="muted-inline">${a.process} · ${num(a.duration_s, 0, 's')} · ${num(m.frames, 0, 'frames')} · ${when(a.captured_at) || ''}</span>
      ${a.recorded === true ? html`<${Chip} tone=${excluded ? 'warn' : 'ok'}>${excluded ? 'recorded, does not count' : 'recorded'}<//>` : a.recorded === false ? html`<${Chip} tone="muted">not recorded<//>` : null}
    </div>
    ${a.record_message ? html`<p class=${excluded || a.recorded === false ? 'note note-warn' : 'muted'} data-testid="fps-record-message">${a.record_message}</p>` : null}
    <div class="window-body">
      <div>
        <div class="window-figures">
          <div class="big-figure" data-testid="fps-avg"><span class="big-number">${num(m.fps_avg, 1) ?? '—'}</span><span class="big-unit">FPS average</span></div>
          <div class="big-figure" data-testid="fps-p1"><span class="big-number">${num(m.fps_p1, 1) ?? '—'}</span><span class="big-unit">FPS 1 % low</span></div>
          <div class="big-figure" data-testid="fps-p01"><span class="big-number">${num(m.fps_p01, 1) ?? '—'}</span><span class="big-unit">FPS 0.1 % low</span></div>
          <div class="big-figure" data-testid="fps-p01-integral" title="The frame rate over the slowest 0.1 % of the window's time, so one long frame counts by how long it took"><span class="big-number">${num(m.fps_p01_integral, 1) ?? '—'}</span><span class="big-unit">FPS 0.1 % low, by time</span></div>
        </div>
        <div class="facts">
          <${Fact} label="Frame time p50 / p95" value=${isNum(m.frametime_p50_ms) ? `${num(m.frametime_p50_ms, 2)} / ${num(m.frametime_p95_ms, 2, 'ms')}` : null} />
          <${Fact} label="Frame time p99 / max" value=${isNum(m.frametime_p99_ms) ? `${num(m.frametime_p99_ms, 2)} / ${num(m.frametime_max_ms, 2, 'ms')}` : null} />
          <${Fact} label="Stutters" testid="fps-stutters" value=${isNum(m.stutter_count) ? `${m.stutter_count}${isNum(m.stutter_per_min) ? ` (${num(m.stutter_per_min, 1)} a minute)` : ''}` : null} />
          <${Fact} label="Biggest hitch" value=${num(m.biggest_hitch_ms, 1, 'ms')} />
          <${Fact} label="Present mode" testid="fps-present-mode" value=${m.present_mode_dominant || null} reason="The tool reported none." />
          <${Fact} label="Time in stutters" value=${isNum(m.stutter_ms_total) ? num(m.stutter_ms_total, 1, 'ms') : isNum(m.stutter_count) ? 'none' : null} />
        </div>
      </div>
      <${Ladder} m=${m} testid=${`fps-ladder-${index}`} />
    </div>
    <${FrameTrace} trace=${a.frame_times} testid="fps-trace" />
    <${Verification} v=${a.verification} testid="fps-window-verification" compact=${true} />
  </div>`;
}

// ---- The before-and-after result -----------------------------------------------------

const REASON_TEXT = {
  no_result: 'No before-and-after result is started yet: capture a "before" window.',
  stale_schema: 'The stored result comes from an older version of Tavrin; start a new one.',
  invalid_entries_ignored: 'Some stored windows lacked a game or a frame rate and were ignored.',
  process_mismatch: 'The windows come from more than one game; one result measures one game.',
  not_positive: 'The after windows are not faster than the before windows.',
  below_noise_floor: 'The gain is smaller than the noise between the windows.',
  change_record_unreadable: "Tavrin could not read its change record for every window, so the gain cannot be credited to a change.",
  tavrin_changed_during_before_windows: "Tavrin's own settings changed while the before windows were captured.",
  tavrin_changed_during_after_windows: "Tavrin's own settings changed while the after windows were captured.",
  no_recorded_tavrin_change: 'Tavrin recorded no change of its own between the before and the after windows.',
  window_times_unknown: 'A window has no capture time.',
  windows_out_of_order: 'An after window was captured before the last before window.',
  windows_too_far_apart: 'More than three hours passed between the first before and the last after window.',
  change_already_measured: 'These same changes were already measured for this game in an earlier result.',
};

export function reasonText(code) {
  const m = /^need_more_(before|after)_windows:(\d+)\/(\d+)$/.exec(code);
  if (m) {
    const next = m[1] === 'before' ? 'Capture them before you change anything.' : 'Make your change, then capture them.';
    return `Needs more ${m[1]} windows: ${m[2]} of ${m[3]} captured. ${next}`;
  }
  return REASON_TEXT[code] || code;
}

// Counted windows per side, from the result's reasons or its measurement.
function sideCounts(r) {
  const e = r.eligibility || {};
  const reasons = e.reasons || [];
  const counted = { before: null, after: null };
  if (r.measurement) {
    counted.before = r.measurement.before.n;
    counted.after = r.measurement.after.n;
    return counted;
  }
  if (reasons.includes('no_result') || reasons.includes('stale_schema')) return { before: 0, after: 0 };
  for (const side of ['before', 'after']) {
    const m = reasons.map((x) => new RegExp(`^need_more_${side}_windows:(\\d+)/`).exec(x)).find(Boolean);
    counted[side] = m ? Number(m[1]) : 3;
  }
  return counted;
}

// The windows to draw: the result's counted ones and this dashboard's own
// recorded ones (with the excluded ones), one entry per capture.
function knownWindows(r, local) {
  const out = new Map();
  for (const w of local) {
    const a = w.answer;
    if (!a.captured || a.recorded !== true || !a.fps_result || a.fps_result.result_id !== r.result_id) continue;
    out.set(a.capture_id, { side: w.role, avg: a.metrics.fps_avg, p1: a.metrics.fps_p1, excluded: excludedBy(a), at: a.captured_at });
  }
  if (r.measurement) {
    for (const side of ['before', 'after']) {
      for (const c of r.measurement[side].captures || []) {
        if (!out.has(c.capture_id)) out.set(c.capture_id, { side, avg: c.fps_avg, p1: c.fps_p1, excluded: null, at: c.captured_at });
      }
    }
  }
  return [...out.values()].sort((x, y) => (x.at || 0) - (y.at || 0));
}

function median(values) {
  const v = values.filter(isNum).sort((a, b) => a - b);
  if (!v.length) return null;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

function WindowsPlot({ windows, meas }) {
  if (!windows.length) return html`<p class="muted" data-testid="fps-result-plot-empty">The windows appear here as you capture them.</p>`;
  // x: 1 is the before side, 2 the after side, each window a little apart.
  const pos = { before: 1, after: 2 };
  const seen = { before: 0, after: 0 };
  const total = { before: 0, after: 0 };
  for (const w of windows) total[w.side]++;
  const points = windows.map((w) => {
    const k = seen[w.side]++;
    const n = total[w.side];
    return { ...w, x: pos[w.side] + (n > 1 ? -0.2 + (0.4 * k) / (n - 1) : 0) };
  });
  points.sort((a, b) => a.x - b.x);
  const counted = (side) => points.filter((p) => p.side === side && !p.excluded);
  const med = (side, key) => (meas ? meas[side][key === 'avg' ? 'fps_avg' : 'fps_p1'] : median(counted(side).map((p) => p[key])));
  const xs = [];
  const cols = [[], [], [], [], []];
  const push = (x, avg, p1, ex, mAvg, mP1) => {
    xs.push(x);
    [avg, p1, ex, mAvg, mP1].forEach((v, i) => cols[i].push(isNum(v) ? v : null));
  };
  for (const side of ['before', 'after']) {
    const mine = points.filter((p) => p.side === side);
    if (!mine.length) continue;
    const mA = med(side, 'avg');
    const mP = med(side, 'p1');
    push(pos[side] - 0.3, null, null, null, mA, mP);
    for (const p of mine) push(p.x, p.excluded ? null : p.avg, p.excluded ? null : p.p1, p.excluded ? p.avg : null, mA, mP);
    push(pos[side] + 0.3, null, null, null, mA, mP);
  }
  return html`<${Chart} testid="fps-result-plot" title="Windows per side: average FPS and 1 % low, with the medians" height=${240}
    data=${[xs, ...cols]}
    series=${[
      { label: 'Average FPS', color: '--accent', unit: 'FPS', digits: 1, line: false },
      { label: '1 % low', color: '--accent-2', unit: 'FPS', digits: 1, line: false },
      { label: 'Excluded (average)', color: '--line', fill: '--panel-2', unit: 'FPS', digits: 1, line: false },
      { label: 'Median average', color: '--accent', unit: 'FPS', digits: 1, width: 1.5, dash: [4, 3], spanGaps: false },
      { label: 'Median 1 % low', color: '--accent-2', unit: 'FPS', digits: 1, width: 1.5, dash: [4, 3] },
    ]}
    x=${{ label: 'Side', ticks: [1, 2], tickLabel: (v) => (Math.round(v) === 1 ? 'Before' : Math.round(v) === 2 ? 'After' : ''), range: [0.5, 2.5] }}
    y=${{ label: 'Frame rate', unit: 'FPS', digits: 1 }}
    table=${{
      head: ['Side', 'Average (FPS)', '1 % low (FPS)', 'Counts'],
      rows: points.map((p) => [p.side, num(p.avg, 1), num(p.p1, 1), p.excluded ? `no — ${p.excluded}` : 'yes']),
    }} />`;
}

// A delta on a track with the noise threshold drawn as a band around zero.
function DeltaBand({ label, delta, pct, threshold, testid }) {
  const span = Math.max(Math.abs(delta) * 1.4, threshold * 2, 1);
  const at = (v) => 50 + (50 * Math.max(-span, Math.min(span, v))) / span;
  const clears = Math.abs(delta) >= threshold;
  const tone = !clears ? 'plain' : delta > 0 ? 'better' : 'worse';
  return html`<div class="delta-band" data-testid=${testid} data-clears=${String(clears)}>
    <div class="delta-band-label">${label}</div>
    <div class="delta-band-track" role="img" aria-label=${`${label}: ${signed(delta, 1, 'FPS')}, noise band ± ${num(threshold, 1, 'FPS')}`}>
      <div class="delta-band-noise" style=${{ left: `${at(-threshold)}%`, width: `${at(threshold) - at(-threshold)}%` }}></div>
      <div class="delta-band-zero"></div>
      <div class=${`delta-band-mark delta-band-${tone}`} style=${{ left: `${at(delta)}%` }}></div>
    </div>
    <div class=${`delta-band-value delta delta-${tone}`}>${signed(delta, 1, 'FPS')}${isNum(pct) ? ` (${signed(pct, 1, '%')})` : ''}</div>
    <div class="muted-inline">noise ± ${num(threshold, 1, 'FPS')}</div>
  </div>`;
}

const CHECKS = [
  ['ready', 'Ready', 'three counted windows on each side, of one game'],
  ['positive', 'Positive', 'the after medians are higher'],
  ['significant', 'Significant', 'the gain clears the noise between windows'],
  ['attributed', 'Attributed', 'a change Tavrin recorded lies between the sides'],
  ['shareable', 'Shareable', 'all four hold'],
];

// The result in one line of words, from its medians and the noise between
// windows: faster, slower, or no measurable difference.
export function verdictText(meas, e) {
  if (!meas || !meas.delta || !meas.noise || !isNum(meas.delta.fps_avg)) return null;
  const d = meas.delta.fps_avg;
  const low = meas.delta.fps_p1;
  const t = isNum(meas.noise.fps_avg_threshold) ? meas.noise.fps_avg_threshold : 0;
  const lowText = isNum(low) ? `, 1 % low ${signed(low, 1)}` : '';
  const clears = e && e.significant === true ? true : Math.abs(d) >= t && t > 0;
  if (!clears || d === 0) return { tone: 'plain', text: `No measurable difference: ${signed(d, 1, 'FPS')}, inside the noise between windows` };
  if (d > 0) return { tone: 'better', text: `Faster: ${signed(d, 1, 'FPS')} average${lowText}` };
  return { tone: 'worse', text: `Slower: ${signed(d, 1, 'FPS')} average${lowText}` };
}

function ResultView() {
  const st = useStore(fpsState);
  const read = useRead('/api/benchmark/fps/result');
  const [reset, setReset] = useState({ open: false, busy: false, error: null, done: null });
  // A capture answer carries the fresh result; the page reads it again then.
  const r = read.data || st.result;
  useEffect(() => {
    if (st.result) read.reload();
  }, [st.result]);
  const doReset = async () => {
    setReset((x) => ({ ...x, busy: true, error: null }));
    try {
      const answer = await postJson('/api/benchmark/fps/result/reset');
      setReset({ open: false, busy: false, error: null, done: answer.result_id });
      fpsState.set((s) => ({ ...s, result: null }));
      read.reload();
    } catch (error) {
      setReset({ open: false, busy: false, error, done: null });
    }
  };
  return html`<div class="card" data-testid="fps-result">
    <div class="card-head">
      <div class="card-title">Before and after</div>
      <button type="button" class="btn btn-small" data-testid="fps-reset" onClick=${() => setReset((x) => ({ ...x, open: true }))}>Start a new result</button>
    </div>
    <${Refusal} error=${reset.error} testid="fps-reset-refusal" />
    ${reset.done ? html`<p class="muted" data-testid="fps-reset-note">A new result was started; the previous windows were archived.</p>` : null}
    ${reset.open
      ? html`<${ConfirmDialog} title="Start a new before-and-after result?" confirmLabel="Start a new result" busy=${reset.busy}
          testid="fps-reset-dialog" onCancel=${() => setReset((x) => ({ ...x, open: false }))} onConfirm=${doReset}>
          <p>The current windows are archived in the result history; nothing is deleted. The next "before" window starts the new result.</p>
        <//>`
      : null}
    ${st.windows.length && st.windows[0].answer.record_message
      ? html`<p class=${st.windows[0].answer.recorded && !excludedBy(st.windows[0].answer) ? 'note note-ok' : 'note note-warn'} data-testid="fps-last-record" role="status">Last capture: ${st.windows[0].answer.record_message}</p>`
      : null}
    ${!r ? html`<${ReadView} read=${read} loading="Reading the result…" testid="fps-result">${() => null}<//>` : html`<${ResultBody} r=${r} local=${st.windows} />`}
  </div>`;
}

function ResultBody({ r, local }) {
  const e = r.eligibility || {};
  const counts = sideCounts(r);
  const windows = knownWindows(r, local);
  const meas = r.measurement;
  const excluded = windows.filter((w) => w.excluded);
  const reasons = e.reasons || [];
  // A change is credited with a gain only: none when the after side is not faster.
  const gained = Boolean(meas && meas.delta && isNum(meas.delta.fps_avg) && meas.delta.fps_avg > 0 && e.positive !== false);
  const changes = gained ? (r.attribution && r.attribution.changes) || [] : [];
  const verdict = verdictText(meas, e);
  return html`<div data-testid="fps-result-body" data-result=${r.result_id || ''}>
    ${verdict ? html`<p class=${`headline delta delta-${verdict.tone}`} data-testid="fps-verdict" data-tone=${verdict.tone}>${verdict.text}</p>` : null}
    <p class="muted">${r.game && r.game.label ? html`Game: <strong>${r.game.label}</strong>. ` : ''}Each side counts its first three windows; the result compares their medians.</p>
    <div class="sides">
      ${['before', 'after'].map((side) => html`<div class="side" data-testid=${`fps-side-${side}`} data-count=${counts[side] ?? 0}>
        <div class="side-title">${side === 'before' ? 'Before' : 'After'} <span class="muted-inline">${counts[side] ?? 0} of 3 windows</span></div>
        <div class="slots">${[0, 1, 2].map((i) => html`<span class=${i < (counts[side] ?? 0) ? 'slot slot-filled' : 'slot'} data-testid="fps-slot" data-filled=${String(i < (counts[side] ?? 0))}></span>`)}</div>
        ${meas
          ? html`<div class="side-medians">median ${num(meas[side].fps_avg, 1, 'FPS')} average · ${num(meas[side].fps_p1, 1, 'FPS')} 1 % low</div>`
          : null}
      </div>`)}
    </div>
    <${WindowsPlot} windows=${windows} meas=${meas} />
    ${excluded.length || e.excluded_windows
      ? html`<div class="excluded" data-testid="fps-excluded">
          <div class="subhead">Windows that do not count (${e.excluded_windows ?? excluded.length})</div>
          <ul class="plain">${excluded.map((w) => html`<li class="excluded-window">${w.side} window, ${num(w.avg, 1, 'FPS')}: ${w.excluded.replace(/^This window was recorded but does not count: /, '').replace(/\. Capture another window\.$/, '')}</li>`)}</ul>
        </div>`
      : null}
    ${meas
      ? html`<div class="delta-bands" data-testid="fps-deltas">
          <${DeltaBand} label="Average FPS" delta=${meas.delta.fps_avg} pct=${meas.delta.fps_avg_pct} threshold=${meas.noise.fps_avg_threshold} testid="fps-delta-avg" />
          <${DeltaBand} label="1 % low" delta=${meas.delta.fps_p1} pct=${meas.delta.fps_p1_pct} threshold=${meas.noise.fps_p1_threshold} testid="fps-delta-p1" />
        </div>`
      : null}
    <ul class="checklist" data-testid="fps-checklist">
      ${CHECKS.map(([key, label, what]) => html`<li class=${e[key] ? 'check check-yes' : 'check check-no'} data-testid="fps-check" data-key=${key} data-ok=${String(e[key] === true)}>
        <span class="check-mark" aria-hidden="true">${e[key] ? '✓' : '○'}</span>
        <span><strong>${label}</strong> <span class="muted-inline">${what}</span></span>
      </li>`)}
    </ul>
    ${reasons.length
      ? html`<ul class="reasons" data-testid="fps-reasons">${reasons.map((x) => html`<li data-testid="fps-reason" data-code=${x}>${reasonText(x)}</li>`)}</ul>`
      : null}
    <div class="subhead">Credited changes</div>
    ${changes.length
      ? html`<ul class="plain" data-testid="fps-credited">${changes.map((c) => html`<li>${c}</li>`)}</ul>`
      : html`<p class="muted" data-testid="fps-credited-none">${meas && !gained
          ? 'None: the after windows are not faster, so no change is credited with a gain.'
          : 'None yet: a gain is credited only to a change Tavrin recorded between the before and the after windows.'}</p>`}
  </div>`;
}

export function FpsPage() {
  const st = useStore(fpsState);
  return html`<section class="page" data-testid="page-fps">
    <header class="page-head">
      <div>
        <h1>Frame capture</h1>
        <p class="muted">A game's real frame rate and pacing, captured while you play, and the proof of a gain before and after a change.</p>
      </div>
    </header>
    <div class="cards cards-two">
      <${CaptureCard} />
      <${ResultView} />
    </div>
    ${st.windows.length
      ? html`<h2 class="section-title">Windows captured here</h2>
        <div class="windows">${st.windows.map((w, i) => html`<${WindowCard} w=${w} index=${i} key=${`${w.at}-${i}`} />`)}</div>`
      : null}
  </section>`;
}
