// Checkup: how ready this PC is for games, as Tavrin measured it. The health
// ring (the score with its grade and how much of it was measured, the state
// figures and what could not be read, and the advice), the readiness factors
// drawn against their published bands with each measured value or the reason
// it was not measured, the weakest factor and the next step, "Measure now",
// and the last play session's frame block kept apart from the score. A factor
// that was not measured is shown as such, never as a zero or as "all clear".
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { Refusal } from '../components.js';
import { NumbersTable } from '../plots.js';
import { Chip, Fact, isNum, Spinner, useAction, useRead } from './parts.js';
import { Recommendations } from './recommendations.js';
import { ReportsCard } from './reports.js';

const BAND = {
  good: ['Good', 'ok'],
  ok: ['OK', 'info'],
  attention: ['Attention', 'warn'],
};

function BandChip({ band, testid = 'band' }) {
  const [word, tone] = BAND[band] || ['Not measured', 'quiet'];
  return html`<${Chip} tone=${tone} testid=${testid}>${word}</${Chip}>`;
}

const num = (v, digits = 0) => (isNum(v) ? v.toFixed(digits) : null);

// ---- The health ring ------------------------------------------------------------------

function Ring({ score, size = 132 }) {
  const r = size / 2 - 10;
  const c = 2 * Math.PI * r;
  const known = isNum(score);
  const part = known ? Math.max(0, Math.min(100, score)) / 100 : 0;
  const tone = !known ? '--muted' : score >= 80 ? '--ok' : score >= 50 ? '--warn' : '--bad';
  return html`<svg class="ring" width=${size} height=${size} viewBox=${`0 0 ${size} ${size}`} role="img"
      aria-label=${known ? `Score ${Math.round(score)} of 100` : 'No score: nothing was measured'} data-testid="health-ring">
    <circle cx=${size / 2} cy=${size / 2} r=${r} fill="none" stroke="var(--line)" stroke-width="10" />
    <circle cx=${size / 2} cy=${size / 2} r=${r} fill="none" stroke=${`var(${tone})`} stroke-width="10" stroke-linecap="round"
      stroke-dasharray=${`${c * part} ${c}`} transform=${`rotate(-90 ${size / 2} ${size / 2})`} />
    <text x="50%" y="50%" text-anchor="middle" dominant-baseline="central" class="ring-number" fill="var(--text)">
      ${known ? Math.round(score) : '—'}</text>
  </svg>`;
}

const METRICS = [
  ['ram_gb', 'Memory installed', (v) => `${num(v, 1)} GB`],
  ['ram_pressure', 'Memory in use', (v) => `${num(v)} %`],
  ['free_pct', 'Free on the system drive', (v) => `${num(v)} %`, 'free_reason'],
  ['has_hdd', 'Hard disk in use', (v) => (v ? 'Yes' : 'No'), 'hdd_reason'],
  ['cpu_temp', 'CPU temperature', (v) => `${num(v)} °C`],
  ['cpu_pct', 'CPU load', (v) => `${num(v)} %`],
  ['processes', 'Processes running', (v) => String(v)],
  ['startups', 'Startup programs', (v) => String(v)],
];

