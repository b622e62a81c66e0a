// Tweak scan: what state this PC's performance settings are in and who else
// may have tuned it. The diagnosis (headline, detected optimizers, conflicts,
// what cannot be attributed) and the settings table are two reads, asked when
// the page is shown and again on Rescan.
import { html } from '../html.js';
import { Chip, ReadView, Spinner, useRead } from './parts.js';

const STATES = [
  ['stock', 'Stock', 'neutral'],
  ['optimized', 'Optimized', 'ok'],
  ['modified', 'Modified', 'warn'],
  ['not_installed', 'Not installed', 'muted'],
  ['unknown', 'Unknown', 'muted'],
];
const STATE = Object.fromEntries(STATES.map(([key, label, tone]) => [key, { label, tone }]));

function StateChip({ state }) {
  const s = STATE[state] || { label: state, tone: 'muted' };
  return html`<${Chip} tone=${s.tone} testid="tweak-state">${s.label}<//>`;
}

// A registry or service value as read; null shows how the read went.
function Value({ value, readState }) {
  if (value === null || value === undefined) {
    return html`<span class="value-missing">${readState || '—'}</span>`;
  }
  if (typeof value === 'object') {
    return html`<span class="value">${Object.entries(value).map(([k, v]) => `${k}: ${JSON.stringify(v)}`).join(', ')}</span>`;
  }
  return html`<span class="value">${String(value)}</span>`;
}

// The five states of one category as a stacked bar.
function StateBar({ counts, testid }) {
  const total = STATES.reduce((n, [k]) => n + (counts[k] || 0), 0);
  return html`<div class="stack" data-testid=${testid} title=${STATES.map(([k, l]) => `${l}: ${counts[k] || 0}`).join(', ')}>
    ${total
      ? STATES.filter(([k]) => counts[k]).map(
          ([k, , tone]) => html`<span class=${`stack-part stack-${tone}`} style=${{ flexGrow: counts[k] }}></span>`,
        )
      : null}
  </div>`;
}

