// The checkup's reports: the concise report of how benchmarks, checks and
// repairs went on this PC (the overall benchmark status, the confirmed and
// intermittent problems with the one-time spikes kept apart, suspects,
// exclusions and contaminated sessions, post-fix comparisons and what could
// not be collected), and the two exports a person can keep or hand to
// support: the report archive and the diagnostic report, the latter with an
// optional fresh benchmark. Both are scrubbed before they leave Tavrin, and
// nothing is sent anywhere: the files are saved on this PC.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getFile } from '../api.js';
import { NumbersTable } from '../plots.js';
import { Refusal } from '../components.js';
import { estimateRun } from './benchmark.js';
import { Bar, bytes, Chip, Fact, isNum, ReadView, Spinner, Switch, useAction, useRead } from './parts.js';

const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const words = (t) => String(t ?? '').replace(/_/g, ' ');
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

const OVERALL = {
  problems_confirmed: ['warn', 'Problems confirmed', 'A problem came back in repeated benchmark runs: it is consistent, not a one-off.'],
  problems_intermittent: ['warn', 'Problems that come and go', 'A problem showed in some benchmark runs and not in others.'],
  clean: ['ok', 'No problem found', 'The stored benchmarks show no consistent or intermittent problem.'],
  no_benchmark_data: ['quiet', 'No benchmark data', 'No benchmark has been stored yet, so there is nothing to judge. Run one on the Benchmark page.'],
};

// The state of a benchmark session, as its count is named.
const STATE_WORDS = { complete: 'finished', completed: 'finished', running: 'running', failed: 'failed', cancelled: 'cancelled', unknown: 'state unknown' };

const score = (v) => (isNum(v) ? v.toFixed(1) : null);

function Overall({ s }) {
  const [tone, title, meaning] = OVERALL[s.overall] || ['neutral', words(s.overall || 'unknown'), ''];
  const byState = Object.entries(obj(s.sessions_by_state));
  return html`<div data-testid="report-overall" data-overall=${s.overall || ''}>
    <p class="headline"><${Chip} tone=${tone} testid="report-overall-chip">${title}</${Chip}></p>
    ${meaning ? html`<p class="muted">${meaning}</p>` : null}
    <div class="facts">
      <${Fact} label="Baseline score" value=${score(s.before_score)} reason="no baseline run" testid="report-before" />
      <${Fact} label="After score" value=${score(s.after_score)} reason="no after run" testid="report-after" />
      <${Fact} label="Change" value=${isNum(s.score_delta) ? `${s.score_delta > 0 ? '+' : ''}${s.score_delta.toFixed(1)} points` : null}
        reason=${s.legacy_compare_ready ? 'not computed' : 'needs a baseline and an after run'} testid="report-delta" />
      <${Fact} label="Beyond the noise" value=${s.score_significant === true ? 'yes' : s.score_significant === false ? 'no' : null}
        reason="no comparison" testid="report-significant" />
      <${Fact} label="Benchmark sessions" value=${isNum(s.sessions_total) ? String(s.sessions_total) : null} reason="not counted" testid="report-sessions" />
    </div>
    ${byState.length ? html`<p class="muted" data-testid="report-sessions-by-state">${byState.map(([k, n]) => `${n} ${STATE_WORDS[k] || words(k)}`).join(' · ')}</p>` : null}
  </div>`;
}

