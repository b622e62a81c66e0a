// The checkup's recommendations: what the checkup found, in order, each with
// its severity, confidence, expected impact and evidence grade, the claim it
// rests on (metric, band, source and date, and what was measured here or why
// nothing was), and the instructions for the player. Repairs are the
// player's to make; the one exception is the power-plan fix, which runs only
// after a confirmation and can be undone. A repair the player made can be
// recorded and later verified.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { Chip, isNum, Spinner, useAction, useRead } from './parts.js';

const SEVERITY = { critical: 'bad', serious: 'bad', warning: 'warn', info: 'info' };
const LEVEL = { high: 'ok', medium: 'info', moderate: 'info', low: 'quiet', unknown: 'quiet' };
const words = (t) => String(t ?? '').replace(/_/g, ' ');

function Claim({ claim }) {
  if (!claim || typeof claim !== 'object') return null;
  const m = claim.measured;
  return html`<div class="claim" data-testid="rec-claim">
    <p><strong>Evidence:</strong> ${claim.metric}${claim.band ? ` — ${claim.band}` : ''}</p>
    <p class="muted">Source: ${claim.source}${claim.source_date ? ` (${claim.source_date})` : ''} · grade ${claim.tier}${claim.actionable ? '' : ' (informational)'}</p>
    ${m && typeof m === 'object'
      ? html`<p data-testid="rec-measured">Measured here: ${m.label || `${m.value} ${m.unit || ''}`}</p>`
      : html`<p class="muted" data-testid="rec-not-measured">Not measured here: ${claim.measured_reason}</p>`}
  </div>`;
}

function Instructions({ i }) {
  if (!i || typeof i !== 'object') return null;
  const steps = Array.isArray(i.repair_steps) ? i.repair_steps : [];
  return html`<div class="instructions" data-testid="rec-instructions">
    ${steps.length ? html`<p class="subhead">What you can do</p><ol class="plain">${steps.map((s) => html`<li>${String(s).replace(/^\d+\.\s*/, '')}</li>`)}</ol>` : null}
    ${i.admin_required ? html`<p class="muted">Needs administrator rights.</p>` : null}
    ${i.disruption_warning ? html`<p class="note note-warn">${i.disruption_warning}</p>` : null}
    ${i.recovery_instructions ? html`<p class="muted">To go back: ${i.recovery_instructions}</p>` : null}
    ${i.verification_step ? html`<p class="muted">To check it worked: ${i.verification_step}</p>` : null}
  </div>`;
}

