// Restore: what Tavrin still has recorded, a preview of putting every change
// back, and the restore itself behind a confirmation. Each setting is one row
// under its section heading, with its state, the sentence that explains it and,
// for a setting changed since, what it is now and the two recovery choices.
// The settings waiting for a choice are listed first.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { ConfirmDialog, serverText } from '../components.js';
import { ChoiceAnswer, ChoiceButtons, RestoreChoicesCard, useChoice } from './restore_choices.js';

const STATE_WORDS = {
  restored: 'Restored',
  pending_reboot: 'After restart',
  would_restore: 'Will restore',
  already_original: 'Already original',
  changed_since: 'Changed since',
  needs_review: 'Needs review',
  kept: 'Kept',
  failed: 'Failed',
};
const STATE_KIND = {
  restored: 'ok',
  pending_reboot: 'ok',
  would_restore: 'info',
  already_original: 'ok',
  changed_since: 'warn',
  needs_review: 'warn',
  kept: 'info',
  failed: 'bad',
};

export function StateChip({ state }) {
  return html`<span class=${`chip chip-${STATE_KIND[state] || 'info'}`} data-testid="restore-state" data-state=${state}>
    ${STATE_WORDS[state] || state}</span>`;
}

// The rows in collection order, under their group headings in the order each first appears.
function grouped(items) {
  const groups = new Map();
  for (const item of items || []) {
    if (!groups.has(item.group)) groups.set(item.group, []);
    groups.get(item.group).push(item);
  }
  return [...groups.entries()];
}

// A row decided here keeps its answer in place of its buttons; the list of
// settings waiting for a choice reads again (`onDecided`).
function Rows({ items, testid, onDecided }) {
  const [answers, setAnswers] = useState({});
  const onAnswer = useCallback(
    (a) => {
      setAnswers((all) => ({ ...all, [a.id]: a }));
      if (a.ok && onDecided) onDecided();
    },
    [onDecided],
  );
  const { busy, choose } = useChoice(onAnswer);
  const groups = grouped(items);
  if (!groups.length) return null;
  return html`<div data-testid=${testid}>
    ${groups.map(
      ([group, rows]) => html`<div class="restore-group" data-testid="restore-group">
        <h3 class="restore-heading" data-testid="restore-heading">${group}</h3>
        <ul class="plain-list restore-rows">
          ${rows.map(
            (r) => html`<li class="restore-row" data-testid="restore-row" data-id=${r.id}>
              <div class="restore-row-head"><span class="restore-label" data-testid="restore-label">${r.label}</span>
                <${StateChip} state=${r.state} /></div>
              <div class="muted">${r.detail}</div>
              ${r.now !== null && r.now !== undefined ? html`<div class="muted-inline" data-testid="restore-now">Now: ${r.now}</div>` : null}
              ${r.choices && !(answers[r.id] && answers[r.id].ok) ? html`<${ChoiceButtons} row=${r} busy=${busy} choose=${choose} />` : null}
              <${ChoiceAnswer} answer=${answers[r.id]} testid="restore-row-choice-answer" />
            </li>`,
          )}
        </ul>
      </div>`,
    )}
  </div>`;
}

function Counts({ counts }) {
  const shown = Object.entries(counts || {}).filter(([, n]) => n);
  if (!shown.length) return null;
  return html`<ul class="plain-list restore-counts" data-testid="restore-counts">
    ${shown.map(([state, n]) => html`<li>${STATE_WORDS[state] || state}: ${n}</li>`)}
  </ul>`;
}

// Read again after each restore (`version`). Each section is named as the
// restore names its rows (`label`), its owner's word only where none is given.
function Recorded({ version }) {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    getJson('/api/recovery/status').then(setStatus).catch(setError);
  }, [version]);
  if (error) return html`<p class="muted" data-testid="restore-status-error">${serverText(error)}</p>`;
  if (!status) return html`<p class="muted">Reading what Tavrin has recorded…</p>`;
  const sections = status.sections || [];
  return html`<div data-testid="restore-status">
    ${sections.length
      ? html`<ul class="plain-list">
          ${sections.map((s) =>
            s.state === 'unreadable'
              ? html`<li data-testid="restore-section" data-section=${s.section}>${s.label || s.section}: could not be read (${s.reason})</li>`
              : html`<li data-testid="restore-section" data-section=${s.section}>${s.label || s.section}: ${s.owned_changes} saved
                  ${s.unverified_changes ? html`, ${s.unverified_changes} unverified` : null}</li>`,
          )}
        </ul>`
      : html`<p class="muted">Tavrin has no saved changes on this PC.</p>`}
    ${status.message && sections.length ? html`<p class="muted" data-testid="restore-status-message">${status.message}</p>` : null}
  </div>`;
}

