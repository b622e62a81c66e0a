// Small shared pieces of the dashboard: the connection indicator, the
// restart and error banners, stat tiles, the live plots, actions that never
// send twice, step reports with their tag chips, refusals, the confirmation
// dialog and a readable view of any record.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { html } from './html.js';
import { codeText, lastError } from './api.js';
import { useStore } from './store.js';

const CONNECTION = {
  connecting: { label: 'Connecting…', hint: 'Opening the live channel to Tavrin.' },
  live: { label: 'Live', hint: 'Live data is arriving from Tavrin.' },
  reconnecting: { label: 'Reconnecting…', hint: 'The live channel dropped; trying again.' },
  refused: {
    label: 'Disconnected',
    hint: "Tavrin refused this page's live channel. Reopen Tavrin's window from its tray icon.",
  },
  restarted: {
    label: 'Restarted',
    hint: 'Tavrin was restarted; this page belongs to the copy that quit.',
  },
};

export const RESTARTED_MESSAGE =
  "Tavrin was restarted, so this page's session has ended. To open the dashboard again, use Tavrin's " +
  'tray icon, or the new dashboard address Tavrin printed when it started.';

export function ConnectionIndicator({ status }) {
  const c = CONNECTION[status] || CONNECTION.connecting;
  return html`<div class="conn conn-${status}" role="status" aria-live="polite" title=${c.hint}
      data-testid="connection" data-status=${status}>
    <span class="conn-dot" aria-hidden="true"></span><span class="conn-label">${c.label}</span>
  </div>`;
}

// Shown once a new start of Tavrin refused this page's session: nothing on
// the page works any more, and it says how to get a working one.
export function RestartedBanner({ status }) {
  if (status !== 'restarted') return null;
  return html`<div class="banner banner-error" role="alert" data-testid="restarted-banner">
    <span class="banner-text">${RESTARTED_MESSAGE}</span>
  </div>`;
}

export function ErrorBanner() {
  const err = useStore(lastError);
  if (!err) return null;
  return html`<div class="banner banner-error" role="alert" data-testid="error-banner">
    <span class="banner-text">${err.message}</span>
    <button class="banner-close" type="button" aria-label="Dismiss" onClick=${() => lastError.set(null)}>×</button>
  </div>`;
}

// A reason as a sentence: the monitor's reasons may start in lower case.
function sentence(text) {
  return typeof text === 'string' && text ? text[0].toUpperCase() + text.slice(1) : text;
}