// The one fix Tavrin carries out itself, behind a confirmation that repeats
// what it changes; right after it, its undo behind another.
function Fix({ rec }) {
  const fix = rec.fix;
  const [asking, setAsking] = useState(null);
  const apply = useAction(() => postJson(`/api/remediation/fix/${encodeURIComponent(rec.finding_id)}`, { fix_id: fix.id, confirmed: true }));
  const undo = useAction((operation) => postJson(`/api/remediation/fix/${encodeURIComponent(rec.finding_id)}/undo`, { operation, confirmed: true }));
  const a = apply.result;
  const u = undo.result;
  const changes = Array.isArray(fix.changes) ? fix.changes : [];
  const list = html`<ul class="plain" data-testid="fix-changes">${changes.map((c) => html`<li>${c.setting}: ${c.now} → ${c.after}</li>`)}</ul>`;
  return html`<div class="fix" data-testid="rec-fix">
    <p class="subhead">Tavrin can make this change for you</p>
    ${list}
    ${fix.note ? html`<p class="muted" data-testid="fix-note">${fix.note}</p>` : null}
    ${!a || a.ok !== true
      ? html`<div class="choice"><button type="button" class="btn btn-primary" disabled=${apply.busy} data-testid="fix-apply"
          onClick=${() => setAsking('apply')}>${apply.busy ? 'Applying…' : 'Apply…'}</button></div>`
      : null}
    ${a ? html`<p class=${a.ok ? 'note note-ok' : 'note note-warn'} data-testid="fix-answer">${a.message}</p>` : null}
    ${a && a.ok === false ? html`<p class="muted">Run Checkup again to get a fresh proposal.</p>` : null}
    <${Refusal} error=${apply.error} testid="fix-refusal" />
    ${a && a.ok === true && a.operation && !(u && u.ok)
      ? html`<div class="choice"><button type="button" class="btn" disabled=${undo.busy} data-testid="fix-undo"
          onClick=${() => setAsking('undo')}>${undo.busy ? 'Undoing…' : 'Undo…'}</button></div>`
      : null}
    ${u ? html`<p class=${u.ok ? 'note note-ok' : 'note note-warn'} data-testid="fix-undo-answer" data-state=${u.state || ''}>
        ${u.state === 'undone' ? 'Undone: the power plan is back to what it was.' : u.message || words(u.state)}</p>` : null}
    <${Refusal} error=${undo.error} testid="fix-undo-refusal" />
    ${asking === 'apply'
      ? html`<${ConfirmDialog} title="Make this change?" confirmLabel="Apply" testid="fix-confirm"
          onCancel=${() => setAsking(null)} onConfirm=${() => { setAsking(null); apply.start(); }}>
          ${list}${fix.note ? html`<p class="muted">${fix.note}</p>` : null}
        </${ConfirmDialog}>`
      : null}
    ${asking === 'undo'
      ? html`<${ConfirmDialog} title="Undo this change?" confirmLabel="Undo" testid="fix-undo-confirm"
          onCancel=${() => setAsking(null)} onConfirm=${() => { setAsking(null); undo.start(a.operation); }}>
          <p>Tavrin puts the power plan back to what it was before the fix.</p>
        </${ConfirmDialog}>`
      : null}
  </div>`;
}

// "I applied this fix": a record of the player's own repair, to verify later.
function RecordRepair({ rec, onRecorded }) {
  const [asking, setAsking] = useState(false);
  const [note, setNote] = useState('');
  const act = useAction(() => postJson('/api/remediation/repair', { finding: rec.finding, applied: true, before_session_id: null, note: note || null }));
  const done = rec.repair_recorded === true || (act.result && act.result.ok === true);
  if (done) return html`<p class="muted" data-testid="rec-recorded">Recorded as repaired: verify it below once you have played.</p>`;
  return html`<div class="choice">
    <button type="button" class="btn" disabled=${act.busy} data-testid="rec-record" onClick=${() => setAsking(true)}>I applied this fix…</button>
    <${Refusal} error=${act.error} testid="rec-record-refusal" />
    ${asking
      ? html`<${ConfirmDialog} title="Record this repair?" confirmLabel="Record" testid="rec-record-confirm"
          onCancel=${() => setAsking(false)} onConfirm=${async () => { setAsking(false); await act.start(); onRecorded(); }}>
          <p>Tavrin notes that you made this repair, so that it can check later whether the problem is gone.</p>
          <label class="field">Note (optional)<input class="input" value=${note} maxlength="500" onInput=${(e) => setNote(e.currentTarget.value)} /></label>
        </${ConfirmDialog}>`
      : null}
  </div>`;
}

function Recommendation({ rec, onRecorded }) {
  const f = rec.finding || {};
  return html`<article class="card rec" data-testid="recommendation" data-id=${rec.finding_id}>
    <div class="finding-head">
      <${Chip} tone=${SEVERITY[rec.severity_band] || 'neutral'} testid="rec-severity">${words(rec.severity_band)}</${Chip}>
      <${Chip} tone=${LEVEL[rec.confidence_band] || 'neutral'} testid="rec-confidence">confidence ${words(rec.confidence_band)}</${Chip}>
      <${Chip} tone=${LEVEL[rec.expected_impact_band] || 'neutral'} testid="rec-impact">impact ${words(rec.expected_impact_band)}</${Chip}>
      <${Chip} tone="neutral" testid="rec-grade">evidence ${rec.evidence_grade}</${Chip}>
    </div>
    <p class="finding-title" data-testid="rec-problem">${f.problem}</p>
    ${f.probable_cause ? html`<p class="muted">Likely cause: ${f.probable_cause}</p>` : null}
    <${Claim} claim=${rec.claim} />
    <${Instructions} i=${rec.instructions} />
    ${Array.isArray(rec.links) && rec.links.length
      ? html`<ul class="plain" data-testid="rec-links">${rec.links.map((l) => html`<li><a href=${l.url} target="_blank" rel="noopener noreferrer">${l.label}</a></li>`)}</ul>`
      : null}
    ${rec.fix ? html`<${Fix} rec=${rec} />` : html`<${RecordRepair} rec=${rec} onRecorded=${onRecorded} />`}
  </article>`;
}