// An issue's runs against its threshold: one dot per measured run (a run the
// outlier test set aside hollow), the threshold a dashed line, on a scale
// from the smallest to the largest of them. Its words are its text
// alternative.
function RunStrip({ values, threshold, unit, discarded }) {
  const measured = values.map((v, run) => ({ v, run })).filter((x) => isNum(x.v));
  if (!measured.length || !isNum(threshold)) return null;
  const all = [...measured.map((x) => x.v), threshold];
  let lo = Math.min(...all);
  let hi = Math.max(...all);
  const pad = (hi - lo) * 0.1 || Math.abs(hi) * 0.1 || 1;
  lo -= pad;
  hi += pad;
  const W = 320;
  const x = (v) => 8 + ((v - lo) / (hi - lo)) * (W - 16);
  const fmt = (v) => `${Number(v.toFixed(3))}${unit}`;
  const words = `Runs: ${measured.map((m) => `run ${m.run + 1} ${fmt(m.v)}${discarded.has(m.run) ? ' (set aside)' : ''}`).join(', ')}; threshold ${fmt(threshold)}`;
  const tx = x(threshold);
  const anchor = tx < 60 ? 'start' : tx > W - 60 ? 'end' : 'middle';
  return html`<svg class="run-strip" viewBox=${`0 0 ${W} 52`} role="img" aria-label=${words} data-testid="report-issue-runs">
    <title>${words}</title>
    <text x=${tx} y="9" text-anchor=${anchor} class="axis-text" fill="var(--warn)">threshold ${fmt(threshold)}</text>
    <line x1="8" x2=${W - 8} y1="26" y2="26" stroke="var(--line)" />
    <line x1=${tx} x2=${tx} y1="13" y2="38" stroke="var(--warn)" stroke-dasharray="3 3" />
    ${measured.map((m) => html`<circle cx=${x(m.v)} cy="26" r="5" fill=${discarded.has(m.run) ? 'none' : 'var(--accent-2)'} stroke="var(--accent-2)" />`)}
    <text x="8" y="50" class="axis-text">${fmt(lo + pad)}</text>
    <text x=${W - 8} y="50" text-anchor="end" class="axis-text">${fmt(hi - pad)}</text>
  </svg>`;
}

// One classified issue: the metric, where it was seen, its central estimate
// against its threshold with each run drawn, how often it came back, and the
// reasoning. A run the outlier test set aside keeps its measured value.
function Issue({ i }) {
  const unit = i.units ? ` ${i.units}` : '';
  const values = list(i.values);
  const central = obj(i.central_estimate).value;
  const discardedRows = list(i.discarded_outliers).filter((d) => d && typeof d === 'object');
  const discarded = new Set(discardedRows.map((d) => d.run));
  const a = obj(i.attribution);
  const where = [
    a.stage ? `in the benchmark's ${words(a.stage)} stage` : null,
    a.device && a.device !== a.stage ? `on ${a.device}` : null,
    a.process ? `while ${a.process} was running` : null,
  ].filter(Boolean);
  return html`<li class="report-issue" data-testid="report-issue" data-metric=${i.metric}>
    <strong>${words(i.metric)}</strong> <span class="muted-inline">session ${i.session_id}${i.kind ? ` · ${words(i.kind)}` : ''}</span>
    <p>${isNum(central) ? `About ${central}${unit}` : 'No central value'}${isNum(i.threshold) ? ` against a threshold of ${i.threshold}${unit}` : ''}${isNum(i.repeat_rate) ? `, abnormal in ${Math.round(i.repeat_rate * 100)} % of the measured runs` : ''}.</p>
    <${RunStrip} values=${values} threshold=${i.threshold} unit=${unit} discarded=${discarded} />
    ${values.some((v) => !isNum(v)) ? html`<p class="muted">${plural(values.filter((v) => !isNum(v)).length, 'run')} without a value for it (not measured).</p>` : null}
    ${discardedRows.length ? html`<p class="muted">Set aside as an outlier, value kept: ${discardedRows.map((d) => `run ${d.run + 1}, ${d.value}${unit}`).join('; ')}.</p>` : null}
    ${i.reasoning ? html`<p class="muted">${i.reasoning}</p>` : null}
    ${where.length ? html`<p class="muted" data-testid="report-issue-attribution">Seen ${where.join(', ')} (a lead, not a proven cause).</p>` : null}
  </li>`;
}

function Issues({ title, items, testid, empty, note }) {
  return html`<div data-testid=${testid} data-count=${String(items.length)}>
    <p class="subhead">${title} (${items.length})</p>
    ${note ? html`<p class="muted">${note}</p>` : null}
    ${items.length ? html`<ul class="plain-list">${items.map((i) => html`<${Issue} i=${i} />`)}</ul>` : html`<p class="muted">${empty}</p>`}
  </div>`;
}

function Suspects({ s }) {
  const processes = list(s.processes);
  const components = list(s.components);
  if (!processes.length && !components.length) return null;
  return html`<div data-testid="report-suspects">
    <p class="subhead">Seen together with the problems</p>
    <p class="muted">Programs and parts of the PC that the runs with a problem had in common: a lead to look at, not a proven cause.</p>
    <ul class="plain-list">
      ${processes.map((p) => html`<li data-testid="report-suspect"><span class="mono">${p.process}</span>: ${list(p.metrics).map(words).join(', ')} in ${plural(list(p.sessions).length, 'session')}</li>`)}
      ${components.map((c) => html`<li data-testid="report-suspect">${words(c.component_kind)} ${c.component}: ${list(c.metrics).map(words).join(', ')} in ${plural(list(c.sessions).length, 'session')}</li>`)}
    </ul>
  </div>`;
}

