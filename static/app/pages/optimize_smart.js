// Smart Optimize: what it may change is shown first (the preview dialog,
// read before anything is sent); a confirmed start is one POST, then the run
// is followed through its status route while it runs, with Stop; the result
// lists every group by what became of it, each measured change drawn against
// the keep threshold, the combined check, the restore point, a pending
// restart in plain words, the groups only an in-game run can measure, and
// the undo of what it kept: a dry run lists the rows before a confirmation.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { IntervalAxis, IntervalTrack, intervalDomain } from '../plots.js';
import { AuditHint } from './audit_hint.js';
import { Chip, Fact, isNum, ReadView, useAction } from './parts.js';
import { when } from './measure.js';
import { StateChip } from './restore.js';
import { JobProgress, METRIC_WORDS, metricUnit, RestorePoint, RunState, signedText, tweakLabel, useJob } from './optimize_parts.js';

const STATUS = '/api/optimize/smart/status';
const PREVIEW = '/api/optimize/smart/preview';

// The run's stage as the record names it.
function stageText(current) {
  if (typeof current !== 'string' || !current) return null;
  const fixed = { 'creating restore point': 'Creating a restore point', 'measuring noise floor': "Measuring this PC's noise", 'combination check': 'Checking the kept groups together' };
  return fixed[current] || `Measuring: ${current}`;
}

// ---- The preview dialog ---------------------------------------------------------------

function PreviewDialog({ onStart, onClose, starting }) {
  const [read, setRead] = useState({ status: 'loading', data: null, error: null });
  // Read once as the dialog opens; nothing is sent until Start is pressed.
  useEffect(() => {
    let gone = false;
    getJson(PREVIEW).then(
      (data) => !gone && setRead({ status: 'ok', data, error: null }),
      (error) => !gone && setRead({ status: 'error', data: null, error }),
    );
    return () => {
      gone = true;
    };
  }, []);
  const d = read.data;
  return html`<${ConfirmDialog} title=${d && d.title ? d.title : 'Optimize this PC?'} confirmLabel="Start Smart Optimize"
      busy=${starting} confirmDisabled=${!d || d.ok === false} onConfirm=${onStart} onCancel=${onClose} testid="smart-preview">
    <${ReadView} read=${read} loading="Reading what Smart Optimize may change…" testid="smart-preview">
      ${(p) => html`<div data-testid="smart-preview-body">
        <ul class="opt-groups" data-testid="smart-preview-groups">
          ${(p.groups || []).map((g) => html`<li class="opt-group" data-testid="smart-preview-group" data-id=${g.id}>
            <strong>${g.label}</strong>
            ${g.left_out ? html`<p class="muted" data-testid="smart-preview-left-out">Left out: ${g.left_out}</p>` : null}
            <ul class="plain-list">${(g.changes || []).map((c) => html`<li data-testid="smart-preview-change">${c}</li>`)}</ul>
          </li>`)}
        </ul>
        ${p.estimate && p.estimate.text ? html`<p data-testid="smart-preview-estimate">${p.estimate.text}</p>` : null}
        <ol class="opt-notes" data-testid="smart-preview-notes">${(p.notes || []).map((n) => html`<li data-testid="smart-preview-note">${n}</li>`)}</ol>
      </div>`}
    <//>
  <//>`;
}

// ---- The result ------------------------------------------------------------------------

const rows = (v) => (Array.isArray(v) ? v : []);

// Every measured group with its change against the keep threshold.
function DeltaRows({ s, unit }) {
  const measured = rows(s.results).filter((r) => isNum(r.delta));
  if (!measured.length) return null;
  const band = isNum(s.threshold) ? s.threshold : null;
  const domain = intervalDomain(measured.map((r) => ({ value: r.delta })), band || 0);
  return html`<table class="table table-compact smart-deltas" data-testid="smart-deltas">
    <thead><tr><th>Group</th><th>Outcome</th><th>Change</th><th class="interval-head">Change against the keep threshold<${IntervalAxis} domain=${domain} band=${band} unit=${unit} /></th></tr></thead>
    <tbody>${measured.map((r) => html`<tr data-testid="smart-delta" data-tweak=${r.tweak} data-verdict=${r.verdict}>
      <th scope="row">${tweakLabel(r.tweak)}</th>
      <td><${Chip} tone=${r.verdict === 'kept' ? 'ok' : 'muted'}>${r.verdict}<//></td>
      <td class=${`delta ${r.verdict === 'kept' ? 'delta-better' : 'delta-plain'}`}>${signedText(r.delta, 1, unit)}${isNum(r.before_score) ? html`<span class="muted-inline"> from ${r.before_score.toFixed(1)}</span>` : null}</td>
      <td><${IntervalTrack} value=${r.delta} band=${band} domain=${domain} unit=${unit} digits=${1} bandLabel="keep threshold"
        tone=${r.verdict === 'kept' ? 'better' : 'plain'} label=${tweakLabel(r.tweak)} testid="smart-delta-interval" /></td>
    </tr>`)}</tbody>
  </table>`;
}

