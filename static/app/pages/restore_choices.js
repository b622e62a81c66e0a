// Recovery choices: a setting that something else changed after Tavrin's own
// change is left alone by a restore, and the player decides it here. Keep
// drops Tavrin's record and changes nothing; Put back writes the original
// anyway. Each choice opens a dialog with the server's own title and
// sentence, and only the confirmed dialog sends the row's target and its
// confirmation token. The list at the top of the Restore page reads the
// server's listing; a preview's or a result's row that carries choices gets
// the same two buttons.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { ConfirmDialog, serverText } from '../components.js';
import { Chip, Spinner, useRead } from './parts.js';

const LISTING = '/api/recovery/restore-choices';
const ROUTES = {
  keep: '/api/recovery/restore-choice/keep-current',
  put_back: '/api/recovery/restore-choice/put-back-original',
};

// One choice at a time for a whole list: a second click while one is on its
// way sends nothing. `onAnswer` is told of every answer: {ok, kind, label,
// message, item} for a choice carried out, {ok: false, status, message} for
// a refusal.
export function useChoice(onAnswer) {
  const inFlight = useRef(false);
  const [busy, setBusy] = useState(null);
  const choose = useCallback(
    async (kind, row) => {
      if (inFlight.current) return;
      inFlight.current = true;
      setBusy(row.id);
      const c = row.choices;
      try {
        const r = await postJson(ROUTES[kind], { target: c.target, current: c.current, confirm: true });
        onAnswer({ ok: true, kind, id: row.id, label: row.label, message: r.message, item: r.item || null });
      } catch (e) {
        onAnswer({ ok: false, kind, id: row.id, label: row.label, status: e.status, message: serverText(e) });
      } finally {
        inFlight.current = false;
        setBusy(null);
      }
    },
    [onAnswer],
  );
  return { busy, choose };
}

// Keep and Put back for one row, each behind its dialog. A row whose
// original cannot be proven shows the server's note in place of Put back.
export function ChoiceButtons({ row, busy, choose }) {
  const [asking, setAsking] = useState(null);
  const c = row.choices;
  if (!c || typeof c !== 'object') return null;
  const confirm = async () => {
    const kind = asking;
    await choose(kind, row);
    setAsking(null);
  };
  const working = busy === row.id;
  const disabled = busy !== null;
  return html`<div class="choice recovery-choice" data-testid="choice-buttons">
    ${c.keep !== false
      ? html`<button type="button" class="btn" disabled=${disabled} data-testid="choice-keep" onClick=${() => setAsking('keep')}>
          ${working && asking === 'keep' ? 'Keeping…' : 'Keep…'}</button>`
      : null}
    ${c.put_back
      ? html`<button type="button" class="btn btn-danger" disabled=${disabled} data-testid="choice-put-back"
          onClick=${() => setAsking('put_back')}>${working && asking === 'put_back' ? 'Putting back…' : 'Put back…'}</button>`
      : null}
    ${c.note ? html`<p class="muted" data-testid="choice-note">${c.note}</p>` : null}
    ${asking
      ? html`<${ConfirmDialog} title=${asking === 'keep' ? c.keep_title : c.put_back_title}
          confirmLabel=${asking === 'keep' ? 'Keep it' : 'Put it back'} danger=${asking === 'put_back'} busy=${working}
          onCancel=${() => setAsking(null)} onConfirm=${confirm} testid=${asking === 'keep' ? 'choice-keep-dialog' : 'choice-put-back-dialog'}>
          <p data-testid="choice-confirm-text">${asking === 'keep' ? c.keep_confirm : c.put_back_confirm}</p>
        </${ConfirmDialog}>`
      : null}
  </div>`;
}

// The last answer of a choice, in the server's words; a carried-out choice
// whose row now waits for a restart says so.
export function ChoiceAnswer({ answer, testid = 'choice-answer' }) {
  if (!answer) return null;
  if (!answer.ok)
    return html`<div class="note note-bad" role="alert" data-testid=${testid} data-ok="false" data-status=${answer.status}>
      <strong>${answer.label}:</strong> ${answer.message}</div>`;
  const restart = answer.item && answer.item.state === 'pending_reboot';
  return html`<div class="note note-ok" role="status" data-testid=${testid} data-ok="true">
    <strong>${answer.label}:</strong> ${answer.message}
    ${restart ? html`<div data-testid="choice-restart">A restart of the PC finishes this.</div>` : null}
  </div>`;
}

// "Settings waiting for your choice": the listing, read when the page opens,
// after every answer and whenever `version` moves (a restore ran, a row of a
// preview was decided). A refused choice reads the list again, so the row
// shows what the setting is now.
export function RestoreChoicesCard({ version }) {
  const read = useRead(LISTING);
  const [answer, setAnswer] = useState(null);
  const first = useRef(true);
  const reload = read.reload;
  useEffect(() => {
    if (first.current) first.current = false;
    else reload();
  }, [version, reload]);
  const onAnswer = useCallback(
    (a) => {
      setAnswer(a);
      if (a.ok || a.status === 409) reload();
    },
    [reload],
  );
  const { busy, choose } = useChoice(onAnswer);
  const d = read.data;
  const items = d && Array.isArray(d.items) ? d.items : [];
  return html`<div class="card" data-testid="restore-choices" data-state=${d ? d.state : read.status}>
    <div class="card-head">
      <div class="card-title">Settings waiting for your choice</div>
      ${d && d.state === 'ready' && items.length ? html`<${Chip} tone="warn" testid="restore-choices-count">${items.length}<//>` : null}
    </div>
    <${ChoiceAnswer} answer=${answer} />
    ${read.status === 'error'
      ? html`<div class="note note-bad" role="alert" data-testid="restore-choices-error">${serverText(read.error)}</div>`
      : !d
        ? html`<${Spinner} text="Reading the settings that changed since Tavrin changed them…" testid="restore-choices-loading" />`
        : d.state === 'waiting'
          ? html`<div class="note note-warn" role="status" data-testid="restore-choices-waiting">${d.message}</div>`
          : d.state === 'unavailable'
            ? html`<div class="note note-bad" role="alert" data-testid="restore-choices-unavailable">${d.message}</div>`
            : html`<p class=${items.length ? '' : 'muted'} data-testid="restore-choices-message">${d.message}</p>`}
    ${items.length && d.state === 'ready'
      ? html`<ul class="plain-list restore-rows" data-testid="restore-choices-rows">
          ${items.map(
            (r) => html`<li class="restore-row" data-testid="restore-choice-row" data-id=${r.id}>
              <div class="restore-row-head"><span class="muted-inline">${r.group}</span>
                <span class="restore-label" data-testid="restore-label">${r.label}</span></div>
              ${r.now !== null && r.now !== undefined ? html`<div data-testid="restore-now">Now: ${r.now}</div>` : null}
              <div class="muted">${r.detail}</div>
              <${ChoiceButtons} row=${r} busy=${busy} choose=${choose} />
            </li>`,
          )}
        </ul>`
      : null}
  </div>`;
}