const BEHAVIOR = { warn: 'reported', require_close: 'to close before benchmarking' };

function Exclusions({ e, storeTrouble }) {
  const rules = list(e.rules);
  const contaminated = list(e.contaminated_sessions);
  const remaining = list(e.remaining_contamination);
  return html`<div data-testid="report-exclusions">
    <p class="subhead">Exclusions and contaminated sessions</p>
    <p class="muted">${plural(rules.length, 'exclusion rule')} in force.</p>
    ${storeTrouble ? html`<p class="note note-warn">The exclusion rules could not all be read: ${words(storeTrouble)}.</p>` : null}
    ${contaminated.length
      ? html`<ul class="plain-list" data-testid="report-contaminated">${contaminated.map((c) => html`<li>Session ${c.session_id} ran beside a program it should not have${list(c.require_close_running).length ? `: ${c.require_close_running.join(', ')}` : ''}; its results are less trustworthy.</li>`)}</ul>`
      : html`<p class="muted" data-testid="report-contaminated-none">No benchmark session ran beside an excluded program.</p>`}
    ${remaining.length
      ? html`<p class="note note-warn" data-testid="report-remaining">Running now: ${remaining.map((r) => `${r.name} (${plural(list(r.pids).length, 'process', 'processes')}, ${BEHAVIOR[r.report_behavior] || words(r.report_behavior)})`).join(', ')}.</p>`
      : null}
    ${e.running_scan_ok === false ? html`<p class="muted" data-testid="report-scan-failed">The programs running now could not be read, so none is listed.</p>` : null}
  </div>`;
}

const RESULT_WORDS = {
  resolved: 'resolved', unresolved: 'not resolved', mixed: 'mixed', regressed: 'worse than before',
  not_comparable: 'not a like-for-like comparison', unavailable: 'check unavailable',
};

function PostFix({ p }) {
  const records = list(p.records);
  return html`<div data-testid="report-postfix" data-count=${String(records.length)}>
    <p class="subhead">After a repair (${records.length})</p>
    ${p.store_problem ? html`<p class="note note-warn">The repair records could not all be read: ${words(p.store_problem)}.</p>` : null}
    ${records.length
      ? html`<ul class="plain-list">${records.map((r) => html`<li data-testid="report-postfix-row">
          <strong>${words(r.finding_id || r.check_id)}</strong>: ${RESULT_WORDS[r.result] || words(r.result)}${r.like_for_like === false ? ' (not like for like)' : ''}
          ${r.deltas_summary ? html`<span class="muted-inline"> · ${typeof r.deltas_summary === 'string' ? r.deltas_summary : JSON.stringify(r.deltas_summary)}</span>` : null}
          ${r.warning ? html`<div class="muted">${r.warning}</div>` : null}</li>`)}</ul>`
      : html`<p class="muted">No repair has been verified with a benchmark yet.</p>`}
  </div>`;
}