export function RestorePage() {
  const [includeAutostart, setIncludeAutostart] = useState(false);
  const [preview, setPreview] = useState(null);
  const [result, setResult] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const [doing, setDoing] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [runs, setRuns] = useState(0);
  const [decided, setDecided] = useState(0);
  const onDecided = useCallback(() => setDecided((n) => n + 1), []);

  const call = async (kind, path, body) => {
    setDoing(kind);
    setRefusal(null);
    try {
      return await postJson(path, body);
    } catch (e) {
      setRefusal(serverText(e));
      return null;
    } finally {
      setDoing(null);
    }
  };
  const ask = async () => {
    setResult(null);
    setPreview(await call('preview', '/api/recovery/restore-everything/preview', { include_autostart: includeAutostart }));
  };
  const restore = async () => {
    setConfirming(false);
    setResult(await call('restore', '/api/recovery/restore-everything', { confirm: true, include_autostart: includeAutostart }));
    setRuns((n) => n + 1);
  };
  const busy = doing !== null;
  // The confirmation lists what the preview found: a preview that was
  // refused found nothing to confirm, so the run waits for a new one.
  const shown = result || preview;
  return html`<section class="page" data-testid="page-restore">
    <header class="page-head"><h1>Restore</h1></header>
    <${RestoreChoicesCard} version=${`${runs}:${decided}`} />
    <div class="card">
      <div class="card-title">What Tavrin has recorded</div>
      <${Recorded} version=${runs} />
    </div>
    <div class="card">
      <div class="card-title">Restore everything</div>
      <p class="muted">Puts back every setting Tavrin changed and still has a record of. A setting changed since by
        something else is left alone.</p>
      <label class="opt-label"><input type="checkbox" checked=${includeAutostart} data-testid="restore-include-autostart"
        onChange=${(e) => { setIncludeAutostart(e.currentTarget.checked); setPreview(null); }} />
        <span class="opt-name">Include Tavrin's Start with Windows task</span></label>
      <div class="choice">
        <button type="button" class="btn btn-primary" disabled=${busy} data-testid="restore-preview" onClick=${ask}>
          ${doing === 'preview' ? 'Checking…' : 'Preview'}</button>
        <button type="button" class="btn btn-danger" disabled=${busy || !preview || preview.state === 'waiting'} data-testid="restore-start"
          onClick=${() => setConfirming(true)}>${doing === 'restore' ? 'Restoring…' : 'Restore everything…'}</button>
      </div>
      ${doing === 'restore' ? html`<p class="muted" role="status" data-testid="restore-progress">Restoring… this answers when every setting has been checked.</p>` : null}
      ${refusal ? html`<div class="note note-bad" role="alert" data-testid="restore-refusal">${refusal}</div>` : null}
    </div>
    ${shown
      ? html`<div class="card" data-testid=${result ? 'restore-result' : 'restore-preview-result'}>
          <div class="card-title">${result ? 'Result' : 'Preview'}</div>
          ${shown.state === 'waiting'
            ? html`<div class="note note-warn" role="status" data-testid="restore-waiting">${shown.message}</div>`
            : html`<p data-testid="restore-message">${shown.message}</p>`}
          ${result && result.reboot_required
            ? html`<div class="note note-warn" role="status" data-testid="restore-restart">Restart the PC to finish restoring.</div>`
            : null}
          <${Counts} counts=${shown.counts} />
          <${Rows} key=${result ? `result-${runs}` : 'preview'} items=${shown.items} testid=${result ? 'restore-result-rows' : 'restore-preview-rows'}
            onDecided=${onDecided} />
        </div>`
      : null}
    ${confirming && preview
      ? html`<${ConfirmDialog} title="Restore everything?" confirmLabel="Restore everything" danger=${true}
          onCancel=${() => setConfirming(false)} onConfirm=${restore} testid="restore-confirm">
          <${Counts} counts=${preview.counts} />
          ${(preview.warnings || []).length
            ? html`<ul class="warn-list" data-testid="restore-warnings">${preview.warnings.map((w) => html`<li>${w}</li>`)}</ul>`
            : null}
          <p>${preview.message}</p>
        </${ConfirmDialog}>`
      : null}
  </section>`;
}