const VERDICT = {
  resolved: ['Resolved: the problem is gone.', 'ok'],
  unresolved: ['Not resolved: the checkup still finds the problem.', 'warn'],
  mixed: ['Mixed: some measurements got better and some worse.', 'warn'],
  regressed: ['Worse: the measurements went down after the repair.', 'bad'],
  non_like_for_like: ['Not a like-for-like comparison: the PC changed in between.', 'warn'],
  check_unavailable: ['The check could not run, so the repair is not verified.', 'warn'],
};

// Each measured delta against the ±2 % band inside which a change is noise.
function Deltas({ deltas }) {
  const rows = deltas && typeof deltas === 'object' ? Object.entries(deltas) : [];
  if (!rows.length) return null;
  return html`<div class="delta-bands" data-testid="verify-deltas">
    ${rows.map(([name, d]) => {
      const pct = isNum(d.before) && d.before !== 0 && isNum(d.delta) ? (100 * d.delta) / Math.abs(d.before) : null;
      const span = Math.max(Math.abs(pct ?? 0) * 1.4, 4);
      const at = (v) => 50 + (50 * Math.max(-span, Math.min(span, v))) / span;
      const tone = d.outcome === 'improved' ? 'better' : d.outcome === 'regressed' ? 'worse' : 'plain';
      return html`<div class="delta-band" data-testid="verify-delta" data-metric=${name} data-outcome=${d.outcome}>
        <div class="delta-band-label">${words(name)}</div>
        <div class="delta-band-track" role="img" aria-label=${`${words(name)}: ${d.before} before, ${d.after} after`}>
          <div class="delta-band-noise" style=${{ left: `${at(-2)}%`, width: `${at(2) - at(-2)}%` }}></div>
          <div class="delta-band-zero"></div>
          ${isNum(pct) ? html`<div class=${`delta-band-mark delta-band-${tone}`} style=${{ left: `${at(pct)}%` }}></div>` : null}
        </div>
        <div class=${`delta-band-value delta delta-${tone}`}>${d.before} → ${d.after}${isNum(pct) ? ` (${pct >= 0 ? '+' : ''}${pct.toFixed(1)} %)` : ''}</div>
        <div class="muted-inline">noise ± 2 % · ${words(d.direction)}</div>
      </div>`;
    })}
  </div>`;
}

const ELEVATED_OFF = 'admin_diagnostics_disabled';

