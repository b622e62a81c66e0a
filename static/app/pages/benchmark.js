// Benchmark: the idle responsiveness benchmark stored as the baseline or the
// after side of the before-and-after comparison. Before a run, the apps your
// rules cover that are running now; while it runs, a progress view driven by
// the measuring push (elapsed time against an estimate of the five stages,
// then the verification reruns counted from the running session); after it,
// the score, the verification outcome and the comparison with its noise
// floors, and the journey from the first reference this PC stored.
//
// A run is one long request: it lives in this module, not in the page, so the
// rest of the dashboard keeps working and the progress view is still there
// when you come back to it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { live, serverNow } from '../live.js';
import { openPage } from '../router.js';
import { createStore, useStore } from '../store.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { Chart } from '../plots.js';
import { gibFromGb, gibText } from '../units.js';
import { Bar, Chip, Fact, isNum, ReadView, useRead } from './parts.js';
import { duration, num, signed, Verification, when } from './measure.js';
import { showSession } from './sessions.js';

// ---- The run, kept while the page is away ------------------------------------------

// `active`: the run this dashboard started and is waiting for ({role,
// startedAt (ms), estimate}); `last`: the last answer ({role, run, at});
// `refusals`: the last refusal per control; `cancel`: the cancel answer.
export const benchRun = createStore({ active: null, last: null, refusals: {}, cancel: null });

const setRefusal = (key, err) => benchRun.set((s) => ({ ...s, refusals: { ...s.refusals, [key]: err } }));

async function startRun(role, estimate) {
  const mine = !benchRun.get().active;
  setRefusal(role, null);
  if (mine) benchRun.set((s) => ({ ...s, active: { role, startedAt: Date.now(), estimate }, cancel: null }));
  try {
    const run = await postJson('/api/benchmark/run', { role });
    benchRun.set((s) => ({ ...s, last: { role, run, at: Date.now() } }));
  } catch (err) {
    setRefusal(role, err);
  } finally {
    // The busy answers were about this run, which is over now.
    const busy = (e) => e && e.body && e.body.error === 'benchmark_active';
    if (mine) {
      benchRun.set((s) => ({
        ...s,
        active: null,
        refusals: Object.fromEntries(Object.entries(s.refusals).map(([k, e]) => [k, busy(e) ? null : e])),
      }));
    }
  }
}

async function cancelRun() {
  benchRun.set((s) => ({ ...s, cancel: { busy: true } }));
  try {
    const answer = await postJson('/api/benchmark/verification/cancel');
    benchRun.set((s) => ({ ...s, cancel: { answer } }));
  } catch (error) {
    benchRun.set((s) => ({ ...s, cancel: { error } }));
  }
}

// ---- The estimate --------------------------------------------------------------------

// The timer probes take a share of their base sample counts by the PC's
// capacity tier (at least 120 samples); the network stage makes 100 TCP
// connects 50 ms apart and pings the gateway 8 times, one a second; a first
// baseline also measures the noise floor with 2 more runs (3 on a high-tier PC).
const TIER_FACTOR = { minimal: 0.4, low: 0.5, mid: 0.75, high: 1.0 };
const NOISE_PASSES = { minimal: 2, low: 2, mid: 2, high: 3 };
const PROBES = 100;
const PROBE_S = 0.05 + 0.015;
const GATEWAY_PINGS = 8;

export function estimateRun(tier, noise) {
  const factor = TIER_FACTOR[tier] ?? 1.0;
  const frames = (base) => Math.max(120, Math.trunc(base * factor));
  const stages = [
    { key: 'timer_240', label: 'Timer at 240 Hz', detail: `${frames(300)} wake-ups`, s: frames(300) / 240 },
    { key: 'timer_144', label: 'Timer at 144 Hz', detail: `${frames(200)} wake-ups`, s: frames(200) / 144 },
    { key: 'scheduler_jitter', label: 'Scheduler jitter', detail: '0.6 s spin', s: 0.6 },
    { key: 'network', label: 'Network', detail: `${PROBES} latency probes, ${GATEWAY_PINGS} gateway pings`, s: PROBES * PROBE_S + GATEWAY_PINGS + 1 },
    { key: 'final_snapshot', label: 'Final snapshot', detail: 'memory and CPU clock', s: 0.5 },
  ];
  const perRun = stages.reduce((a, st) => a + st.s, 0);
  const passes = noise ? NOISE_PASSES[tier] ?? 3 : 0;
  return { tier: TIER_FACTOR[tier] ? tier : null, stages, perRun, passes, total: perRun * (1 + passes) };
}

// Whether a baseline run will measure the noise floor as well.
function noiseNeeded(compare) {
  if (!compare) return true;
  if (compare.ready) return !(compare.noise && compare.noise.score_version === 2);
  return !compare.baseline;
}