// A value with its unit, or the reason it is missing: never a confident 0.
export function Stat({ label, value, unit, digits = 0, reason, detail, testid }) {
  const known = typeof value === 'number' && Number.isFinite(value);
  return html`<div class="stat" data-testid=${testid}>
    <div class="stat-label">${label}</div>
    ${known
      ? html`<div class="stat-value"><span class="stat-number">${value.toFixed(digits)}</span><span class="stat-unit">${unit}</span></div>`
      : html`<div class="stat-value stat-unknown">—</div>`}
    <div class="stat-detail">${known ? detail || '' : sentence(reason) || 'Not measured yet.'}</div>
  </div>`;
}

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// A time plot drawn straight from a store: the component renders once, and
// each change of the store is drawn with setData, so a push never renders
// the page. `select(state)` answers {t, series: [{values, reasons}]} in the
// order of `series` ({label, color, unit, digits, scale}); it is asked again
// only when `source(state)` changed. A null value is a
// gap; its reason is what the legend shows for that point. While
// `paused(state)` holds the plot keeps its picture (no redraw while the PC
// is being measured) and draws the latest data when it ends.
export function LivePlot({ store, source = (s) => s.history, select, series, scales, height = 180, testid, paused = () => false }) {
  const box = useRef(null);
  useEffect(() => {
    const el = box.current;
    const grid = { stroke: cssVar('--grid'), width: 1 };
    const axis = { stroke: cssVar('--muted'), grid, ticks: grid };
    let reasons = series.map(() => []);
    const fmt = (s, i) => (u, v, sidx, idx) => {
      if (idx == null) return '—';
      if (v == null) return reasons[i][idx] || '—';
      return `${v.toFixed(s.digits ?? 0)} ${s.unit}`;
    };
    const yAxes = [];
    const seen = new Set();
    for (const s of series) {
      const scale = s.scale || 'y';
      if (seen.has(scale)) continue;
      seen.add(scale);
      const cfg = (scales && scales[scale]) || {};
      yAxes.push({
        ...axis,
        scale,
        side: yAxes.length ? 1 : 3,
        grid: yAxes.length ? { show: false } : grid,
        size: 56,
        values: (u, v) => v.map((x) => `${x}${cfg.unit ?? s.unit}`),
      });
    }
    const uScales = { x: { time: true } };
    for (const [k, v] of Object.entries(scales || {})) if (v.range) uScales[k] = { range: v.range };
    const plot = new uPlot(
      {
        width: Math.max(el.clientWidth, 200),
        height,
        legend: { show: true, live: true },
        cursor: { drag: { x: false, y: false } },
        scales: uScales,
        axes: [axis, ...yAxes],
        series: [
          {},
          ...series.map((s, i) => ({ label: s.label, stroke: cssVar(s.color), width: 2, scale: s.scale || 'y', value: fmt(s, i), spanGaps: false })),
        ],
      },
      [[], ...series.map(() => [])],
      el,
    );
    let last = null;
    const draw = (state) => {
      const frozen = paused(state);
      el.dataset.paused = String(frozen);
      const src = source(state);
      if (frozen || src === last) return;
      last = src;
      const d = select(state);
      reasons = d.series.map((s) => s.reasons);
      plot.setData([d.t, ...d.series.map((s) => s.values)]);
      el.dataset.points = String(d.t.length);
    };
    draw(store.get());
    const off = store.subscribe(draw);
    const ro = new ResizeObserver(() => plot.setSize({ width: Math.max(el.clientWidth, 200), height }));
    ro.observe(el);
    return () => {
      off();
      ro.disconnect();
      plot.destroy();
    };
  }, []);
  return html`<div class="plot" ref=${box} data-testid=${testid} data-points="0"></div>`;
}

// ---- Actions, step reports and dialogs ---------------------------------------