function HealthCard({ read }) {
  const h = read.data;
  if (read.status === 'error') return html`<div class="card card-span"><${Refusal} error=${read.error} testid="health-refusal" /></div>`;
  if (!h) return html`<div class="card card-span"><${Spinner} text="Reading the PC's health…" testid="health-loading" /></div>`;
  const m = h.metrics && typeof h.metrics === 'object' ? h.metrics : {};
  const cov = h.coverage || {};
  const notRead = Array.isArray(m.not_read) ? m.not_read : [];
  return html`<div class="card card-span" data-testid="checkup-health" data-score=${isNum(h.score) ? String(h.score) : ''}>
    <div class="card-head"><div class="card-title">Health</div></div>
    <div class="health-top">
      <${Ring} score=${h.score} />
      <div>
        <p class="big-figure" data-testid="health-grade">${h.grade}</p>
        <p class="muted" data-testid="health-coverage">${isNum(cov.measured) ? `${cov.measured} of ${cov.total} factors measured.` : ''}
          ${h.weakest ? ` Weakest: ${h.weakest}.` : ''}</p>
        ${m.support_level ? html`<p class="muted">Support for this Windows version: ${m.support_level}.</p>` : null}
      </div>
    </div>
    <div class="facts" data-testid="health-metrics">
      ${METRICS.map(([k, label, show, why]) => {
        const v = m[k];
        const known = v !== null && v !== undefined;
        return html`<${Fact} label=${label} value=${known ? show(v) : null} testid=${`health-${k}`}
          reason=${(why && m[why]) || (known ? null : 'not read')} />`;
      })}
    </div>
    ${notRead.length
      ? html`<div data-testid="health-not-read"><p class="subhead">Could not be read</p>
          <ul class="plain">${notRead.map((t) => html`<li>${t}</li>`)}</ul></div>`
      : null}
    ${Array.isArray(h.tavrin_fixes) && h.tavrin_fixes.length
      ? html`<div data-testid="health-fixes"><p class="subhead">What Tavrin can help with</p>
          <ul class="plain">${h.tavrin_fixes.map((t) => html`<li>${t}</li>`)}</ul></div>`
      : null}
    ${Array.isArray(h.beyond_tweaks) && h.beyond_tweaks.length
      ? html`<div data-testid="health-beyond"><p class="subhead">Beyond settings (for you to decide)</p>
          <ul class="plain">${h.beyond_tweaks.map((t) => html`<li>${t}</li>`)}</ul></div>`
      : null}
  </div>`;
}

// ---- Readiness ------------------------------------------------------------------------

// The factors as columns of their scores (0 to 100) against the band edges
// the score uses (100 good, 60 ok, 20 attention). A factor that was not
// measured has an outlined empty column and says so.
function FactorColumns({ factors }) {
  const w = 64;
  const gap = 18;
  const h = 160;
  const top = 10;
  const left = 36;
  const width = left + factors.length * (w + gap);
  const y = (score) => top + h - (h * score) / 100;
  return html`<figure class="chart" data-testid="readiness-chart">
    <svg class="columns" viewBox=${`0 0 ${width} ${top + h + 44}`} role="img" aria-label="Readiness factor scores against their bands">
      ${[100, 60, 20].map(
        (edge, i) => html`<g>
          <line x1=${left} x2=${width} y1=${y(edge)} y2=${y(edge)} stroke=${`var(${['--ok', '--warn', '--bad'][i]})`} stroke-dasharray="5 4" stroke-width="1" />
          <text x=${left - 6} y=${y(edge)} text-anchor="end" dominant-baseline="central" class="axis-text">${edge}</text>
        </g>`,
      )}
      ${factors.map((f, i) => {
        const x = left + gap / 2 + i * (w + gap);
        const measured = f.measured === true && isNum(f.score);
        const tone = { good: '--ok', ok: '--warn', attention: '--bad' }[f.band] || '--muted';
        return html`<g data-testid="readiness-column" data-key=${f.key} data-measured=${String(measured)}>
          ${measured
            ? html`<rect x=${x} y=${y(f.score)} width=${w} height=${(h * f.score) / 100} rx="4" fill=${`var(${tone})`} opacity="0.85" />`
            : html`<rect x=${x} y=${top} width=${w} height=${h} rx="4" fill="none" stroke="var(--muted)" stroke-dasharray="3 3" />
                <text x=${x + w / 2} y=${top + h / 2} text-anchor="middle" class="axis-text">not measured</text>`}
          <text x=${x + w / 2} y=${top + h + 16} text-anchor="middle" class="axis-text">${f.name.split(' ')[0]}</text>
          ${measured ? html`<text x=${x + w / 2} y=${y(f.score) - 4} text-anchor="middle" class="axis-text">${Math.round(f.score)}</text>` : null}
        </g>`;
      })}
      <text x=${left} y=${top + h + 36} class="axis-text">Score of each factor (0–100); the dashed lines are the good, ok and attention edges</text>
    </svg>
    <${NumbersTable} testid="readiness-numbers" table=${{
      head: ['Factor', 'Score', 'Band', 'Measured value'],
      rows: factors.map((f) => [f.name, isNum(f.score) ? f.score : 'not measured', f.band || '—',
        isNum(f.value) ? `${f.value} ${f.unit || ''}` : f.reason || '—']),
    }} />
  </figure>`;
}