function Optimizer({ o, testid }) {
  return html`<li class="optimizer" data-testid=${testid}>
    <div class="optimizer-head">
      <strong>${o.name}</strong><span class="muted-inline">${[o.vendor, o.category].filter(Boolean).join(' · ')}</span>
      ${o.running ? html`<${Chip} tone="warn">Running<//>` : html`<${Chip} tone="muted">Not running<//>`}
      ${o.persistent ? html`<${Chip} tone="warn">Persistent<//>` : null}
      ${o.installs_driver ? html`<${Chip} tone="warn">Kernel driver<//>` : null}
      <${Chip} tone="neutral" title="Detection confidence">${o.confidence} confidence<//>
    </div>
    ${o.signals && o.signals.length
      ? html`<div class="signals">Found by: ${o.signals.map((s) => html`<code class="signal">${s}</code>`)}</div>`
      : null}
    ${o.conflict ? html`<p class="conflict">${o.conflict}</p>` : null}
  </li>`;
}

function Diagnosis({ d }) {
  const scan = d.scan || {};
  const counts = scan.counts || {};
  const found = d.detected_optimizers || [];
  const conflicts = d.running_persistent_conflicts || [];
  return html`<div class="cards cards-two">
    <div class="card card-span" data-testid="diagnosis">
      <div class="card-title">Diagnosis</div>
      <p class="headline" data-testid="diagnosis-headline">${d.headline}</p>
      <div class="confidence">
        <span>Confidence</span><${Chip} tone=${scan.confidence === 'high' ? 'warn' : 'neutral'} testid="scan-confidence">${scan.confidence}<//>
        <span class="muted-inline" data-testid="scan-counts">
          ${counts.total} settings read: ${counts.stock} stock, ${counts.optimized} optimized, ${counts.modified} modified
          (${counts.non_stock} not stock), ${counts.state_only} state-only
        </span>
      </div>
    </div>
    <div class="card" data-testid="optimizers">
      <div class="card-title">Other optimizers on this PC</div>
      ${found.length
        ? html`<ul class="optimizers">${found.map((o) => html`<${Optimizer} o=${o} testid="optimizer" />`)}</ul>`
        : html`<p class="muted">None of the known optimizers, boosters, cleaners or frame limiters was found.</p>`}
      ${conflicts.length
        ? html`<div class="subhead">Running now, with lasting changes</div>
            <ul class="optimizers">${conflicts.map((o) => html`<${Optimizer} o=${o} testid="running-conflict" />`)}</ul>`
        : null}
    </div>
    <div class="card" data-testid="cannot-attribute">
      <div class="card-title">What a scan cannot attribute</div>
      <p class="muted">These leave no program behind; their footprint is the changed values in the table below.</p>
      <ul class="plain">${(d.cannot_attribute || []).map((c) => html`<li>${c}</li>`)}</ul>
    </div>
  </div>`;
}

function Notes({ row }) {
  const notes = [];
  if (row.possible_regression && row.regression_note)
    notes.push(html`<p class="row-note row-note-warn" data-testid="regression-note">${row.regression_note}</p>`);
  if (row.note) notes.push(html`<p class="row-note">${row.note}</p>`);
  if (row.state_note) notes.push(html`<p class="row-note row-note-muted">${row.state_note}</p>`);
  return notes;
}

function TweakTable({ report, own }) {
  const rows = report.settings || [];
  // The settings whose value a live change record of Tavrin holds now.
  const mine = new Set(Array.isArray(own) ? own : []);
  const cats = [];
  for (const r of rows) if (!cats.includes(r.cat)) cats.push(r.cat);
  const catCounts = report.categories || {};
  return html`<div class="card" data-testid="tweak-table-card">
    <div class="card-title">Settings, by category</div>
    <div class="legend">${STATES.map(([k, l, tone]) => html`<span class="legend-item"><span class=${`swatch stack-${tone}`}></span>${l}</span>`)}</div>
    <table class="table tweak-table" data-testid="tweak-table">
      <thead><tr><th>Setting</th><th>State</th><th>Now</th><th>Tavrin's value</th><th>Notes</th></tr></thead>
      ${cats.map(
        (cat) => html`<tbody data-testid="tweak-group" data-cat=${cat}>
          <tr class="group-row"><th colspan="5">
            <div class="group-head"><span>${cat}</span><${StateBar} counts=${catCounts[cat] || {}} testid="category-bar" /></div>
          </th></tr>
          ${rows
            .filter((r) => r.cat === cat)
            .map(
              (r) => html`<tr data-testid="tweak-row" data-id=${r.id} data-state=${r.state}>
                <td class="setting">
                  <div>${r.label}</div>
                  <div class="flags">
                    ${mine.has(r.id)
                      ? html`<${Chip} tone="ok" testid="tavrin-own" title="A change Tavrin made and keeps a record of; its module's Restore puts it back">Tavrin's change<//>`
                      : null}
                    ${r.sensitive ? html`<${Chip} tone="bad" testid="sensitive">Security-sensitive<//>` : null}
                    ${r.state_only
                      ? html`<${Chip} tone="muted" testid="state-only" title="Tracked as state; no measured game effect">State only${r.evidence_grade ? ` · ${r.evidence_grade}` : ''}<//>`
                      : null}
                    ${r.possible_regression ? html`<${Chip} tone="warn">Possible regression<//>` : null}
                  </div>
                </td>
                <td><${StateChip} state=${r.state} /></td>
                <td><${Value} value=${r.current} readState=${r.read_state} /></td>
                <td><${Value} value=${r.tavrin_value} /></td>
                <td class="notes"><${Notes} row=${r} /></td>
              </tr>`,
            )}
        </tbody>`,
      )}
    </table>
  </div>`;
}

export function ScanPage() {
  const diagnosis = useRead('/api/diagnose');
  const tweaks = useRead('/api/diagnose/tweaks');
  const busy = diagnosis.status === 'loading' || tweaks.status === 'loading';
  return html`<section class="page" data-testid="page-scan">
    <header class="page-head">
      <div>
        <h1>Tweak scan</h1>
        <p class="muted">The state of this PC's performance settings, read without changing anything.</p>
      </div>
      <button type="button" class="btn head-action" disabled=${busy} data-testid="rescan"
        onClick=${() => {
          diagnosis.reload();
          tweaks.reload();
        }}>${busy ? 'Scanning…' : 'Rescan'}</button>
    </header>
    <${ReadView} read=${diagnosis} loading="Looking for other optimizers and reading the settings…" testid="diagnosis">
      ${(d) => html`<${Diagnosis} d=${d} />`}
    <//>
    <div class="gap"></div>
    <${ReadView} read=${tweaks} loading="Reading the settings…" testid="tweaks">
      ${(t) => html`<${TweakTable} report=${t} own=${diagnosis.data && diagnosis.data.tavrin_own} />`}
    <//>
    ${busy && (diagnosis.data || tweaks.data) ? html`<${Spinner} text="Scanning again…" />` : null}
  </section>`;
}
