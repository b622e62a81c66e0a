// The A/B test: measures what every group of settings does, pair by pair,
// and keeps nothing (each pair puts back what it applied). Start is one
// POST; the run is followed through its status route while it runs. Per
// group: its class, the change in percent, and the paired interval of the
// change drawn against the A/A half-width (what the same state measured
// against itself varies by), with the guardrails and the reasons; then the
// combination check of the groups that helped.
import { useCallback } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { Refusal } from '../components.js';
import { IntervalAxis, IntervalTrack, intervalDomain } from '../plots.js';
import { AuditHint } from './audit_hint.js';
import { Chip, Fact, isNum, ReadView, useAction } from './parts.js';
import { when } from './measure.js';
import { JobProgress, METRIC_WORDS, RunState, signedText, tweakLabel, useJob } from './optimize_parts.js';

const STATUS = '/api/learning/ab-test/status';

const CLASS_TONE = {
  beneficial: 'ok',
  neutral: 'muted',
  inconclusive: 'warn',
  harmful: 'bad',
  unstable: 'bad',
  incompatible: 'muted',
  unsafe_to_test: 'bad',
  settled: 'info',
};
const GUARD_TONE = { pass: 'ok', fail: 'bad', inconclusive: 'warn' };
const words = (v) => String(v).replace(/_/g, ' ');

function stageText(current) {
  if (typeof current !== 'string' || !current) return null;
  if (current === 'baseline') return 'Preparing the run';
  if (current === 'A/A') return 'Measuring this PC against itself (A/A)';
  if (current === 'combination check') return 'Checking the helpful groups together';
  return `Measuring: ${tweakLabel(current)}`;
}

// The paired interval of a block's change, in the metric's own unit: the
// mean difference and half the width of its interval.
function paired(r) {
  const e = r.effect && typeof r.effect === 'object' ? r.effect : {};
  const value = isNum(e.mean_delta) ? e.mean_delta : null;
  const half = isNum(e.ci_low) && isNum(e.ci_high) ? (e.ci_high - e.ci_low) / 2 : null;
  return { value, half };
}