function Factor({ f, band }) {
  const measured = f.measured === true;
  return html`<li class="factor" data-testid="readiness-factor" data-key=${f.key} data-measured=${String(measured)}>
    <div class="factor-head"><strong>${f.name}</strong> <${BandChip} band=${measured ? f.band : null} testid="factor-band" />
      ${measured && isNum(f.score) ? html`<span class="muted-inline"> score ${Math.round(f.score)}</span>` : null}</div>
    ${measured
      ? html`<p data-testid="factor-label">${f.label || `${f.value} ${f.unit || ''}`}</p>`
      : html`<p data-testid="factor-not-measured">Not measured: ${f.reason}</p>
          ${f.how_to_measure ? html`<p class="muted">How to measure: ${f.how_to_measure}</p>` : null}`}
    ${band ? html`<p class="muted" data-testid="factor-bands">Bands: ${band.criteria}</p>` : null}
  </li>`;
}

function PlaySession({ p }) {
  if (!p || typeof p !== 'object') return null;
  return html`<div class="card card-span" data-testid="readiness-play">
    <div class="card-head"><div class="card-title">Last play session (not part of the score)</div></div>
    ${p.available
      ? html`<p>${p.game ? `${p.game}: ` : ''}${p.label}</p>
          <ul class="plain">${(p.factors || []).map((f) => html`<li data-testid="play-factor">${f.name || f.key}: ${f.label || (isNum(f.value) ? `${f.value} ${f.unit || ''}` : f.reason || '—')}</li>`)}</ul>`
      : html`<p class="muted" data-testid="readiness-play-none">No frame data: ${p.reason}</p>`}
  </div>`;
}

const PASS_S = 21;

function MeasureNow({ onDone }) {
  const [runs, setRuns] = useState(1);
  const [started, setStarted] = useState(null);
  const [now, setNow] = useState(Date.now());
  const act = useAction(async (n) => {
    setStarted(Date.now());
    try {
      const answer = await postJson('/api/readiness/measure', { runs: n });
      onDone(answer);
      return answer;
    } finally {
      setStarted(null);
    }
  });
  const tick = useRef(null);
  useEffect(() => {
    if (!started) return undefined;
    tick.current = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(tick.current);
  }, [started]);
  const elapsed = started ? Math.max(0, (now - started) / 1000) : 0;
  const total = runs * PASS_S;
  const a = act.result;
  return html`<div class="measure-now" data-testid="readiness-measure">
    <div class="choice">
      <label class="field">Passes
        <select data-testid="readiness-runs" disabled=${act.busy} value=${runs} onChange=${(e) => setRuns(Number(e.currentTarget.value))}>
          ${[1, 2, 3].map((n) => html`<option value=${n}>${n}</option>`)}
        </select></label>
      <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="readiness-measure-run" onClick=${() => act.start(runs)}>
        ${act.busy ? 'Measuring…' : 'Measure now'}</button>
    </div>
    <p class="muted">Each pass takes about 20 s; with three passes Tavrin can show the spread. Keep the PC idle while it measures.</p>
    ${act.busy
      ? html`<div class="progress" data-testid="readiness-measure-progress">
          <${Spinner} text=${`Measuring: ${Math.floor(elapsed)} s of about ${total} s`} />
        </div>`
      : null}
    <${Refusal} error=${act.error} testid="readiness-measure-refusal" />
    ${a
      ? html`<p class=${a.ok ? 'note note-ok' : 'note note-warn'} data-testid="readiness-measure-answer">
          ${a.ok ? `Measured ${a.runs} of ${a.requested} pass${a.requested === 1 ? '' : 'es'}${a.stored ? ' and kept the result' : ''}.` : 'No pass gave a result.'}
          ${Array.isArray(a.errors) && a.errors.length ? html`<span class="muted-inline"> ${a.errors.join('; ')}</span>` : null}</p>`
      : null}
  </div>`;
}