// One action at a time: `run` sends nothing while the last run is still
// pending (a second click is ignored, not queued), and `busy` says so.
export function useAction() {
  const inflight = useRef(false);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (fn) => {
    if (inflight.current) return undefined;
    inflight.current = true;
    setBusy(true);
    try {
      return await fn();
    } finally {
      inflight.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, run];
}

// The colour family of each step tag; a tag not listed is shown neutral.
const TAG_KIND = {
  OK: 'ok',
  DONE: 'ok',
  RESTORED: 'ok',
  APPLIED: 'ok',
  FAILED: 'bad',
  ERROR: 'bad',
  REFUSED: 'bad',
  BLOCKED: 'bad',
  'NEEDS ADMIN': 'warn',
  PARTIAL: 'warn',
  UNVERIFIED: 'warn',
  WARNING: 'warn',
  WARN: 'warn',
  SKIPPED: 'quiet',
  UNAVAILABLE: 'quiet',
  UNCHANGED: 'quiet',
  INFO: 'info',
  KEPT: 'info',
};

export function TagChip({ tag }) {
  const kind = TAG_KIND[tag] || 'neutral';
  return html`<span class=${`chip chip-${kind}`} data-testid="chip" data-tag=${tag}>[${tag}]</span>`;
}

const TAG_LINE = /^\s*\[([A-Z][A-Z0-9 _-]*)\]\s*(.*)$/;
const RESTART = /\b(restart|reboot)/i;

// A step report's message as lines: {tag, text}, or a blank separator.
export function parseReport(message) {
  const text = typeof message === 'string' ? message : '';
  return text.split('\n').map((line) => {
    const m = TAG_LINE.exec(line);
    if (!m) return { tag: null, text: line.trim() };
    // A step that passes on an inner step's line keeps that line's own tag
    // ("[OK] [OK] Change verified: ..."): the chip says it once.
    let rest = m[2];
    for (let inner = TAG_LINE.exec(rest); inner && inner[1] === m[1]; inner = TAG_LINE.exec(rest)) rest = inner[2];
    return { tag: m[1], text: rest };
  });
}

// The answer of an apply or restore ({ok, message}) line by line, each tag
// as a chip, with the count of each tag and a note when a line asks for a
// restart.
export function StepReport({ report, title }) {
  if (!report) return null;
  const lines = parseReport(report.message);
  const counts = new Map();
  for (const l of lines) if (l.tag) counts.set(l.tag, (counts.get(l.tag) || 0) + 1);
  const restart = lines.some((l) => RESTART.test(l.text));
  // A restore names each setting by the label the route gives beside its key.
  const labels = report.labels && typeof report.labels === 'object' ? report.labels : {};
  const shown = (l) => {
    const m = l.tag === 'OK' ? /^Restored (\S+)$/.exec(l.text) : null;
    return m && typeof labels[m[1]] === 'string' ? `Restored: ${labels[m[1]]}` : l.text;
  };
  const state = report.ok === true ? 'ok' : 'bad';
  return html`<div class=${`report report-${state}`} data-testid="step-report" data-ok=${String(report.ok === true)}>
    <div class="report-head">
      <span class="report-title">${title || 'Result'}</span>
      <span class=${`report-state report-state-${state}`}>${report.ok === true ? 'Finished' : 'Not everything succeeded'}</span>
      <span class="report-counts" data-testid="report-counts">
        ${[...counts].map(([tag, n]) => html`<span class="report-count"><${TagChip} tag=${tag} /> ${n}</span>`)}
      </span>
    </div>
    <ol class="report-lines">
      ${lines.map((l) =>
        l.tag
          ? html`<li class="report-line" data-testid="report-line"><${TagChip} tag=${l.tag} /><span>${shown(l)}</span></li>`
          : l.text
            ? html`<li class="report-line report-plain" data-testid="report-line"><span>${l.text}</span></li>`
            : html`<li class="report-gap" aria-hidden="true"></li>`,
      )}
    </ol>
    ${restart
      ? html`<p class="report-restart" data-testid="restart-hint">A line above asks for a restart: those changes take effect after Windows restarts.</p>`
      : null}
  </div>`;
}

// A refusal as the server worded it: its message, else its reason or error
// code, with the HTTP status.
export function serverText(err) {
  const body = err && err.body && typeof err.body === 'object' ? err.body : null;
  if (body) {
    for (const k of ['message', 'reason', 'error']) if (typeof body[k] === 'string' && body[k]) return codeText(body[k]);
  }
  return err && err.message ? err.message : String(err);
}

// A mode transition's error line is "<listener name>: <reason>"; the name is
// the program's own (an identifier such as a function's), which tells a
// person nothing: the reason alone is shown.
export function transitionReason(line) {
  const m = /^_?[a-z][a-z0-9_]*: (.+)$/s.exec(String(line));
  return m ? m[1] : String(line);
}

export function Refusal({ error, testid = 'refusal' }) {
  if (!error) return null;
  const body = error.body && typeof error.body === 'object' ? error.body : {};
  const extra = Array.isArray(body.transition_errors) ? body.transition_errors.map(transitionReason) : [];
  return html`<div class="note note-bad" role="alert" data-testid=${testid} data-status=${error.status}>
    <div>${serverText(error)}${error.status ? html` <span class="muted-inline">(${error.status})</span>` : null}</div>
    ${extra.length ? html`<ul class="plain-list" data-testid=${`${testid}-errors`}>${extra.map((e) => html`<li>${e}</li>`)}</ul>` : null}
  </div>`;
}

// A modal question. Nothing happens until one of the two buttons is pressed;
// Escape and the backdrop count as "no". Cancel has the focus, so a stray
// Enter never confirms a deletion; while `busy` neither button answers, and
// while `confirmDisabled` (nothing to confirm yet) only Cancel does.
export function ConfirmDialog({ title, children, confirmLabel, cancelLabel = 'Cancel', danger = false, busy = false,
  confirmDisabled = false, onConfirm, onCancel, testid = 'confirm-dialog' }) {
  const no = useRef(null);
  const idle = useRef(!busy);
  idle.current = !busy;
  useEffect(() => {
    const key = (e) => e.key === 'Escape' && idle.current && onCancel();
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onCancel]);
  useEffect(() => {
    if (no.current) no.current.focus();
  }, []);
  return html`<div class="dialog-backdrop" onClick=${(e) => e.target === e.currentTarget && idle.current && onCancel()}>
    <div class="dialog" role="dialog" aria-modal="true" aria-label=${title} data-testid=${testid}>
      <h2 class="dialog-title">${title}</h2>
      <div class="dialog-body">${children}</div>
      <div class="dialog-actions">
        <button type="button" ref=${no} class="btn" data-testid="confirm-no" disabled=${busy} onClick=${onCancel}>${cancelLabel}</button>
        <button type="button" class=${danger ? 'btn btn-danger' : 'btn btn-primary'} data-testid="confirm-yes" disabled=${busy || confirmDisabled}
          onClick=${onConfirm}>${busy ? 'Working…' : confirmLabel}</button>
      </div>
    </div>
  </div>`;
}

// Result lines as the server wrote them, each leading bracket tag as a chip.
export function TaggedLines({ lines, testid }) {
  return html`<ul class="lines" data-testid=${testid}>
    ${(lines || []).map((line) => {
      const m = TAG_LINE.exec(String(line));
      return html`<li class="line">${m ? html`<${TagChip} tag=${m[1]} />` : null}<span>${m ? m[2] : String(line)}</span></li>`;
    })}
  </ul>`;
}

// ---- A record as a person reads it ---------------------------------------------

function words(key) {
  const s = String(key).replace(/_/g, ' ');
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

function scalar(v) {
  if (v === null || v === undefined) return html`<span class="kv-none">—</span>`;
  if (v === true) return html`<span class="kv-yes">yes</span>`;
  if (v === false) return html`<span class="kv-no">no</span>`;
  if (typeof v === 'number') return html`<span class="kv-num">${Number.isInteger(v) ? v : v.toFixed(2)}</span>`;
  return String(v);
}

const isScalar = (v) => v === null || typeof v !== 'object';

// Any JSON record as nested key/value rows; deep or long parts fold away.
export function KeyValue({ value, depth = 0 }) {
  if (isScalar(value)) return scalar(value);
  if (Array.isArray(value)) {
    if (!value.length) return html`<span class="kv-none">none</span>`;
    if (value.every(isScalar)) return html`<span>${value.map((v) => (v === null ? '—' : String(v))).join(', ')}</span>`;
    return html`<ol class="kv-list">${value.map((v) => html`<li><${KeyValue} value=${v} depth=${depth + 1} /></li>`)}</ol>`;
  }
  const entries = Object.entries(value);
  if (!entries.length) return html`<span class="kv-none">none</span>`;
  return html`<dl class="kv" data-depth=${depth}>
    ${entries.map(([k, v]) => {
      const nested = !isScalar(v) && !(Array.isArray(v) && v.every(isScalar));
      return html`<div class="kv-row">
        <dt>${words(k)}</dt>
        <dd>${nested && depth >= 1
          ? html`<details><summary>${Array.isArray(v) ? `${v.length} entries` : `${Object.keys(v).length} values`}</summary><${KeyValue} value=${v} depth=${depth + 1} /></details>`
          : html`<${KeyValue} value=${v} depth=${depth + 1} />`}</dd>
      </div>`;
    })}
  </dl>`;
}