// ---- Progress ------------------------------------------------------------------------

function useTick(on, ms = 1000) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!on) return undefined;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [on, ms]);
  return now;
}

// The running responsiveness session, read every second while something
// measures: its run count tells which verification rerun is under way.
function useRunningSession(on) {
  const [session, setSession] = useState(null);
  useEffect(() => {
    if (!on) {
      setSession(null);
      return undefined;
    }
    let gone = false;
    let timer = null;
    const read = () => {
      getJson('/api/benchmark/sessions?limit=5').then(
        (l) => {
          if (gone) return;
          const running = (l.sessions || []).find((x) => x.state === 'running' && x.kind === 'responsiveness');
          setSession(running || null);
          timer = setTimeout(read, 1000);
        },
        () => {
          if (!gone) timer = setTimeout(read, 2000);
        },
      );
    };
    read();
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, [on]);
  return session;
}

function Progress({ active, session, reruns, estimate }) {
  const run = useStore(benchRun);
  const now = useTick(true);
  // A run started here counts from its click; one started elsewhere from its
  // session's start on Tavrin's clock.
  const elapsed = active
    ? Math.max(0, (now - active.startedAt) / 1000)
    : session && isNum(session.started_at) ? Math.max(0, serverNow() / 1000 - session.started_at) : 0;
  const est = (active && active.estimate) || estimate;
  const verifying = session && isNum(session.run_count) && session.run_count >= 1;
  const i = verifying ? Math.min(session.run_count, reruns || session.run_count) : 0;
  // The estimated stage of the estimated run.
  let runIndex = Math.min(est.passes, Math.floor(elapsed / est.perRun));
  let within = elapsed - runIndex * est.perRun;
  let stage = est.stages.length - 1;
  for (let k = 0, acc = 0; k < est.stages.length; k++) {
    acc += est.stages[k].s;
    if (within < acc) {
      stage = k;
      break;
    }
  }
  if (elapsed >= est.total) {
    runIndex = est.passes;
    within = est.perRun;
  }
  const pct = verifying ? null : Math.min(99, (100 * elapsed) / est.total);
  const role = active ? active.role : session ? session.role : null;
  const cancel = run.cancel;
  return html`<div class="progress" data-testid="bench-progress" data-verifying=${String(Boolean(verifying))}>
    <div class="progress-head">
      <div>
        <strong data-testid="bench-progress-title">${verifying
          ? `Verifying: run ${i} of ${reruns || '?'}`
          : `Measuring the ${role === 'after' ? 'after' : 'baseline'} run`}</strong>
        <div class="muted-inline" data-testid="bench-elapsed">${duration(elapsed)}${verifying ? ' so far' : ` of about ${duration(est.total)} (estimate)`}</div>
      </div>
      <button type="button" class="btn" data-testid="bench-cancel" disabled=${Boolean(cancel && cancel.busy)}
        onClick=${cancelRun}>${cancel && cancel.busy ? 'Cancelling…' : 'Cancel'}</button>
    </div>
    ${verifying
      ? html`<div class="slots slots-reruns" aria-hidden="true">${Array.from({ length: reruns || i }, (_, k) => html`<span class=${k < i - 1 ? 'slot slot-filled' : k === i - 1 ? 'slot slot-now' : 'slot'}></span>`)}</div>
        <p class="muted" data-testid="bench-verifying">The first run looked abnormal, so Tavrin measures again to see whether it comes back. Each rerun takes about ${duration(est.perRun)}.</p>`
      : html`<${Bar} pct=${pct} label="Benchmark progress (estimate)" testid="bench-bar" />
        <ol class="stages" data-testid="bench-stages">
          ${est.stages.map((st, k) => html`<li class=${k < stage ? 'stage stage-done' : k === stage ? 'stage stage-now' : 'stage'}
              data-testid="bench-stage" data-key=${st.key} data-now=${String(k === stage)}>
            <span class="stage-dot" aria-hidden="true"></span>
            <span class="stage-label">${st.label}</span>
            <span class="stage-detail">${st.detail} · about ${num(st.s, st.s < 10 ? 1 : 0, 's')}</span>
          </li>`)}
        </ol>
        <p class="muted">${est.passes
          ? `Run ${runIndex + 1} of ${est.passes + 1}: the first is stored; the others measure this PC's noise floor. `
          : ''}The stage shown is estimated from the elapsed time${est.tier ? ` and this PC's capacity tier (${est.tier})` : ''}; Tavrin reports no stages while it measures.</p>`}
    ${cancel && cancel.answer ? html`<div class="note note-ok" data-testid="bench-cancel-note">${cancel.answer.message}</div>` : null}
    <${Refusal} error=${cancel && cancel.error} testid="bench-cancel-refusal" />
  </div>`;
}

// ---- The preflight -------------------------------------------------------------------

const BEHAVIOR_TEXT = { warn: 'Reported', require_close: 'Close before benchmarking' };

// The game game mode follows, if one runs: the run card says to close games
// first, so the check lists a running game as well.
function RunningGame() {
  const read = useRead('/api/gamemode/status');
  const s = read.data;
  if (!s || !isNum(s.active_game_pid)) return null;
  const label = (s.active_profile && typeof s.active_profile.label === 'string' && s.active_profile.label) || `process ${s.active_game_pid}`;
  return html`<div class="note note-warn" role="status" data-testid="preflight-game">
    <strong>A game is running: ${label}.</strong> Close it before you start; a run beside a game measures the game's load too.
  </div>`;
}

export function Preflight({ testid = 'preflight' }) {
  const read = useRead('/api/benchmark/preflight');
  return html`<div class="card" data-testid=${testid}>
    <div class="card-head">
      <div class="card-title">Before you start</div>
      <button type="button" class="btn btn-small" data-testid="preflight-refresh" onClick=${read.reload}>Check again</button>
    </div>
    <${ReadView} read=${read} loading="Checking which apps are running…" testid="preflight">
      ${(p) => html`<div data-testid="preflight-result">
        <${RunningGame} />
        ${p.ok === false ? html`<div class="note note-bad">The check failed: ${p.reason}</div>` : null}
        ${p.store_problem ? html`<div class="note note-warn" data-testid="preflight-store">Your benchmark rules could not be read cleanly (${p.store_problem}); the check may miss an app.</div>` : null}
        ${p.contaminated_if_started_now
          ? html`<div class="note note-warn" data-testid="preflight-contaminated" role="status">
              <strong>Contaminated if started now.</strong> ${p.require_close_running.join(', ')} ${p.require_close_running.length === 1 ? 'is' : 'are'} running, and your rule asks for ${p.require_close_running.length === 1 ? 'it' : 'them'} to be closed first. Tavrin never closes an app for you; a run started now is flagged contaminated.
            </div>`
          : null}
        ${(p.apps || []).length
          ? html`<ul class="preflight-apps">
              ${p.apps.map((a) => html`<li class="preflight-app" data-testid="preflight-app" data-name=${a.name}>
                <div class="preflight-app-head">
                  <strong>${a.name}</strong>
                  <span class="muted-inline">${a.pids.length === 1 ? `pid ${a.pids[0]}` : `${a.pids.length} instances`}</span>
                  <${Chip} tone=${a.report_behavior === 'require_close' ? 'warn' : 'accent'}>${BEHAVIOR_TEXT[a.report_behavior] || a.report_behavior}<//>
                </div>
                <p class="muted" data-testid="preflight-proposed">${a.proposed_behavior}</p>
              </li>`)}
            </ul>`
          : p.ok !== false
            ? html`<p class="muted" data-testid="preflight-clear">No app your rules report or ask to close is running.</p>`
            : null}
        <button type="button" class="btn btn-small" data-testid="preflight-processes" onClick=${() => openPage('processes')}>${(p.apps || []).length ? 'Pause or close apps, edit rules…' : 'Edit rules for named apps…'}</button>
      </div>`}
    <//>
  </div>`;
}

// ---- The run card --------------------------------------------------------------------

function RunButton({ role, label, hint, estimate, running }) {
  const run = useStore(benchRun);
  const mine = run.active && run.active.role === role;
  return html`<div class="run-choice">
    <button type="button" class=${role === 'baseline' ? 'btn btn-primary' : 'btn'} data-testid=${`bench-run-${role}`}
      onClick=${() => startRun(role, estimate(role))}>${mine ? 'Measuring…' : label}</button>
    <p class="muted" data-testid=${`bench-estimate-${role}`}>${hint}${!running ? ` About ${duration(estimate(role).total)}${estimate(role).fromLast ? ', as long as the last one took on this PC' : ''}.` : ''}</p>
    <${Refusal} error=${run.refusals[role]} testid=${`bench-refusal-${role}`} />
  </div>`;
}

// How long the last complete run of `role` took on this PC, in seconds, from
// the session records (newest first), or null.
export function lastRunSeconds(sessions, role) {
  for (const e of Array.isArray(sessions) ? sessions : []) {
    if (!e || e.kind !== 'responsiveness' || e.role !== role || e.state !== 'complete') continue;
    if (isNum(e.started_at) && isNum(e.ended_at) && e.ended_at > e.started_at) return e.ended_at - e.started_at;
  }
  return null;
}

// The run's estimate: the stages by this PC's tier, and the whole length
// from the last complete run of the same role on this PC where there is one.
function measuredEstimate(tier, role, noise, sessions) {
  const est = estimateRun(tier, noise);
  const last = lastRunSeconds(sessions, role);
  if (last === null) return est;
  const scale = last / est.total;
  return { ...est, total: last, perRun: est.perRun * scale, stages: est.stages.map((st) => ({ ...st, s: st.s * scale })), fromLast: true };
}

function RunCard({ compare, tier, reruns }) {
  const run = useStore(benchRun);
  const measuring = useStore(live).measuring;
  const session = useRunningSession(Boolean(run.active) || measuring);
  const history = useRead('/api/benchmark/sessions?limit=20');
  const sessions = history.data && Array.isArray(history.data.sessions) ? history.data.sessions : [];
  // A run that just ended is read again so the next estimate comes from it.
  const runningNow = Boolean(run.active) || Boolean(session);
  const wasRunning = useRef(runningNow);
  useEffect(() => {
    if (wasRunning.current && !runningNow) history.reload();
    wasRunning.current = runningNow;
  }, [runningNow]);
  const est = (role) => measuredEstimate(tier, role, role === 'baseline' && noiseNeeded(compare), sessions);
  const running = Boolean(run.active) || Boolean(session);
  return html`<div class="card" data-testid="bench-run">
    <div class="card-title">Run the benchmark</div>
    <p class="muted">An idle check of how precisely this PC wakes a waiting thread, how long the scheduler can stall it, and how the network answers. Close games and heavy apps first; Tavrin keeps the run to itself.</p>
    <div class="run-choices">
      <${RunButton} role="baseline" label="Run baseline" estimate=${est} running=${running}
        hint="Before you change anything: the side every later run is compared with." />
      <${RunButton} role="after" label="Run after" estimate=${est} running=${running}
        hint="After your changes: compared with the stored baseline." />
    </div>
    ${running ? html`<${Progress} active=${run.active} session=${session} reruns=${reruns} estimate=${est(session ? session.role : 'after')} />` : null}
  </div>`;
}

// ---- A run's result ------------------------------------------------------------------

function timerTable(t) {
  const bucket = isNum(t.series_bucket) ? t.series_bucket : 1;
  return {
    head: ['Samples', 'Wake-up interval (ms)', 'Target (ms)'],
    rows: (t.series_ms || []).map((v, i) => [`${Math.round(i * bucket) + 1}–${Math.round((i + 1) * bucket)}`, num(v, 3), num(t.target_ms, 3)]),
  };
}

function TimerPlot({ t, hz, testid }) {
  if (!t || !Array.isArray(t.series_ms) || !t.series_ms.length) {
    return html`<p class="muted" data-testid=${testid}>No ${hz} Hz series in this run.</p>`;
  }
  const bucket = isNum(t.series_bucket) && t.series_bucket > 0 ? t.series_bucket : 1;
  const xs = t.series_ms.map((_, i) => Math.round((i + 0.5) * bucket));
  return html`<${Chart} testid=${testid} title=${`Timer at ${hz} Hz: each point the mean of ${num(bucket, bucket % 1 ? 1 : 0)} wake-ups`}
    data=${[xs, t.series_ms, t.series_ms.map(() => t.target_ms)]}
    series=${[
      { label: 'Wake-up interval', color: '--accent', unit: 'ms', digits: 3 },
      { label: `Target ${num(t.target_ms, 3, 'ms')}`, color: '--muted', unit: 'ms', digits: 3, dash: [6, 4], width: 1.5 },
    ]}
    x=${{ label: 'Wake-up', unit: 'sample' }} y=${{ label: 'Interval', unit: 'ms', digits: 3 }} height=${200}
    table=${timerTable(t)} />`;
}

// The reference run in the page's words: Tavrin cannot know that the PC was
// stock when it first measured it, so a reference with no sign of earlier
// tuning is "your first run" (the route keeps its own label).
function journeyName(j) {
  return j.already_tweaked ? 'your starting point' : 'your first run';
}

function RunFigures({ run }) {
  const t240 = run.timer_240 || {};
  const t144 = run.timer_144 || {};
  const jitter = run.jitter || {};
  const net = run.network || {};
  const inet = net.internet || null;
  return html`<div class="facts" data-testid="bench-figures">
    <${Fact} label="240 Hz wake-ups on time" value=${num(t240.consistency_pct, 1, '%')} />
    <${Fact} label="240 Hz average / 99th pct." value=${isNum(t240.avg_ms) ? `${num(t240.avg_ms, 3)} / ${num(t240.p99_ms, 3, 'ms')}` : null} />
    <${Fact} label="240 Hz jitter" value=${num(t240.jitter_ms, 3, 'ms')} />
    <${Fact} label="144 Hz wake-ups on time" value=${num(t144.consistency_pct, 1, '%')} />
    <${Fact} label="Longest scheduler stall" value=${num(jitter.max_ms, 3, 'ms')} />
    <${Fact} label="Internet latency" value=${inet ? `${num(inet.avg_ms, 1, 'ms')} ± ${num(inet.jitter_ms, 1, 'ms')}` : null}
      reason=${net.internet_reason || 'Not measured.'} />
    <${Fact} label="Packet loss" value=${inet ? num(inet.loss_pct, 1, '%') : null} reason="Not measured." />
    <${Fact} label="Gateway ping" value=${num(net.gateway_ms, 0, 'ms')} reason="No answer from the gateway." />
    <${Fact} label="Memory available" value=${gibText(run.mem_available_gb, 2)} testid="bench-memory" />
    <${Fact} label="CPU clock" value=${isNum(run.cpu_freq_mhz) ? `${run.cpu_freq_mhz}${isNum(run.cpu_freq_max_mhz) ? ` of ${run.cpu_freq_max_mhz}` : ''} MHz` : null} />
  </div>`;
}

function ResultCard({ shown, running }) {
  if (!shown) {
    return html`<div class="card" data-testid="bench-result-none"><div class="card-title">Result</div>
      <p class="muted">${running ? 'The result appears here when the run ends.' : 'No run is stored yet. Start with a baseline.'}</p></div>`;
  }
  const { run, role, verification, fromStore } = shown;
  return html`<div class="card" data-testid="bench-result" data-role=${role}>
    <div class="card-head">
      <div class="card-title">${role === 'after' ? 'After run' : 'Baseline run'}${fromStore ? ' (stored)' : ''}</div>
      <span class="muted-inline">${when(run.timestamp) || ''}</span>
    </div>
    <div class="score-line">
      <div class="score" data-testid="bench-score"><span class="score-number">${isNum(run.score) ? run.score : '—'}</span><span class="score-unit">/ 100</span></div>
      <div class="score-text">
        <div>Responsiveness score <span class="muted-inline" data-testid="bench-score-version">score model v${run.score_version ?? 1}</span></div>
        <p class="muted">An idle timing score of this PC, not a frame rate: how close to 4.167 ms it wakes at 240 Hz.</p>
      </div>
    </div>
    <${RunFigures} run=${run} />
    ${verification
      ? html`<div class="subhead">Verification</div>
          <${Verification} v=${verification} testid="bench-verification" />
          ${verification.session_id
            ? html`<button type="button" class="btn btn-small" data-testid="bench-open-session"
                onClick=${() => showSession(verification.session_id)}>Open its session</button>`
            : null}`
      : html`<p class="muted">The verification of a stored run is kept in its session (Sessions page).</p>`}
    <div class="cards cards-two charts">
      <${TimerPlot} t=${run.timer_240} hz=${240} testid="timer240-plot" />
      <${TimerPlot} t=${run.timer_144} hz=${144} testid="timer144-plot" />
    </div>
  </div>`;
}

// ---- The comparison ------------------------------------------------------------------

// Rows of the comparison: the delta's key, the gate of `significance`, which
// way is better, its unit and digits, and how to read each side.
const DELTA_ROWS = [
  { key: 'score', gate: 'score', label: 'Score', unit: 'points', digits: 0, floorDigits: 1, better: 1, side: (r) => r.score },
  { key: 'timer240_consistency', gate: 'consistency_pct', label: '240 Hz wake-ups on time', unit: 'pp', digits: 1, better: 1, side: (r) => r.timer_240 && r.timer_240.consistency_pct, sideUnit: '%' },
  { key: 'timer240_jitter_delta_ms', gate: 'timer_jitter_ms', label: '240 Hz jitter', unit: 'ms', digits: 3, better: -1, side: (r) => r.timer_240 && r.timer_240.jitter_ms },
  { key: 'stall_p99_delta_ms', gate: 'stall_p99_ms', label: 'Wake-up stall (99th pct.)', unit: 'ms', digits: 3, better: -1, before: 'stall_p99_before_ms', after: 'stall_p99_after_ms' },
  { key: 'scheduler_max_delta_ms', gate: 'sched_max_ms', label: 'Longest scheduler stall', unit: 'ms', digits: 3, better: -1, side: (r) => r.jitter && r.jitter.max_ms },
  { key: 'timer240_p99_improvement_pct', label: '240 Hz 99th-percentile interval', unit: '% better', digits: 1 },
  { key: 'mem_freed_gb', label: 'Memory available', unit: 'GiB', digits: 2, scale: gibFromGb, side: (r) => gibFromGb(r.mem_available_gb) },
  { key: 'net_latency_improvement_pct', label: 'Internet latency', unit: '% better', digits: 1 },
  { key: 'net_jitter_improvement_pct', label: 'Internet jitter', unit: '% better', digits: 1 },
  { key: 'net_p95_improvement_pct', label: 'Internet latency, 95th pct.', unit: '% better', digits: 1 },
  { key: 'net_p99_improvement_pct', label: 'Internet latency, 99th pct.', unit: '% better', digits: 1 },
  { key: 'net_jitter_consecutive_improvement_pct', label: 'Probe-to-probe jitter', unit: '% better', digits: 1 },
  { key: 'net_loss_change', label: 'Packet loss', unit: 'pp', digits: 1 },
  { key: 'gateway_improvement_pct', label: 'Gateway ping', unit: '% better', digits: 1 },
  { key: 'net_bufferbloat_delta_ms', label: 'Added latency under load', unit: 'ms', digits: 2 },
];

// An improvement percentage reads as better or worse; any other change is signed.
function changeText(d, row) {
  if (row.unit !== '% better') return signed(d, row.digits, row.unit);
  if (Number(Math.abs(d).toFixed(row.digits)) === 0) return 'no change';
  return `${Math.abs(d).toFixed(row.digits)} % ${d > 0 ? 'better' : 'worse'}`;
}

function DeltaRow({ row, c }) {
  // Memory is shown in GiB as on every page; the record counts decimal GB.
  const d = row.scale && isNum(c.deltas[row.key]) ? row.scale(c.deltas[row.key]) : c.deltas[row.key];
  if (!isNum(d)) return null;
  const gate = row.gate ? c.significance && c.significance[row.gate] : null;
  const gated = Boolean(row.gate);
  let tone = 'plain';
  let note = gated ? null : 'no noise floor for this figure';
  if (gated) {
    const floor = gate ? num(gate.threshold, row.floorDigits ?? row.digits, row.unit) : null;
    if (!gate) note = 'not in both runs';
    else if (gate.threshold === null || gate.threshold === undefined) note = 'noise floor not measured yet';
    else if (gate.significant === true) {
      tone = d === 0 ? 'plain' : Math.sign(d) === row.better ? 'better' : 'worse';
      note = `beyond the noise floor of ± ${floor}`;
    } else note = `within noise (± ${floor})`;
  }
  const sideDigits = row.digits;
  const before = row.before ? c.deltas[row.before] : row.side ? row.side(c.baseline) : null;
  const after = row.after ? c.deltas[row.after] : row.side ? row.side(c.after) : null;
  const unitOf = row.sideUnit || (row.unit === 'points' ? '' : row.unit);
  return html`<tr data-testid="delta-row" data-key=${row.key} data-tone=${tone} data-significant=${gate ? String(gate.significant) : 'ungated'}>
    <th scope="row">${row.label}</th>
    <td>${row.side || row.before ? num(before, sideDigits, unitOf) ?? '—' : ''}</td>
    <td>${row.side || row.after ? num(after, sideDigits, unitOf) ?? '—' : ''}</td>
    <td class=${`delta delta-${tone}`} data-testid="delta-value">${changeText(d, row)}</td>
    <td class="muted-inline" data-testid="delta-note">${note}</td>
  </tr>`;
}

function Comparison({ c }) {
  if (!c.ready) {
    return html`<div class="card" data-testid="compare" data-ready="false">
      <div class="card-title">Before and after</div>
      <p class="muted" data-testid="compare-waiting">${c.baseline
        ? 'A baseline is stored. Make your changes, then run the after side to compare.'
        : c.after
          ? 'An after run is stored but no baseline: run a baseline to compare.'
          : 'Run a baseline, make your changes, then run the after side: the two are compared here.'}</p>
    </div>`;
  }
  const score = c.deltas.score;
  return html`<div class="card" data-testid="compare" data-ready="true">
    <div class="card-title">Before and after</div>
    <div class="headline" data-testid="compare-headline">
      Score ${num(c.baseline.score)} → ${num(c.after.score)}:${' '}
      <span class=${c.score_significant ? (score > 0 ? 'delta delta-better' : 'delta delta-worse') : 'delta delta-plain'}>${signed(score, 0, 'points')}</span>
      ${c.score_comparable === false
        ? html`<span class="muted-inline"> — the two runs use different score models, so the scores cannot be compared.</span>`
        : c.score_significant
          ? html`<span class="muted-inline"> — beyond the noise floor of ± ${num(c.threshold, 1)} points.</span>`
          : html`<span class="muted-inline"> — within this PC's noise (± ${num(c.threshold, 1)} points): no real change.</span>`}
    </div>
    <table class="table deltas" data-testid="delta-table">
      <thead><tr><th>Figure</th><th>Baseline</th><th>After</th><th>Change</th><th>Noise</th></tr></thead>
      <tbody>${DELTA_ROWS.map((row) => html`<${DeltaRow} row=${row} c=${c} />`)}</tbody>
    </table>
    <p class="muted">A change is coloured only when it clears the noise floor Tavrin measured on this PC; "pp" is percentage points.</p>
  </div>`;
}

function Journey({ j }) {
  if (!j) return null;
  const fs = j.frame_series || {};
  const o = Array.isArray(fs.original) ? fs.original : [];
  const cur = Array.isArray(fs.current) ? fs.current : [];
  const n = Math.max(o.length, cur.length);
  const xs = Array.from({ length: n }, (_, i) => i + 1);
  const pad = (a) => xs.map((_, i) => (isNum(a[i]) ? a[i] : null));
  const gainTone = j.significant ? (j.gain > 0 ? 'better' : 'worse') : 'plain';
  return html`<div class="card" data-testid="journey">
    <div class="card-title" data-testid="journey-title">Against ${journeyName(j)}</div>
    <div class="headline" data-testid="journey-headline">
      ${num(j.original_score)} → ${num(j.current_score)}:${' '}
      <span class=${`delta delta-${gainTone}`}>${signed(j.gain, 0, 'points')}</span>
      <span class="muted-inline">${j.comparable === false
        ? ` — ${j.reason}`
        : j.significant ? ' — beyond the noise floor.' : ` — within noise (± ${num(j.threshold, 1)} points).`}</span>
    </div>
    <p class="muted">The reference is the first run Tavrin stored on this PC${isNum(j.date) ? `, on ${when(j.date)}` : ''}${j.already_tweaked ? '; this PC already showed signs of earlier tuning then, so it is your starting point rather than stock' : ''}.</p>
    ${n
      ? html`<${Chart} testid="journey-plot" title="240 Hz wake-up intervals: the reference against the current run"
          data=${[xs, pad(o), pad(cur), xs.map(() => fs.target_ms ?? null)]}
          series=${[
            { label: `${journeyName(j)} (mean ${num(fs.original_avg_ms, 3, 'ms')})`, color: '--muted', unit: 'ms', digits: 3 },
            { label: `Current (mean ${num(fs.current_avg_ms, 3, 'ms')})`, color: '--accent', unit: 'ms', digits: 3 },
            { label: `Target ${num(fs.target_ms, 3, 'ms')}`, color: '--warn', unit: 'ms', digits: 3, dash: [6, 4], width: 1.5 },
          ]}
          x=${{ label: 'Point', unit: `means of ${num(fs.original_bucket, 1) ?? '?'} and ${num(fs.current_bucket, 1) ?? '?'} wake-ups` }}
          y=${{ label: 'Interval', unit: 'ms', digits: 3 }}
          table=${{ head: ['Point', `${journeyName(j)} (ms)`, 'Current (ms)', 'Target (ms)'], rows: xs.map((x, i) => [x, num(o[i], 3), num(cur[i], 3), num(fs.target_ms, 3)]) }} />`
      : null}
  </div>`;
}

// ---- The stock reference, captured again ----------------------------------------------

// One full benchmark on the request's thread that replaces the stored stock
// reference. Kept in this module, as a run is, so its busy state is still
// there when the page comes back. `error` is the refusal (a busy answer, an
// admission refusal) in the words the API client gave it.
export const recapture = createStore({ busy: false, startedAt: 0, answer: null, error: null });

async function startRecapture() {
  if (recapture.get().busy) return;
  recapture.set({ busy: true, startedAt: Date.now(), answer: null, error: null });
  try {
    const answer = await postJson('/api/benchmark/recapture-original');
    recapture.set({ busy: false, startedAt: 0, answer: { reference: answer, at: Date.now() }, error: null });
  } catch (error) {
    recapture.set({ busy: false, startedAt: 0, answer: null, error });
  }
}

function RecaptureCard({ tier }) {
  const r = useStore(recapture);
  const [asking, setAsking] = useState(false);
  const now = useTick(r.busy);
  const total = estimateRun(tier, false).total;
  const elapsed = r.busy ? Math.max(0, (now - r.startedAt) / 1000) : 0;
  const ref = r.answer && r.answer.reference && typeof r.answer.reference === 'object' ? r.answer.reference : null;
  const score = ref && ref.data && isNum(ref.data.score) ? ref.data.score : null;
  return html`<div class="card" data-testid="recapture" data-busy=${String(r.busy)}>
    <div class="card-title">Stock reference</div>
    <p class="muted">The journey compares every run with the first one Tavrin stored on this PC. If that run was taken on a bad day, or before a hardware change, measure the reference again: one full benchmark of about ${duration(total)}, which replaces the stored one.</p>
    <div class="run-choice">
      <button type="button" class="btn" data-testid="recapture-start" disabled=${r.busy} aria-busy=${String(r.busy)}
        onClick=${() => !r.busy && setAsking(true)}>${r.busy ? 'Measuring the reference…' : 'Measure the stock reference again'}</button>
      ${r.busy
        ? html`<div class="progress" data-testid="recapture-progress" role="status" aria-live="polite">
            <div class="bar bar-indeterminate"><div class="bar-fill bar-accent"></div></div>
            <p class="muted" data-testid="recapture-elapsed">${duration(elapsed)} of about ${duration(total)} (estimate)</p>
          </div>`
        : null}
      ${r.error
        ? html`<div class="note note-bad" role="alert" data-testid="recapture-refusal" data-status=${r.error.status}>
            ${r.error.message}${r.error.status ? html` <span class="muted-inline">(${r.error.status})</span>` : null}
          </div>`
        : null}
      ${ref
        ? html`<div class="note note-ok" data-testid="recapture-result">
            New stock reference${score !== null ? html`: score <strong>${num(score)}</strong>` : ''}${when(ref.date) ? `, measured ${when(ref.date)}` : ''}.
            ${ref.already_tweaked ? ' This PC already showed signs of earlier tuning, so the reference is your starting point rather than stock.' : ''}
          </div>`
        : null}
    </div>
    ${asking
      ? html`<${ConfirmDialog} title="Measure the stock reference again?" confirmLabel="Measure and replace" danger=${true}
          onCancel=${() => setAsking(false)} onConfirm=${() => { setAsking(false); startRecapture(); }} testid="recapture-confirm">
          <p>Tavrin runs one full benchmark now (about ${duration(total)}; close games and heavy apps first) and stores it as the new stock reference.</p>
          <p>The reference stored now is replaced and cannot be brought back; the journey then compares every run with the new one.</p>
        <//>`
      : null}
  </div>`;
}

// ---- The page ------------------------------------------------------------------------

// The run to show: this dashboard's last answer, else the newer stored run.
function shownRun(last, compare) {
  if (last && last.run && typeof last.run === 'object') {
    const { verification, ...run } = last.run;
    return { run, role: last.role, verification, fromStore: false };
  }
  if (!compare) return null;
  const b = compare.baseline;
  const a = compare.after;
  const newer = a && (!b || (a.timestamp || 0) >= (b.timestamp || 0)) ? ['after', a] : b ? ['baseline', b] : null;
  return newer ? { run: newer[1], role: newer[0], verification: null, fromStore: true } : null;
}

export function BenchmarkPage() {
  const run = useStore(benchRun);
  const compare = useRead('/api/benchmark/compare');
  const compat = useRead('/api/system/compat');
  const config = useRead('/api/benchmark/verification/config');
  // A finished run changes what is stored: read the comparison again.
  useEffect(() => {
    if (run.last) compare.reload();
  }, [run.last]);
  // So does a new stock reference.
  const again = useStore(recapture).answer;
  useEffect(() => {
    if (again) compare.reload();
  }, [again]);
  const tier = compat.data && compat.data.capacity ? compat.data.capacity.tier : null;
  const reruns = config.data && isNum(config.data.additional_runs) ? config.data.additional_runs : null;
  const c = compare.data;
  return html`<section class="page" data-testid="page-benchmark">
    <header class="page-head">
      <div>
        <h1>Benchmark</h1>
        <p class="muted" data-testid="bench-lead">Measures how precisely this PC wakes a waiting thread and how the network answers, not a game's frame rate: the <a href="#/fps" onClick=${(e) => { e.preventDefault(); openPage('fps'); }}>Frame capture</a> page measures that. Run it before and after your changes; this PC's own noise floor is the judge.</p>
      </div>
    </header>
    <div class="cards cards-two">
      <${RunCard} compare=${c} tier=${tier} reruns=${reruns} />
      <${Preflight} />
    </div>
    <${ResultCard} shown=${shownRun(run.last, c)} running=${Boolean(run.active)} />
    <div class="gap"></div>
    <${ReadView} read=${compare} loading="Reading the stored runs…" testid="compare">
      ${(cmp) => html`<div class="stack-cards">
        <${Comparison} c=${cmp} />
        <${Journey} j=${cmp.vs_original} />
      </div>`}
    <//>
    <div class="gap"></div>
    <${RecaptureCard} tier=${tier} />
  </section>`;
}