function Summary({ r }) {
  const d = obj(r.diagnostics);
  const c = obj(d.counts);
  const counted = [
    isNum(c.checks) ? `${plural(c.checks, 'check')} run` : null,
    isNum(c.unavailable) ? `${c.unavailable} could not measure` : null,
    isNum(c.findings) ? plural(c.findings, 'finding') : null,
    ...Object.entries(obj(c.by_severity)).filter(([, n]) => isNum(n) && n > 0).map(([k, n]) => `${n} ${words(k)}`),
  ].filter(Boolean);
  const unavailable = list(d.unavailable_checks);
  const errors = list(r.collection_errors);
  const runs = list(r.verification_runs);
  const unreadable = list(r.sessions_unreadable);
  const ex = obj(r.exclusions);
  return html`<div data-testid="report-summary">
    <p class="muted">Report of ${r.generated_utc} UTC. ${r.automatic_action === false ? 'Nothing in it was acted on automatically.' : ''}</p>
    <${Overall} s=${obj(r.overall_benchmark_status)} />
    <${Issues} title="Confirmed problems" items=${list(r.confirmed_problems)} testid="report-confirmed" empty="None." />
    <${Issues} title="Problems that come and go" items=${list(r.intermittent_problems)} testid="report-intermittent" empty="None." />
    <${Issues} title="One-time spikes (not problems)" items=${list(r.one_time_spikes)} testid="report-spikes" empty="None."
      note="A value that jumped once and did not come back. Kept here with its measured values; it does not count as a problem." />
    <${Suspects} s=${obj(r.suspected)} />
    <${Exclusions} e=${ex} storeTrouble=${ex.store_problem} />
    <${PostFix} p=${obj(r.post_fix_comparisons)} />
    <div data-testid="report-diagnostics">
      <p class="subhead">Checkup</p>
      <p class="muted" data-testid="report-checkup-counts">${counted.length ? counted.join(' · ') : 'No findings counted.'}</p>
      ${unavailable.length
        ? html`<ul class="plain-list" data-testid="report-unavailable">${unavailable.map((u) => html`<li>${words(u.check_id)}: not measured, ${u.reason}</li>`)}</ul>`
        : null}
    </div>
    ${runs.length
      ? html`<${NumbersTable} testid="report-runs" summary=${`Benchmark sessions in the report (${runs.length})`} table=${{
          head: ['Session', 'Kind', 'Role', 'State', 'Runs', 'Reruns to verify'],
          rows: runs.map((v) => [v.session_id, words(v.kind), words(v.role), words(v.state), list(v.runs).length,
            list(v.runs).filter((x) => x.verification_rerun === true).length]),
        }} />`
      : null}
    ${unreadable.length || r.sessions_truncated
      ? html`<p class="note note-warn" data-testid="report-unreadable">${unreadable.length ? `${plural(unreadable.length, 'benchmark session')} could not be read (${unreadable.map((u) => `${u.id}: ${words(u.reason)}`).join(', ')}).` : ''}
          ${r.sessions_truncated ? ` Only the newest of ${r.sessions_listed_total} sessions are in the report.` : ''}</p>`
      : null}
    ${errors.length
      ? html`<div class="note note-warn" data-testid="report-collection-errors"><p>Parts of the report could not be collected:</p>
          <ul class="plain-list">${errors.map((e) => html`<li>${e}</li>`)}</ul></div>`
      : null}
  </div>`;
}

// ---- Exports ---------------------------------------------------------------------------

// Hands a finished file to the browser's download, as a file named `name`.
function save(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function useTick(on) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!on) return undefined;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, [on]);
  return now;
}

const ARCHIVE = 'tavrin-report.zip';

// The archive route's refusals name what failed after a colon.
const EXPORT_FAILURES = {
  export_failed: 'Tavrin could not make the report',
  send_failed: 'Tavrin made the report but could not hand it over',
};

// A refusal of an export: the archive's failure in words with the server's
// own detail, any other as it came.
function ExportRefusal({ error, testid }) {
  if (!error) return null;
  const reason = error.body && typeof error.body.reason === 'string' ? error.body.reason : '';
  const m = /^([a-z_]+):\s*(.*)$/s.exec(reason);
  if (!m || !EXPORT_FAILURES[m[1]]) return html`<${Refusal} error=${error} testid=${testid} />`;
  return html`<div class="note note-bad" role="alert" data-testid=${testid} data-status=${error.status} data-reason=${m[1]}>
    ${EXPORT_FAILURES[m[1]]}${m[2] ? `: ${m[2]}` : ''}. Nothing was saved; try again. <span class="muted-inline">(${error.status})</span>
  </div>`;
}

// The report archive: built by Tavrin (a few seconds), then received with
// its bytes counted, then saved.
function ExportReport() {
  const [got, setGot] = useState(null);
  const act = useAction(async () => {
    setGot(null);
    const blob = await getFile('/api/reports/export.zip', (received, total) => setGot({ received, total }));
    save(blob, ARCHIVE);
    return { size: blob.size };
  });
  const pct = got && isNum(got.total) ? (100 * got.received) / got.total : null;
  return html`<div class="export" data-testid="export-report" data-busy=${String(act.busy)}>
    <div class="choice">
      <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="export-report-run" onClick=${() => act.start()}>
        ${act.busy ? 'Exporting…' : 'Export a report'}</button>
    </div>
    <p class="muted">A ZIP file (${ARCHIVE}) with this report, the log's recent lines and the benchmark sessions.</p>
    ${act.busy
      ? got
        ? html`<div class="progress" data-testid="export-report-progress"><${Bar} pct=${pct} label="Report download" />
            <p class="muted">${bytes(got.received)}${got.total ? ` of ${bytes(got.total)}` : ''} received</p></div>`
        : html`<${Spinner} text="Tavrin is putting the report together…" testid="export-report-progress" />`
      : null}
    ${act.result ? html`<p class="note note-ok" data-testid="export-report-done">Saved ${ARCHIVE} (${bytes(act.result.size)}) to your downloads.</p>` : null}
    <${ExportRefusal} error=${act.error} testid="export-report-refusal" />
  </div>`;
}