function Pending({ p, onVerified }) {
  const act = useAction(() => postJson('/api/remediation/verify', { record_id: p.record_id }));
  const [history, setHistory] = useState(null);
  const v = act.result && act.result.verification;
  const off = act.result && act.result.reason === ELEVATED_OFF;
  const [verdict, tone] = (v && VERDICT[v.result]) || [];
  return html`<li class="finding" data-testid="pending-repair" data-id=${p.record_id}>
    <div class="finding-head"><span class="finding-title">${words(p.finding_id)}</span>
      ${p.finding_currently_present === true ? html`<${Chip} tone="warn">still found</${Chip}>`
        : p.finding_currently_present === false ? html`<${Chip} tone="ok">no longer found</${Chip}>`
          : html`<${Chip} tone="quiet">check not run</${Chip}>`}</div>
    <div class="choice">
      <button type="button" class="btn" disabled=${act.busy} data-testid="pending-verify" onClick=${async () => { await act.start(); onVerified(); }}>
        ${act.busy ? 'Verifying…' : 'Verify'}</button>
      <button type="button" class="btn btn-small" data-testid="pending-history"
        onClick=${() => getJson(`/api/remediation/history?finding_id=${encodeURIComponent(p.finding_id)}`).then(setHistory, () => setHistory(null))}>History</button>
    </div>
    ${act.busy ? html`<${Spinner} text="Verifying: a performance check runs a benchmark first (about 20 s)…" testid="pending-verify-busy" />` : null}
    <${Refusal} error=${act.error} testid="pending-verify-refusal" />
    ${off ? html`<p class="note note-warn" data-testid="pending-verify-off">${act.result.message}</p>` : null}
    ${v
      ? html`<div data-testid="pending-verification" data-result=${v.result}>
          <p class=${`note note-${tone === 'ok' ? 'ok' : tone === 'bad' ? 'bad' : 'warn'}`}>${verdict || words(v.result)}</p>
          ${v.warning ? html`<p class="muted">${v.warning}</p>` : null}
          <${Deltas} deltas=${v.deltas} />
          ${v.note ? html`<p class="muted">${v.note}</p>` : null}
        </div>`
      : null}
    ${history && Array.isArray(history.records)
      ? html`<ul class="plain" data-testid="pending-history-list">${history.records.map((r) => html`<li>${words(r.kind)}${r.result ? `: ${words(r.result)}` : ''}${isNum(r.created_at) ? ` (${new Date(r.created_at * 1000).toLocaleString()})` : ''}</li>`)}</ul>`
      : null}
  </li>`;
}

export function Recommendations() {
  const read = useRead('/api/remediation/recommendations');
  const r = read.data;
  if (read.status === 'error') return html`<div class="card card-span"><${Refusal} error=${read.error} testid="recs-refusal" /></div>`;
  if (!r) return html`<div class="card card-span"><${Spinner} text="Running the checkup…" testid="recs-loading" /></div>`;
  const recs = Array.isArray(r.recommendations) ? r.recommendations : [];
  const unavailable = Array.isArray(r.unavailable_checks) ? r.unavailable_checks : [];
  const pending = Array.isArray(r.pending_repairs) ? r.pending_repairs : [];
  return html`<div class="card card-span" data-testid="checkup-recommendations" data-count=${String(recs.length)}>
    <div class="card-head"><div class="card-title">Recommendations</div>
      <button type="button" class="btn btn-small" data-testid="recs-rerun" disabled=${read.status === 'loading'} onClick=${read.reload}>Run Checkup again</button></div>
    <p class="muted" data-testid="recs-instructions-only">These are instructions for you: Tavrin changes nothing here by itself, except the one fix you confirm.</p>
    ${r.ok === false ? html`<p class="note note-bad" data-testid="recs-failed">${r.reason}</p>` : null}
    ${r.store_problem ? html`<p class="note note-warn" data-testid="recs-store">Repair records: ${words(r.store_problem)}</p>` : null}
    ${recs.length ? recs.map((rec) => html`<${Recommendation} key=${rec.finding_id} rec=${rec} onRecorded=${read.reload} />`)
      : html`<p data-testid="recs-none">The checkup found nothing to recommend${unavailable.length ? ' among the checks it could run' : ''}.</p>`}
    ${unavailable.length
      ? html`<div data-testid="recs-unavailable"><p class="subhead">Checks that could not measure</p>
          <ul class="plain">${unavailable.map((u) => html`<li data-testid="recs-unavailable-row" data-id=${u.check_id}><strong>${words(u.check_id)}</strong>: ${u.reason}${Array.isArray(u.not_measured) && u.not_measured.length ? ` (not measured: ${u.not_measured.join(', ')})` : ''}</li>`)}</ul></div>`
      : null}
    ${pending.length
      ? html`<div data-testid="recs-pending"><p class="subhead">Repairs waiting to be verified</p>
          <ul class="plain-list findings">${pending.map((p) => html`<${Pending} key=${p.record_id} p=${p} onVerified=${read.reload} />`)}</ul></div>`
      : null}
  </div>`;
}