// One list of groups with what the record says of each.
function GroupList({ title, items, testid, tone, detail }) {
  if (!items.length) return null;
  return html`<div class="smart-group" data-testid=${testid}>
    <div class="subhead"><${Chip} tone=${tone}>${title}<//> <span class="muted-inline">${items.length}</span></div>
    <ul class="plain-rows">${items.map((it) => html`<li data-testid=${`${testid}-row`} data-tweak=${it.tweak}>
      <strong>${tweakLabel(it.tweak)}</strong>${detail(it) ? html` <span class="muted-inline">— ${detail(it)}</span>` : null}
    </li>`)}</ul>
  </div>`;
}

function Result({ s, onUndone }) {
  const unit = metricUnit(s.metric);
  const measuredText = (it) => (isNum(it.delta) ? `${signedText(it.delta, 1, unit)} (keep threshold ${s.threshold} ${unit})` : it.reason || null);
  // A group the run did not judge: its row in the not-judged list, or its
  // result row whose verdict says so (applied without a measured verdict).
  const notJudged = [
    ...rows(s.not_judged),
    ...rows(s.results).filter((r) => r.verdict === 'not_judged' && !rows(s.not_judged).some((n) => n.tweak === r.tweak)),
  ];
  const errors = rows(s.results).filter((r) => r.verdict === 'error');
  const c = s.combination && typeof s.combination === 'object' ? s.combination : null;
  const point = s.restore_point && typeof s.restore_point === 'object' ? s.restore_point : null;
  const inGame = rows(s.measured_only_in_game);
  const changes = rows(s.changes);
  return html`<div class="smart-result" data-testid="smart-result" data-complete=${String(s.complete === true)}>
    ${s.message ? html`<p class="headline" data-testid="smart-message">${s.message}</p>` : null}
    ${s.error && s.error !== s.message ? html`<div class="note note-bad" data-testid="smart-error">${s.error}</div>` : null}
    <div class="facts">
      <${Fact} label="Measured by" value=${METRIC_WORDS[s.metric] || null} reason="The run ended before it chose a measurement." />
      <${Fact} label="Keep threshold" value=${isNum(s.threshold) ? `${s.threshold} ${unit}` : null} />
      <${Fact} label="Starting level" value=${isNum(s.baseline) ? `${s.baseline} ${unit}` : null} reason="Not measured: the run ended before it." testid="smart-baseline" />
      <${Fact} label="Final level" value=${isNum(s.final) ? `${s.final} ${unit}` : null} reason="Not measured: the run did not reach its end." testid="smart-final" />
      <${Fact} label="Ran" value=${when(s.started)} reason="Not started yet on this PC." testid="smart-ran" />
    </div>
    <${RestorePoint} point=${point} testid="smart-restore-point" />
    ${s.restart_required
      ? html`<div class="note note-warn" role="status" data-testid="smart-restart">Windows needs a restart for some saved settings to take effect. Until it restarts (or those settings are undone), Tavrin will not start another Optimize run.</div>`
      : null}
    ${s.recovery_pending
      ? html`<div class="note note-bad" role="alert" data-testid="smart-recovery">A change could not be put back. Tavrin stopped changing anything; its record of every change is kept, and Restore everything puts them back.</div>`
      : null}
    <${DeltaRows} s=${s} unit=${unit} />
    <div class="smart-groups">
      <${GroupList} title="Kept" items=${rows(s.kept)} testid="smart-kept" tone="ok" detail=${measuredText} />
      <${GroupList} title="Reverted" items=${rows(s.reverted)} testid="smart-reverted" tone="muted" detail=${measuredText} />
      <${GroupList} title="Re-applied from earlier learning" items=${rows(s.locked)} testid="smart-locked" tone="info"
        detail=${(it) => `${isNum(it.avg_gain) ? `average gain ${signedText(it.avg_gain, 2, '%')}` : 'no average gain recorded'}${it.outcome === 'already_applied' ? ' · already applied' : ''}`} />
      <${GroupList} title="Skipped" items=${rows(s.skipped)} testid="smart-skipped" tone="muted" detail=${(it) => (it.verdict ? `earlier verdict: ${String(it.verdict).replace(/_/g, ' ')}` : null)} />
      <${GroupList} title="Measured again" items=${rows(s.retested)} testid="smart-retested" tone="accent" detail=${(it) => it.reason} />
      <${GroupList} title="Not judged" items=${notJudged} testid="smart-not-judged" tone="warn" detail=${(it) => (it.reason && it.why ? `${it.reason} ${it.why}` : it.reason || it.message)} />
      <${GroupList} title="Failed" items=${errors} testid="smart-errors" tone="bad" detail=${(it) => it.error} />
    </div>
    ${c
      ? html`<div class=${c.ok ? 'note note-ok' : 'note note-warn'} data-testid="smart-combination" data-ok=${String(c.ok === true)}>
          <strong>Combined check:</strong> the kept groups together ${c.ok ? 'held' : 'did not hold'} a gain of ${signedText(c.gain, 1, unit)} against the ${c.threshold} ${unit} threshold.${c.restored ? ' Every kept group was put back.' : ''}
        </div>`
      : null}
    ${inGame.length
      ? html`<p class="muted" data-testid="smart-in-game">Measured only in-game: ${inGame.map(tweakLabel).join(', ')}. The idle check cannot see these groups; a run while a supported game plays with frame capture allowed measures them.</p>`
      : null}
    ${rows(s.warnings).length ? html`<ul class="warn-list" data-testid="smart-warnings">${s.warnings.map((w) => html`<li>${w}</li>`)}</ul>` : null}
    ${changes.length
      ? html`<div data-testid="smart-changes">
          <div class="subhead">What it left changed</div>
          <ul class="plain-rows">${changes.map((ch) => html`<li><strong>${ch.group}</strong>: ${rows(ch.settings).map((st) => st.label || st.key).join(', ') || 'no setting recorded'}</li>`)}</ul>
          <${Undo} s=${s} onDone=${onUndone} />
        </div>`
      : null}
  </div>`;
}

