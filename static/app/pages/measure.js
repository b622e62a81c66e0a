// What the benchmark, frame-capture and sessions pages share: numbers with
// their units, times, the words for a benchmark session's kind, role and
// state, and the verification outcome of a run in plain words (what looked
// abnormal, what the reruns found, and that all of it is diagnosis only).
import { html } from '../html.js';
import { Chip, isNum } from './parts.js';

// A number with its unit, or null when it is not one.
export function num(v, digits = 0, unit = '') {
  if (!isNum(v)) return null;
  return `${v.toFixed(digits)}${unit ? ` ${unit}` : ''}`;
}

// A signed change: "+1.2 ms", "−3 points".
export function signed(v, digits = 0, unit = '') {
  if (!isNum(v)) return null;
  const text = Math.abs(v).toFixed(digits);
  const zero = Number(text) === 0;
  return `${zero ? '±' : v > 0 ? '+' : '−'}${text}${unit ? ` ${unit}` : ''}`;
}

// Unix seconds as a local date and time.
// The Unix epoch (0) is how records say "never": it is no time at all.
export function when(seconds) {
  if (!isNum(seconds) || seconds <= 0) return null;
  return new Date(seconds * 1000).toLocaleString('en-GB', {
    day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
}

// Seconds as "1 min 05 s" or "12 s".
export function duration(s) {
  if (!isNum(s)) return null;
  const whole = Math.max(0, Math.round(s));
  if (whole < 60) return `${whole} s`;
  return `${Math.floor(whole / 60)} min ${String(whole % 60).padStart(2, '0')} s`;
}

export const KIND_TEXT = {
  responsiveness: 'Responsiveness benchmark',
  presentmon: 'Frame capture',
  gameplay: 'Gameplay',
  profile_validation: 'Profile check',
  profile_transition: 'Profile change',
};
export const ROLE_TEXT = {
  baseline: 'baseline',
  after: 'after',
  manual: 'capture only',
  fix_before: 'before a repair',
  fix_after: 'after a repair',
  trial_treatment: 'trial',
  trial_control: 'trial control',
  observation: 'observation',
};
export const STATE_TEXT = {
  running: 'Running',
  complete: 'Complete',
  failed: 'Failed',
  cancelled: 'Cancelled',
  unreadable: 'Unreadable',
};
export const STATE_TONE = { running: 'accent', complete: 'ok', failed: 'bad', cancelled: 'warn', unreadable: 'bad' };

export function StateChip({ state, testid = 'session-state' }) {
  return html`<${Chip} tone=${STATE_TONE[state] || 'muted'} testid=${testid}>${STATE_TEXT[state] || state}<//>`;
}

// The anomaly screen's metrics in a person's words.
const METRIC_TEXT = {
  biggest_hitch_ms: 'largest frame hitch',
  frametime_p99_ms: 'frame time at the 99th percentile',
  input_latency_ms: 'input-to-photon latency',
  net_p99_ms: 'internet latency at the 99th percentile',
  net_jitter_ms: 'internet latency jitter',
  net_loss_pct: 'packet loss',
  cpu_sustained_pct: 'sustained CPU saturation',
  gpu_saturation_pct: 'GPU saturation with degraded frames',
  mem_pressure_pct: 'memory pressure',
  disk_busy_pct: 'disk saturation',
  cpu_temp_c: 'CPU at its thermal limit',
  gpu_temp_c: 'GPU at its thermal limit',
  cpu_clock_drop_pct: 'CPU clock well below its rated maximum',
  dpc_time_pct: 'time spent in driver interrupts (DPC)',
  cpu_clock_sag_pct: 'CPU clock sagging under load',
};
export const metricText = (m) => METRIC_TEXT[m] || String(m).replace(/_/g, ' ');

const UNIT_TEXT = { ms: 'ms', '%': '%', C: '°C', dBm: 'dBm', fraction: '' };

const CLASS_TEXT = {
  consistent: 'came back in the reruns: a consistent problem on this PC',
  intermittent: 'came back in some reruns: an intermittent problem',
  likely_one_time_spike: 'did not come back: most likely a one-time spike',
  insufficient_evidence: 'not enough clean reruns to tell',
};
export const classificationText = (c) => CLASS_TEXT[c] || String(c).replace(/_/g, ' ');
const CLASS_TONE = { consistent: 'bad', intermittent: 'warn', likely_one_time_spike: 'ok', insufficient_evidence: 'muted' };

function candidateLine(c) {
  const unit = UNIT_TEXT[c.units] ?? c.units ?? '';
  const digits = isNum(c.value) && Math.abs(c.value) < 10 ? 2 : 1;
  const side = c.direction === 'below' ? 'at or below' : 'at or above';
  return `${metricText(c.metric)}: ${num(c.value, digits, unit) ?? '—'} (${side} ${num(c.threshold, digits, unit) ?? '—'})`;
}

// Why a session or a verification could not do its part.
export function verificationError(error) {
  if (typeof error !== 'string' || !error) return null;
  if (error === 'session_store_unavailable') return 'The benchmark session could not be saved, so no verification rerun ran.';
  if (error.startsWith('verification_failed')) return `Verification failed: ${error.replace(/^verification_failed:\s*/, '')}`;
  return error;
}

// The reason a frame-capture verification stopped early.
export function abortedText(reason) {
  if (typeof reason !== 'string' || !reason) return null;
  if (reason === 'target_process_gone') return 'The game closed, so the verification captures stopped.';
  if (reason === 'target_process_changed') return 'The game restarted, so the verification captures stopped: a new process is not the same evidence.';
  if (reason.startsWith('anticheat_blocked')) return `An anti-cheat now blocks capture, so the verification captures stopped (${reason.replace(/^anticheat_blocked:\s*/, '')}).`;
  return reason;
}

// The `verification` object of a benchmark run or a capture, in plain words.
// `compact`: a run that looked normal says only that.
export function Verification({ v, testid = 'verification', compact = false }) {
  if (!v || typeof v !== 'object') return null;
  const reruns = isNum(v.runs_total) ? Math.max(0, v.runs_total - 1) : 0;
  const candidates = Array.isArray(v.candidates) ? v.candidates : [];
  const classes = Array.isArray(v.classifications) ? v.classifications : [];
  const flags = v.exclusion_preflight && typeof v.exclusion_preflight === 'object' ? v.exclusion_preflight : null;
  const contaminated = flags && flags.contaminated === true;
  return html`<div class="verification" data-testid=${testid} data-abnormal=${String(v.abnormal === true)}>
    <div class="verification-head">
      ${v.abnormal
        ? html`<${Chip} tone="warn" testid="verification-state">Looked abnormal<//>`
        : html`<${Chip} tone="ok" testid="verification-state">Looked normal<//>`}
      <span class="muted-inline">${v.abnormal
        ? reruns
          ? `Tavrin ran ${reruns} verification rerun${reruns === 1 ? '' : 's'} to see whether it comes back.`
          : 'No verification rerun was completed.'
        : 'No figure crossed its anomaly threshold, so no verification rerun was needed.'}</span>
    </div>
    ${candidates.length
      ? html`<ul class="plain" data-testid="verification-candidates">
          ${candidates.map((c) => html`<li data-testid="candidate" data-metric=${c.metric}>${candidateLine(c)}${c.companion_evidence ? html` <span class="muted-inline">— ${c.companion_evidence}</span>` : null}</li>`)}
        </ul>`
      : null}
    ${classes.length
      ? html`<ul class="class-list" data-testid="verification-classes">
          ${classes.map((c) => html`<li data-testid="classification" data-class=${c.classification}>
            <${Chip} tone=${CLASS_TONE[c.classification] || 'muted'}>${metricText(c.metric)}<//>
            <span>${classificationText(c.classification)}</span>
          </li>`)}
        </ul>`
      : null}
    ${v.cancelled ? html`<p class="muted" data-testid="verification-cancelled">Verification was cancelled: the stage that was running finished and no further rerun started.</p>` : null}
    ${v.aborted_reason ? html`<p class="muted">${abortedText(v.aborted_reason)}</p>` : null}
    ${v.error ? html`<div class="note note-warn" data-testid="verification-error">${verificationError(v.error)}</div>` : null}
    ${contaminated
      ? html`<div class="note note-warn" data-testid="verification-contaminated">Contaminated: ${(flags.require_close_running || []).join(', ')} ${(flags.require_close_running || []).length === 1 ? 'was' : 'were'} running although your rule asks for it to be closed before benchmarking.</div>`
      : null}
    ${compact && !v.abnormal ? null : html`<p class="diagnosis-only" data-testid="diagnosis-only">Diagnosis only: verification reruns explain an odd result. They never count as a gain or a loss and never replace your stored runs.</p>`}
  </div>`;
}