function ReadinessCard({ read, onMeasured }) {
  const r = read.data;
  if (read.status === 'error') return html`<div class="card card-span"><${Refusal} error=${read.error} testid="readiness-refusal" /></div>`;
  if (!r) return html`<div class="card card-span"><${Spinner} text="Reading the readiness factors…" testid="readiness-loading" /></div>`;
  const factors = Array.isArray(r.factors) ? r.factors : [];
  const bands = new Map((Array.isArray(r.bands) ? r.bands : []).map((b) => [b.key, b]));
  const weakest = r.weakest && typeof r.weakest === 'object' ? r.weakest : null;
  const m = r.measurement || {};
  return html`<div class="card card-span" data-testid="checkup-readiness" data-count=${String(factors.length)}>
    <div class="card-head"><div class="card-title">Readiness</div><span class="muted-inline" data-testid="readiness-grade">${r.grade}</span></div>
    <p data-testid="readiness-score">${isNum(r.score) ? html`Score <strong>${Math.round(r.score)}</strong> of 100` : 'No score yet: no factor was measured.'}
      ${weakest ? html` · weakest: <strong data-testid="readiness-weakest">${weakest.name}</strong> (${weakest.label || weakest.band})` : null}</p>
    ${r.next && r.next.text ? html`<p class="note note-warn" data-testid="readiness-next">${r.next.text}</p>` : null}
    ${m.needs_recheck && m.reason ? html`<p class="muted" data-testid="readiness-recheck">${m.reason}</p>` : null}
    <${FactorColumns} factors=${factors} />
    <ul class="plain-list factors">${factors.map((f) => html`<${Factor} key=${f.key} f=${f} band=${bands.get(f.key)} />`)}</ul>
    <${MeasureNow} onDone=${onMeasured} />
    ${r.aggregation ? html`<p class="muted">How the score is made: ${r.aggregation}.</p>` : null}
  </div>`;
}

// The elevated (administrator) diagnostics: what they would read, read-only,
// and the start button's answer as it comes (switched off in this build).
function ElevatedCard() {
  const read = useRead('/api/diagnostics/elevated/requirements');
  const act = useAction(() => postJson('/api/diagnostics/elevated/start', {}));
  const r = read.data;
  const answer = act.result;
  return html`<div class="card card-span" data-testid="checkup-elevated">
    <div class="card-head"><div class="card-title">Advanced (administrator) diagnostics</div>
      ${r && r.enabled === false ? html`<${Chip} tone="quiet" testid="elevated-off">Switched off</${Chip}>` : null}</div>
    <${Refusal} error=${read.error} testid="elevated-refusal" />
    ${r
      ? html`<p class="muted">${r.explanation}</p>
          <ul class="plain" data-testid="elevated-checks">
            ${(Array.isArray(r.checks) ? r.checks : []).map((c) => html`<li data-id=${c.check_id}><strong>${String(c.check_id).replace(/_/g, ' ')}</strong>: ${c.reason}</li>`)}
          </ul>
          <p class="muted">${r.read_only ? 'These checks only read.' : ''}</p>`
      : read.status === 'loading' ? html`<${Spinner} text="Reading what the advanced checks need…" />` : null}
    <div class="choice">
      <button type="button" class="btn" disabled=${act.busy} data-testid="elevated-start" onClick=${() => act.start()}>
        ${act.busy ? 'Starting…' : 'Run the advanced checks'}</button>
    </div>
    ${answer && typeof answer.message === 'string' ? html`<p class=${answer.ok ? 'note note-ok' : 'note note-warn'} data-testid="elevated-answer">${answer.message}</p>` : null}
    <${Refusal} error=${act.error} testid="elevated-start-refusal" />
  </div>`;
}

export function CheckupPage() {
  const health = useRead('/api/system/health');
  const readiness = useRead('/api/readiness');
  const [measured, setMeasured] = useState(null);
  // A measurement answers with the new report: shown at once, and the health
  // ring read again since it shares the factors.
  const shown = measured && measured.report ? { ...readiness, status: 'ok', data: measured.report } : readiness;
  return html`<section class="page" data-testid="page-checkup">
    <header class="page-head"><h1>Checkup</h1></header>
    <p class="muted page-note">Tavrin reads and measures here; the only change it makes is a fix you confirm, and that fix can be undone.</p>
    <div class="cards cards-two">
      <${HealthCard} read=${health} />
      <${ReadinessCard} read=${shown} onMeasured=${(a) => { setMeasured(a); health.reload(); }} />
      <${PlaySession} p=${shown.data && shown.data.play_session} />
      <${Recommendations} />
      <${ElevatedCard} />
      <${ReportsCard} />
    </div>
  </section>`;
}