function Guardrails({ g }) {
  const entries = g && typeof g === 'object' ? Object.entries(g) : [];
  if (!entries.length) return null;
  return html`<span class="flags" data-testid="ab-guardrails">${entries.map(([name, state]) => {
    const text = typeof state === 'string' ? state : state && typeof state === 'object' && state.state ? state.state : 'recorded';
    return html`<${Chip} tone=${GUARD_TONE[text] || 'muted'} testid="ab-guardrail">${words(name)}: ${words(text)}<//>`;
  })}</span>`;
}

function ResultRow({ r, domain, band, unit }) {
  const settled = r.verdict === 'settled';
  const p = paired(r);
  const cls = settled ? 'settled' : r.classification || r.verdict;
  const reasons = Array.isArray(r.reasons) ? r.reasons : [];
  const d = r.dropped && typeof r.dropped === 'object' ? r.dropped : null;
  const droppedAny = d && (d.control || d.treatment || d.pair);
  return html`<tr data-testid="ab-result" data-tweak=${r.tweak} data-class=${cls}>
    <th scope="row">
      <div>${tweakLabel(r.tweak)}</div>
      ${isNum(r.pairs) ? html`<div class="muted-inline">${r.pairs} usable pair${r.pairs === 1 ? '' : 's'}</div>` : null}
    </th>
    <td><${Chip} tone=${CLASS_TONE[cls] || 'neutral'} testid="ab-class">${words(cls)}<//>${settled && r.stored_verdict ? html`<div class="muted-inline">earlier verdict: ${words(r.stored_verdict)}</div>` : null}</td>
    <td class="delta" data-testid="ab-delta">${isNum(r.delta_pct)
      ? signedText(r.delta_pct, 2, '%')
      : html`<span class="muted-inline">${settled ? 'not measured again' : 'no change measured'}</span>`}</td>
    <td>${settled
      ? null
      : html`<${IntervalTrack} value=${p.value} half=${p.half} band=${band} domain=${domain} unit=${unit} digits=${2} bandLabel="A/A half-width"
          tone=${cls === 'beneficial' ? 'better' : cls === 'harmful' ? 'worse' : 'plain'} label=${tweakLabel(r.tweak)} testid="ab-interval" />`}</td>
    <td>
      <${Guardrails} g=${r.guardrails} />
      ${reasons.length ? html`<ul class="plain-list reasons" data-testid="ab-reasons">${reasons.map((x) => html`<li>${x}</li>`)}</ul>` : null}
      ${droppedAny ? html`<div class="muted-inline" data-testid="ab-dropped">Dropped: ${d.control} control, ${d.treatment} treatment, ${d.pair} pair reading(s)</div>` : null}
      ${r.restoration_failed ? html`<div class="text-bad">${r.restoration_failed}</div>` : null}
    </td>
  </tr>`;
}

function Results({ s }) {
  const results = Array.isArray(s.results) ? s.results : [];
  const aa = s.aa && typeof s.aa === 'object' ? s.aa : null;
  const unit = aa && aa.unit ? aa.unit : s.metric === 'fps' ? 'fps' : 'score';
  const band = aa && isNum(aa.half_width) ? aa.half_width : null;
  const domain = intervalDomain(results.map((r) => paired(r)), band || 0, { floor: 0.5 });
  const c = s.combination && typeof s.combination === 'object' ? s.combination : null;
  const retested = Array.isArray(s.retested) ? s.retested : [];
  return html`<div data-testid="ab-results">
    <div class="facts">
      <${Fact} label="Measured by" value=${METRIC_WORDS[s.metric] || null} reason="The run ended before it chose a measurement." />
      <${Fact} label="A/A half-width" value=${band !== null ? `± ${band.toFixed(2)} ${unit}` : null}
        reason=${aa ? 'The A/A block gave no interval.' : s.running ? 'Measured first, before any group.' : 'Not measured: the run ended before its A/A block.'} testid="ab-aa" />
      <${Fact} label="A/A pairs" value=${aa && isNum(aa.pairs) ? `${aa.pairs}${aa.dropped ? ` (${aa.dropped} dropped)` : ''}` : null} />
      <${Fact} label="Started" value=${when(s.started)} />
    </div>
    ${results.length
      ? html`<table class="table table-compact ab-table" data-testid="ab-table">
          <thead><tr><th>Group</th><th>Class</th><th>Change</th><th class="interval-head">Paired change (95 %) against the A/A half-width<${IntervalAxis} domain=${domain} band=${band} unit=${unit} /></th><th>Guardrails and reasons</th></tr></thead>
          <tbody>${results.map((r) => html`<${ResultRow} r=${r} domain=${domain} band=${band} unit=${unit} key=${r.tweak} />`)}</tbody>
        </table>
        <p class="muted">The dot is the mean difference between each pair's changed and unchanged reading (in ${unit}), the whiskers its 95 % interval; the grey band is the A/A half-width, what this PC varies by when nothing changes.</p>`
      : html`<p class="muted" data-testid="ab-no-results">No group was measured${s.running ? ' yet' : ''}.</p>`}
    ${retested.length
      ? html`<p class="muted" data-testid="ab-retested">Measured again: ${retested.map((r) => `${tweakLabel(r.tweak)} (${r.reason})`).join('; ')}.</p>`
      : null}
    ${c
      ? html`<div class=${c.ok ? 'note note-ok' : 'note note-warn'} data-testid="ab-combination" data-ok=${String(c.ok === true)}>
          <strong>Combination check</strong> of ${(Array.isArray(c.groups) ? c.groups : []).map(tweakLabel).join(', ') || 'the helpful groups'}:
          ${words(c.classification || c.verdict || 'inconclusive')}${isNum(c.delta_pct) ? `, ${signedText(c.delta_pct, 2, '%')}` : ''}.${c.recorded === false ? ' Not recorded: the check did not measure a result.' : ''}
        </div>`
      : null}
  </div>`;
}

export function AbTestCard() {
  const job = useJob(STATUS);
  const start = useAction(useCallback(() => postJson('/api/learning/ab-test', {}), []));
  const begin = async () => {
    await start.start();
    job.read.reload();
  };
  const s = job.data;
  const ran = s && (s.running || (isNum(s.started) && s.started > 0));
  return html`<div class="card card-span" data-testid="ab-card" data-running=${String(job.running)}>
    <div class="card-head">
      <div class="card-title">A/B test</div>
      ${ran ? html`<${RunState} s=${s} testid="ab-state" />` : null}
    </div>
    <p class="muted">Measures what each group of settings does, in pairs with and without it, and puts everything back: nothing it tests is kept. What it measures is what Smart Optimize and the learning phase decide by.</p>
    <${ReadView} read=${job.read} loading="Reading the A/B test…" testid="ab-status">
      ${(st) => html`<div>
        ${st.running
          ? html`<${JobProgress} s=${st} stage=${stageText(st.current)} testid="ab-progress" />`
          : html`<div class="run-choice">
              <button type="button" class="btn btn-primary" data-testid="ab-start" disabled=${start.busy}
                onClick=${begin}>${start.busy ? 'Starting…' : 'Start the A/B test'}</button>
              <p class="muted">It takes several minutes and changes settings while it measures; leave the PC idle.</p>
            </div>`}
        ${st.running && start.result && start.result.message ? html`<div class="note note-ok" data-testid="ab-start-answer">${start.result.message}</div>` : null}
        <${Refusal} error=${start.error} testid="ab-start-refusal" />
        <${AuditHint} error=${start.error} testid="ab-start-audit" />
        ${st.message && !st.running ? html`<p class="headline" data-testid="ab-message">${st.message}</p>` : null}
        ${st.recovery_pending ? html`<div class="note note-bad" role="alert" data-testid="ab-recovery">A change could not be put back; Tavrin stopped applying anything. Restore everything puts back what it recorded.</div>` : null}
        ${ran ? html`<${Results} s=${st} />` : html`<p class="muted" data-testid="ab-none">The A/B test has not run since Tavrin started.</p>`}
      </div>`}
    <//>
  </div>`;
}