// ---- The undo -------------------------------------------------------------------------

const UNDO = '/api/optimize/smart/undo';

// An undo's rows as the restore engine reports them: what goes back, what
// changed since (with what it is now) and what cannot.
function UndoRows({ answer, testid }) {
  const items = rows(answer && answer.items);
  if (!items.length) return null;
  return html`<ul class="plain-list restore-rows" data-testid=${testid}>
    ${items.map((r) => html`<li class="restore-row" data-testid="smart-undo-row" data-state=${r.state}>
      <div class="restore-row-head"><span class="restore-label">${r.label}</span><${StateChip} state=${r.state} /></div>
      ${r.detail ? html`<div class="muted">${r.detail}</div>` : null}
      ${r.now !== null && r.now !== undefined ? html`<div class="muted-inline" data-testid="smart-undo-now">Now: ${r.now}</div>` : null}
    </li>`)}
  </ul>`;
}

// "Undo these changes…": first a dry run whose rows the confirmation lists,
// then the undo itself. A run with nothing kept, or one still running, is
// answered as the server words it; the last undo is kept with the run.
function Undo({ s, onDone }) {
  const [preview, setPreview] = useState(null);
  const dry = useAction(useCallback(() => postJson(UNDO, { dry_run: true }), []));
  const real = useAction(useCallback(() => postJson(UNDO, {}), []));
  const ask = async () => {
    real.clear();
    setPreview(null);
    await dry.start();
  };
  // The dry run's answer opens the confirmation unless there is nothing to
  // undo or the undo waits for a running job; those are shown as they come.
  const held = (r) => r && (r.state === 'nothing_to_restore' || r.state === 'waiting');
  useEffect(() => {
    if (dry.result && !held(dry.result)) setPreview(dry.result);
  }, [dry.result]);
  const confirm = async () => {
    await real.start();
    setPreview(null);
    onDone();
  };
  const done = real.result || (s.undo && typeof s.undo === 'object' ? s.undo : null);
  const undone = done && done.ok === true && done.state !== 'nothing_to_restore';
  return html`<div class="smart-undo" data-testid="smart-undo">
    ${undone
      ? null
      : html`<button type="button" class="btn" data-testid="smart-undo-start" disabled=${dry.busy || real.busy} onClick=${ask}>
          ${dry.busy ? 'Checking…' : 'Undo these changes…'}</button>`}
    ${held(dry.result) && !real.result
      ? html`<div class=${dry.result.state === 'waiting' ? 'note note-warn' : 'note'} role="status" data-testid="smart-undo-answer"
          data-state=${dry.result.state}>${dry.result.message}</div>`
      : null}
    <${Refusal} error=${dry.error} testid="smart-undo-refusal" />
    <${Refusal} error=${real.error} testid="smart-undo-refusal" />
    ${done && !dry.busy && !preview
      ? html`<div data-testid="smart-undo-result" data-ok=${String(done.ok === true)}>
          <p class=${done.ok ? 'note note-ok' : 'note note-warn'} data-testid="smart-undo-message">${done.message}</p>
          ${done.reboot_required ? html`<div class="note note-warn" role="status" data-testid="smart-undo-restart">Restart the PC to finish the undo.</div>` : null}
          <${UndoRows} answer=${done} testid="smart-undo-result-rows" />
        </div>`
      : null}
    ${preview
      ? html`<${ConfirmDialog} title="Undo these changes?" confirmLabel="Undo them" danger=${true} busy=${real.busy}
          onCancel=${() => setPreview(null)} onConfirm=${confirm} testid="smart-undo-confirm">
          <p data-testid="smart-undo-preview-message">${preview.message}</p>
          <${UndoRows} answer=${preview} testid="smart-undo-preview-rows" />
        <//>`
      : null}
  </div>`;
}

// ---- The card --------------------------------------------------------------------------

export function SmartOptimizeCard() {
  const job = useJob(STATUS);
  const [asking, setAsking] = useState(false);
  const start = useAction(useCallback(() => postJson('/api/optimize/smart', {}), []));
  const stop = useAction(useCallback(() => postJson('/api/optimize/smart/stop', {}), []));
  const confirm = async () => {
    await start.start();
    setAsking(false);
    job.read.reload();
  };
  const s = job.data;
  const ran = s && (s.running || isNum(s.started) && s.started > 0 || rows(s.results).length || s.message);
  return html`<div class="card card-span" data-testid="smart-card" data-running=${String(job.running)}>
    <div class="card-head">
      <div class="card-title">Smart Optimize</div>
      ${s && ran ? html`<${RunState} s=${s} testid="smart-state" />` : null}
    </div>
    <p class="muted">Applies one group of settings at a time, measures it against this PC's noise, and keeps it only when it measurably helps; every other group is put back at once.</p>
    <${ReadView} read=${job.read} loading="Reading the last Optimize run…" testid="smart-status">
      ${(st) => html`<div>
        ${st.running
          ? html`<${JobProgress} s=${st} stage=${stageText(st.current)} testid="smart-progress">
              <button type="button" class="btn" data-testid="smart-stop" disabled=${stop.busy}
                onClick=${() => stop.start()}>${stop.busy ? 'Stopping…' : 'Stop'}</button>
            <//>
            <div class="facts">
              <${Fact} label="Keep threshold" value=${isNum(st.threshold) ? `${st.threshold} ${metricUnit(st.metric)}` : null} testid="smart-threshold" />
              <${Fact} label="Starting level" value=${isNum(st.baseline) ? `${st.baseline} ${metricUnit(st.metric)}` : null} reason="Not measured yet." />
            </div>`
          : html`<div class="run-choice">
              <button type="button" class="btn btn-primary" data-testid="smart-start" disabled=${start.busy}
                onClick=${() => { start.clear(); setAsking(true); }}>${start.busy ? 'Starting…' : 'Optimize this PC…'}</button>
              <p class="muted">It takes several minutes; leave the PC idle while it runs. Nothing starts before you confirm what it may change.</p>
            </div>`}
        ${st.running && start.result && start.result.message ? html`<div class="note note-ok" data-testid="smart-start-answer">${start.result.message}</div>` : null}
        <${Refusal} error=${start.error} testid="smart-start-refusal" />
        <${AuditHint} error=${start.error} testid="smart-start-audit" />
        ${st.running && stop.result && stop.result.message ? html`<div class="note note-ok" data-testid="smart-stop-answer">${stop.result.message}</div>` : null}
        <${Refusal} error=${stop.error} testid="smart-stop-refusal" />
        ${!st.running && ran ? html`<${Result} s=${st} onUndone=${job.read.reload} />` : null}
        ${!st.running && !ran ? html`<p class="muted" data-testid="smart-none">Smart Optimize has not run on this PC yet.</p>` : null}
      </div>`}
    <//>
    ${asking ? html`<${PreviewDialog} starting=${start.busy} onStart=${confirm} onClose=${() => setAsking(false)} />` : null}
  </div>`;
}