const DIAGNOSTICS = 'tavrin-diagnostics.json';

// The diagnostic report for support: read in one answer, which comes once
// its benchmark (when asked for) has run; the elapsed time is shown against
// the run's estimate meanwhile.
function ExportDiagnostics() {
  const [withBenchmark, setWithBenchmark] = useState(true);
  const [started, setStarted] = useState(null);
  const act = useAction(async (bench) => {
    setStarted({ at: Date.now(), bench });
    try {
      const blob = await getFile(`/api/diagnostics/export${bench ? '' : '?benchmark=0'}`);
      // Saved as the server wrote it, readable: one JSON document.
      const doc = JSON.parse(await blob.text());
      const file = new Blob([`${JSON.stringify(doc, null, 2)}\n`], { type: 'application/json' });
      save(file, DIAGNOSTICS);
      return { size: file.size, bench, errors: list(doc.errors).length };
    } finally {
      setStarted(null);
    }
  });
  const now = useTick(Boolean(started));
  const estimate = estimateRun(null, false).perRun;
  const elapsed = started ? Math.max(0, (now - started.at) / 1000) : 0;
  const a = act.result;
  return html`<div class="export" data-testid="export-diagnostics" data-busy=${String(act.busy)}>
    <div class="choice">
      <${Switch} on=${withBenchmark} busy=${false} disabled=${act.busy} label=${`Include a fresh benchmark (about ${Math.round(estimate)} s)`}
        testid="export-diagnostics-benchmark" onToggle=${setWithBenchmark} />
      <button type="button" class="btn" disabled=${act.busy} data-testid="export-diagnostics-run" onClick=${() => act.start(withBenchmark)}>
        ${act.busy ? 'Exporting…' : 'Export diagnostics for support'}</button>
    </div>
    <p class="muted">A JSON file (${DIAGNOSTICS}) of how Tavrin runs on this PC: the version, the machine, the health report, a fresh checkup and each module's state${withBenchmark ? ', with a benchmark run now (keep the PC idle meanwhile)' : ''}.</p>
    ${act.busy && started
      ? started.bench
        ? html`<div class="progress" data-testid="export-diagnostics-progress" data-bench="true">
            <${Bar} pct=${Math.min(99, (100 * elapsed) / estimate)} label="Benchmark for the diagnostics (estimate)" />
            <p class="muted">Benchmarking: ${Math.floor(elapsed)} s of about ${Math.round(estimate)} s (estimate), then the report is put together.</p></div>`
        : html`<${Spinner} text="Tavrin is putting the diagnostics together…" testid="export-diagnostics-progress" />`
      : null}
    ${a ? html`<p class="note note-ok" data-testid="export-diagnostics-done">Saved ${DIAGNOSTICS} (${bytes(a.size)}${a.bench ? ', with a benchmark' : ', without a benchmark'}) to your downloads.${a.errors ? ` ${plural(a.errors, 'part')} could not be collected; the file names them.` : ''}</p>` : null}
    <${Refusal} error=${act.error} testid="export-diagnostics-refusal" />
  </div>`;
}

export function ReportsCard() {
  const read = useRead('/api/reports/summary');
  return html`<div class="card card-span" data-testid="checkup-reports">
    <div class="card-head"><div class="card-title">Reports</div>
      <button type="button" class="btn btn-small" data-testid="report-reload" disabled=${read.status === 'loading'} onClick=${read.reload}>Read again</button></div>
    <${ReadView} read=${read} loading="Putting the report together…" testid="report">
      ${(d) => html`<${Summary} r=${obj(d && d.report)} />`}
    <//>
    <p class="subhead">Export</p>
    <p class="muted" data-testid="export-privacy">Before a file is saved, Tavrin takes out what is personal: in the report, your account names, every profile folder path and anything that looks like a secret (a token, key or password); in the diagnostics, your account names and your user folder in paths. The files stay on this PC: nothing is sent. You choose whether to share them.</p>
    <${ExportReport} />
    <${ExportDiagnostics} />
  </div>`;
}
