// The learned profile: what the learning phase kept on this PC and why, its
// baseline, and every pass's responsiveness before and after as a plot.
// Export downloads the profile as a file; Import sends a chosen file and
// shows the store's answer as it comes ("Import refused: ..."); Apply
// re-applies the measured winners, and Revert (after a confirmation) puts
// back exactly what the profile changed.
import { useCallback, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { ConfirmDialog, KeyValue, Refusal } from '../components.js';
import { Chart } from '../plots.js';
import { Chip, Fact, isNum, ReadView, useAction, useRead } from './parts.js';
import { when } from './measure.js';
import { signedText, tweakLabel } from './optimize_parts.js';

const num1 = (v, unit = 'points') => (isNum(v) ? `${v.toFixed(1)} ${unit}` : null);

// One {ok, message} answer (import, apply, revert) with its lists.
function Answer({ action, testid }) {
  if (action.error) return html`<${Refusal} error=${action.error} testid=${`${testid}-refusal`} />`;
  const a = action.result;
  if (!a) return null;
  const list = (name, label) => (Array.isArray(a[name]) && a[name].length
    ? html`<div class="muted-inline">${label}: ${a[name].map((x) => (typeof x === 'string' ? tweakLabel(x) : x && x.tweak ? `${tweakLabel(x.tweak)}${x.reason ? ` (${x.reason})` : ''}` : x && x.module ? `${x.module}${x.message ? ` (${x.message})` : ''}` : JSON.stringify(x))).join(', ')}</div>`
    : null);
  return html`<div class=${a.ok ? 'note note-ok' : 'note note-bad'} role="status" data-testid=${testid} data-ok=${String(a.ok === true)}>
    <div>${a.message}</div>
    ${list('applied', 'Applied')}${list('skipped', 'Skipped')}${list('reverted', 'Put back')}${list('failures', 'Failed')}
  </div>`;
}

function HistoryPlot({ runs }) {
  if (!runs.length) return html`<p class="muted" data-testid="profile-history-none">No learning pass has been recorded yet.</p>`;
  const xs = runs.map((_, i) => i + 1);
  const before = runs.map((r) => (isNum(r.responsiveness_before) ? r.responsiveness_before : null));
  const after = runs.map((r) => (isNum(r.responsiveness_after) ? r.responsiveness_after : null));
  return html`<${Chart} testid="profile-history" title="Responsiveness before and after each learning pass"
    data=${[xs, before, after]}
    series=${[
      { label: 'Before', color: '--muted', unit: 'points', digits: 1, points: true },
      { label: 'After', color: '--accent', unit: 'points', digits: 1, points: true },
    ]}
    x=${{ label: 'Pass', ticks: xs.length <= 12 ? xs : undefined }} y=${{ label: 'Responsiveness', unit: 'points', digits: 0 }} height=${200}
    table=${{ head: ['Pass', 'When', 'Before (points)', 'After (points)', 'Kept'], rows: runs.map((r, i) => [i + 1, when(r.created), num1(r.responsiveness_before, ''), num1(r.responsiveness_after, ''), isNum(r.kept) ? r.kept : null]) }} />`;
}

function Explain({ e }) {
  if (e.exists === false) return html`<p class="muted" data-testid="profile-explain-none">${e.reason}</p>`;
  const kept = Array.isArray(e.kept) ? e.kept : [];
  const deferred = Array.isArray(e.deferred) ? e.deferred : [];
  return html`<div data-testid="profile-explain">
    ${e.summary ? html`<p class="headline">${e.summary}</p>` : null}
    ${kept.length
      ? html`<table class="table table-compact"><thead><tr><th>Kept</th><th>Measured change</th><th>Why it helps</th></tr></thead>
          <tbody>${kept.map((k) => html`<tr data-testid="profile-kept" data-tweak=${k.tweak}>
            <th scope="row">${tweakLabel(k.tweak)}</th>
            <td class="delta">${isNum(k.delta_pct) ? signedText(k.delta_pct, 2, '%') : html`<span class="muted-inline">not measured</span>`}</td>
            <td>${k.why || html`<span class="muted-inline">no reason recorded</span>`}</td>
          </tr>`)}</tbody></table>`
      : html`<p class="muted">No optimization was kept.</p>`}
    ${deferred.length
      ? html`<div class="subhead">Deferred</div><ul class="plain-rows">${deferred.map((d) => html`<li data-testid="profile-deferred"><strong>${tweakLabel(d.tweak)}</strong>${d.why ? html` <span class="muted-inline">— ${d.why}</span>` : null}</li>`)}</ul>`
      : null}
  </div>`;
}

// A file chosen in the picker, sent as it is: a file that is not JSON goes
// as the empty object, as the route itself counts a body that is not JSON,
// so the answer is the store's own refusal.
async function readChosen(file) {
  const text = await file.text();
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

async function exportProfile() {
  const doc = await getJson('/api/learn/profile/export');
  if (doc && doc.exists === false) return doc;
  const blob = new Blob([JSON.stringify(doc, null, 2)], { type: 'application/json' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = 'tavrin_profile.json';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return { ok: true, message: 'The profile was saved as tavrin_profile.json.' };
}

export function ProfileCard() {
  const saved = useRead('/api/learn/profile/saved');
  const baseline = useRead('/api/learn/baseline');
  const explain = useRead('/api/learn/explain');
  const history = useRead('/api/learn/history');
  const reloadAll = () => {
    saved.reload();
    baseline.reload();
    explain.reload();
    history.reload();
  };
  const file = useRef(null);
  const [confirming, setConfirming] = useState(false);
  const exporter = useAction(useCallback(exportProfile, []));
  const importer = useAction(useCallback(async (chosen) => postJson('/api/learn/profile/import', await readChosen(chosen)), []));
  const applier = useAction(useCallback(() => postJson('/api/learn/profile/apply', {}), []));
  const reverter = useAction(useCallback(() => postJson('/api/learn/revert', {}), []));
  // Each answer stays until the next action: one action's answer at a time.
  const clearAnswers = () => [exporter, importer, applier, reverter].forEach((a) => a.clear());
  const after = (action) => async (...args) => {
    clearAnswers();
    await action.start(...args);
    reloadAll();
  };
  const busy = importer.busy || applier.busy || reverter.busy;
  const onChosen = async (e) => {
    const chosen = e.target.files && e.target.files[0];
    e.target.value = '';
    if (chosen) await after(importer)(chosen);
  };
  return html`<div class="card card-span" data-testid="profile-card">
    <div class="card-head">
      <div class="card-title">Learned profile</div>
      <button type="button" class="btn btn-small" data-testid="profile-reload" onClick=${reloadAll}>Read again</button>
    </div>
    <${ReadView} read=${saved} loading="Reading the learned profile…" testid="profile-saved">
      ${(p) => html`<div data-testid="profile-saved" data-saved=${String(p.saved === true)}>
        ${p.saved
          ? html`<div class="facts">
              <${Fact} label="Profile" value=${p.profile_id} />
              <${Fact} label="Created" value=${when(p.created)} />
              <${Fact} label="Kept optimizations" value=${isNum(p.kept_count) ? String(p.kept_count) : null} />
              <${Fact} label="State" value=${p.applied ? 'applied' : 'not applied'} testid="profile-applied" />
            </div>
            ${p.fingerprint_changed ? html`<div class="note note-warn" data-testid="profile-fingerprint">This PC's hardware or Windows changed since the profile was learned; its measurements may no longer hold.</div>` : null}`
          : html`<p class="muted" data-testid="profile-none">No learned profile is saved on this PC yet. The learning phase saves one, or import one below.</p>`}
      </div>`}
    <//>
    <div class="profile-actions">
      <button type="button" class="btn btn-primary" data-testid="profile-apply" disabled=${busy} onClick=${after(applier)}>${applier.busy ? 'Applying…' : 'Apply'}</button>
      <button type="button" class="btn" data-testid="profile-revert" disabled=${busy} onClick=${() => setConfirming(true)}>${reverter.busy ? 'Reverting…' : 'Revert'}</button>
      <button type="button" class="btn" data-testid="profile-export" disabled=${exporter.busy || busy} onClick=${() => { clearAnswers(); exporter.start(); }}>${exporter.busy ? 'Exporting…' : 'Export'}</button>
      <button type="button" class="btn" data-testid="profile-import" disabled=${busy} onClick=${() => file.current && file.current.click()}>${importer.busy ? 'Importing…' : 'Import…'}</button>
      <input type="file" accept=".json,application/json" hidden ref=${file} data-testid="profile-import-file" onChange=${onChosen} />
    </div>
    <${Answer} action=${applier} testid="profile-apply-answer" />
    <${Answer} action=${reverter} testid="profile-revert-answer" />
    <${Answer} action=${importer} testid="profile-import-answer" />
    ${exporter.result ? html`<div class=${exporter.result.ok ? 'note note-ok' : 'note note-warn'} data-testid="profile-export-answer">${exporter.result.message || exporter.result.reason}</div>` : null}
    <${Refusal} error=${exporter.error} testid="profile-export-refusal" />
    <div class="subhead">What it kept, and why</div>
    <${ReadView} read=${explain} loading="Reading why…" testid="profile-explain">${(e) => html`<${Explain} e=${e} />`}<//>
    <div class="subhead">Baseline</div>
    <${ReadView} read=${baseline} loading="Reading the baseline…" testid="profile-baseline">
      ${(b) => (b.exists === false
        ? html`<p class="muted" data-testid="profile-baseline-none">${b.reason}</p>`
        : html`<div data-testid="profile-baseline">
            <div class="facts">
              <${Fact} label="Responsiveness before" value=${num1(b.baseline && b.baseline.responsiveness)} reason="The baseline holds no responsiveness score." />
              <${Fact} label="Measured" value=${when(b.created)} />
            </div>
            ${b.fingerprint_changed ? html`<${Chip} tone="warn">measured on another setup<//>` : null}
            <details class="numbers"><summary>The whole baseline</summary><${KeyValue} value=${b.baseline} /></details>
          </div>`)}
    <//>
    <div class="subhead">Every pass</div>
    <${ReadView} read=${history} loading="Reading the history…" testid="profile-history">
      ${(h) => html`<${HistoryPlot} runs=${Array.isArray(h.runs) ? h.runs : []} />`}
    <//>
    ${confirming
      ? html`<${ConfirmDialog} title="Revert the learned profile?" confirmLabel="Revert" danger=${true} busy=${reverter.busy}
          onCancel=${() => setConfirming(false)}
          onConfirm=${async () => { await after(reverter)(); setConfirming(false); }} testid="profile-revert-dialog">
          <p>Tavrin puts back every setting this profile changed, newest first, and verifies each. The profile stays saved; Apply uses it again.</p>
        <//>`
      : null}
  </div>`;
}
