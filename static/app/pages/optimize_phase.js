// The learning phase: a tuning pass of 30 to 300 seconds that tries each
// learning tweak on its own measurement, keeps it only when it clears that
// measurement's threshold and saves the result as the learned profile.
// Start sends the chosen budget; the pass is followed through its status
// route while it runs (phase, step of total, elapsed against the budget),
// with Pause, Resume and Cancel; then the kept, reverted and deferred tweaks.
import { useCallback, useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { Refusal } from '../components.js';
import { Bar, Chip, Fact, isNum, ReadView, useAction } from './parts.js';
import { duration } from './measure.js';
import { RestorePoint, signedText, tweakLabel, useJob } from './optimize_parts.js';

const STATUS = '/api/learn/status';
const MIN_BUDGET = 30;
const MAX_BUDGET = 300;

const PHASE_TEXT = {
  idle: 'Not running',
  restore_point: 'Creating a restore point',
  baseline: 'Measuring the baseline and its noise',
  learning: 'Trying tweaks one at a time',
  paused: 'Paused',
  cancelling: 'Cancelling: putting back what it applied',
  cancelled: 'Cancelled',
  validate: 'Checking the kept tweaks together',
  profile: 'Saving the learned profile',
  done: 'Finished',
  error: 'Ended with an error',
};
const phaseText = (p) => PHASE_TEXT[p] || String(p || '').replace(/_/g, ' ');
const MEASUREMENT_TEXT = { responsiveness: 'responsiveness', cpu: 'processor throughput', mem_bw: 'memory bandwidth', net: 'network latency' };

function Rows({ title, items, tone, testid }) {
  if (!items.length) return null;
  return html`<div class="smart-group" data-testid=${testid}>
    <div class="subhead"><${Chip} tone=${tone}>${title}<//> <span class="muted-inline">${items.length}</span></div>
    <ul class="plain-rows">${items.map((it) => {
      const row = typeof it === 'string' ? { tweak: it } : it || {};
      const detail = isNum(row.delta_pct)
        ? `${signedText(row.delta_pct, 2, '%')}${row.metric ? ` on ${MEASUREMENT_TEXT[row.metric] || row.metric}` : ''}`
        : row.locked ? 're-applied from earlier learning without measuring' : row.reason || row.message || null;
      return html`<li data-testid=${`${testid}-row`} data-tweak=${row.tweak}><strong>${tweakLabel(row.tweak)}</strong>${detail ? html` <span class="muted-inline">— ${detail}</span>` : null}</li>`;
    })}</ul>
  </div>`;
}

function Running({ s, control }) {
  const total = isNum(s.total) ? s.total : 0;
  const step = isNum(s.step) ? s.step : 0;
  const budget = isNum(s.budget_s) ? s.budget_s : null;
  const elapsed = isNum(s.elapsed_s) ? s.elapsed_s : null;
  const paused = s.paused === true;
  const stopping = s.cancel === true;
  return html`<div class="progress" data-testid="phase-progress" data-phase=${s.phase} data-paused=${String(paused)}>
    <div class="progress-head">
      <div>
        <strong data-testid="phase-stage">${paused ? null : html`<span class="spinner" aria-hidden="true"></span> `}${phaseText(paused && s.phase !== 'cancelling' ? 'paused' : s.phase)}${s.current && !paused ? `: ${tweakLabel(s.current)}` : ''}</strong>
        <div class="muted-inline" data-testid="phase-count">${total > 0 ? `Step ${step} of ${total}` : 'Preparing'}${elapsed !== null ? ` · ${duration(elapsed)}${budget !== null ? ` of a ${duration(budget)} budget` : ''}` : ''}</div>
      </div>
      <div class="phase-controls">
        ${paused
          ? html`<button type="button" class="btn" data-testid="phase-resume" disabled=${control.busy || stopping} onClick=${() => control.start('resume')}>Resume</button>`
          : html`<button type="button" class="btn" data-testid="phase-pause" disabled=${control.busy || stopping} onClick=${() => control.start('pause')}>Pause</button>`}
        <button type="button" class="btn btn-danger" data-testid="phase-cancel" disabled=${control.busy || stopping} onClick=${() => control.start('cancel')}>${stopping ? 'Cancelling…' : 'Cancel'}</button>
      </div>
    </div>
    ${budget !== null && elapsed !== null
      ? html`<${Bar} pct=${Math.min(100, (100 * elapsed) / budget)} label="Time used of the budget" testid="phase-budget-bar" />`
      : html`<div class="bar bar-indeterminate" role="progressbar" aria-label="Under way" aria-busy="true"><div class="bar-fill bar-accent"></div></div>`}
    ${total > 0 ? html`<${Bar} pct=${(100 * step) / total} tone="warn" label="Tweaks tried" testid="phase-step-bar" />` : null}
    <p class="muted">The first bar is the time used of the budget, the second the tweaks tried. A tweak still under way when the budget ends is finished and put back if it does not help.</p>
  </div>`;
}

export function LearningPhaseCard() {
  const job = useJob(STATUS);
  const [budget, setBudget] = useState(120);
  const valid = Number.isInteger(budget) && budget >= MIN_BUDGET && budget <= MAX_BUDGET;
  const start = useAction(useCallback((b) => postJson('/api/learn/start', { budget_s: b }), []));
  const control = useAction(useCallback(async (action) => {
    const answer = await postJson('/api/learn/control', { action });
    job.read.reload();
    return answer;
  }, [job.read.reload]));
  const begin = async () => {
    if (!valid) return;
    await start.start(budget);
    job.read.reload();
  };
  return html`<div class="card card-span" data-testid="phase-card" data-running=${String(job.running)}>
    <div class="card-head">
      <div class="card-title">Learning phase</div>
      ${job.data && job.data.phase && job.data.phase !== 'idle' ? html`<${Chip} tone=${job.running ? 'accent' : job.data.phase === 'done' ? 'ok' : job.data.phase === 'error' ? 'bad' : 'muted'} testid="phase-state">${phaseText(job.data.phase)}<//>` : null}
    </div>
    <p class="muted">A short tuning pass on an idle PC: each tweak is measured on what it should improve, kept only when the gain clears that measurement's noise, and put back at once otherwise. The result is saved as the learned profile below.</p>
    <${ReadView} read=${job.read} loading="Reading the learning phase…" testid="phase-status">
      ${(s) => html`<div>
        ${s.running
          ? html`<${Running} s=${s} control=${control} />`
          : html`<div class="phase-start">
              <label class="field">
                <span class="dialog-label">Time budget (seconds)</span>
                <input class="input input-short" type="number" min=${MIN_BUDGET} max=${MAX_BUDGET} step="1" value=${budget}
                  aria-invalid=${String(!valid)} data-testid="phase-budget" onInput=${(e) => setBudget(Number(e.target.value))} />
              </label>
              <button type="button" class="btn btn-primary" data-testid="phase-start" disabled=${start.busy || !valid} onClick=${begin}>${start.busy ? 'Starting…' : 'Start the learning phase'}</button>
              ${valid ? null : html`<span class="field-error" data-testid="phase-budget-error">A whole number of seconds from ${MIN_BUDGET} to ${MAX_BUDGET}.</span>`}
            </div>`}
        ${s.running && start.result && start.result.message ? html`<div class="note note-ok" data-testid="phase-start-answer">${start.result.message}</div>` : null}
        <${Refusal} error=${start.error} testid="phase-start-refusal" />
        <${Refusal} error=${control.error} testid="phase-control-refusal" />
        ${!s.running && s.message ? html`<p class="headline" data-testid="phase-message">${s.message}</p>` : null}
        ${!s.running ? html`<${RestorePoint} point=${s.restore_point} testid="phase-restore-point" />` : null}
        ${s.phase && s.phase !== 'idle'
          ? html`<div class="facts">
              <${Fact} label="Responsiveness before" value=${s.baseline && isNum(s.baseline.responsiveness) ? `${s.baseline.responsiveness.toFixed(1)} points` : null} reason="Not measured yet." />
              <${Fact} label="Responsiveness after" value=${s.final && isNum(s.final.responsiveness) ? `${s.final.responsiveness.toFixed(1)} points` : null} reason=${s.running ? 'Measured at the end of the pass.' : 'Not measured: the pass did not reach its end.'} />
              <${Fact} label="Confidence" value=${s.confidence && s.confidence.level ? String(s.confidence.level) : null} reason=${s.confidence && s.confidence.reason ? s.confidence.reason : 'Known at the end of the pass.'} />
            </div>
            <div class="smart-groups">
              <${Rows} title="Kept" items=${Array.isArray(s.kept) ? s.kept : []} tone="ok" testid="phase-kept" />
              <${Rows} title="Reverted" items=${Array.isArray(s.reverted) ? s.reverted : []} tone="muted" testid="phase-reverted" />
              <${Rows} title="Deferred" items=${Array.isArray(s.deferred_results) && s.deferred_results.length ? s.deferred_results : Array.isArray(s.deferred) ? s.deferred : []} tone="warn" testid="phase-deferred" />
            </div>`
          : html`<p class="muted" data-testid="phase-none">The learning phase has not run since Tavrin started.</p>`}
      </div>`}
    <//>
  </div>`;
}
