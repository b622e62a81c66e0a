// The one-time Windows setup that asks for a restart: its card on the
// Settings page and the shell-wide banner while a restart is wanted. Both
// follow the `restart_setup` push (the status store of live.js), so a change
// on the server shows here without a reload.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';
import { restartSetup } from '../live.js';
import { useStore } from '../store.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { usePost } from './parts.js';

const PHASE = {
  ready: 'Nothing has been changed yet.',
  verifying: 'Checking that the changes took effect.',
  pending_restart: 'Waiting for Windows to restart.',
  awaiting_measurement: 'Done; waiting for a measurement of a game.',
  complete: 'Finished.',
  failed: 'Something did not work; see each setting below.',
};

const STATE = {
  captured: ['Original saved', 'info'],
  apply_pending: ['Waiting', 'info'],
  applied: ['Changed', 'ok'],
  active: ['In effect', 'ok'],
  already_active: ['Already so', 'ok'],
  skipped: ['Skipped', 'quiet'],
  failed: ['Failed', 'bad'],
  pending_restart: ['After restart', 'warn'],
  verified_original: ['Original back', 'ok'],
  not_started: ['Not started', 'quiet'],
};

// The four changes of the setup by the names Windows' settings give them,
// Memory Integrity first.
export const SETUP_CHANGES = [
  ['memory_integrity', 'Memory Integrity off'],
  ['game_mode', 'Windows Game Mode'],
  ['windowed_optimizations', 'Optimizations for windowed games'],
  ['visual_effects', 'Reduced desktop transparency'],
];
const ORDER = SETUP_CHANGES.map(([id]) => id);
const rank = (id) => (ORDER.includes(id) ? ORDER.indexOf(id) : ORDER.length);

// Reads the status once when nothing has arrived yet; the pushes do the rest.
function useRestartSetup() {
  const st = useStore(restartSetup);
  useEffect(() => {
    if (restartSetup.get() === null) getJson('/api/setup/restart/status').then((v) => restartSetup.get() === null && restartSetup.set(v)).catch(() => {});
  }, []);
  return st;
}

// Sends one setup request; the status is read again after it (a push may
// bring it sooner).
const rereadStatus = () => getJson('/api/setup/restart/status').then((v) => restartSetup.set(v)).catch(() => {});
const useSetupAction = () => usePost(rereadStatus);

function RestartButtons({ act, testid }) {
  return html`<div class="choice" data-testid=${testid}>
    <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="restart-now"
      onClick=${() => act.send('/api/setup/restart/choice', { choice: 'now' })}>Restart now</button>
    <button type="button" class="btn" disabled=${act.busy} data-testid="restart-later"
      onClick=${() => act.send('/api/setup/restart/choice', { choice: 'later' })}>Later</button>
  </div>`;
}

function Answer({ act, testid }) {
  return html`${act.answer && act.answer.message ? html`<p class="muted" data-testid=${`${testid}-answer`}>${act.answer.message}</p>` : null}
    <${Refusal} error=${act.error} testid=${`${testid}-error`} />`;
}

export function RestartSetupCard() {
  const st = useRestartSetup();
  const act = useSetupAction();
  const [asking, setAsking] = useState(false);
  if (!st) return html`<div class="card" data-testid="restart-setup"><p class="muted">Reading the Windows setup…</p></div>`;
  const given = Array.isArray(st.items) ? [...st.items].sort((a, b) => rank(a.id) - rank(b.id)) : [];
  // Before the setup has run, its four changes by name, none of them started.
  const items = given.length ? given : SETUP_CHANGES.map(([id, label]) => ({ id, label, state: 'not_started', message: '' }));
  return html`<div class="card" data-testid="restart-setup" data-phase=${st.phase}>
    <div class="card-title">One-time Windows setup</div>
    <p class="muted">Memory Integrity is a Windows security protection (core isolation's memory integrity). This setup turns it off only where nothing on this PC depends on it, and keeps the original so it can be put back.</p>
    <label><input type="checkbox" role="switch" checked=${st.enabled === true} disabled=${act.busy} data-testid="restart-setup-enabled"
      onChange=${(e) => act.send('/api/setup/restart/enabled', { enabled: e.currentTarget.checked })} /> Allow this setup</label>
    <p data-testid="restart-setup-phase">${PHASE[st.phase] || st.phase}</p>
    ${st.reason ? html`<p class="muted" data-testid="restart-setup-reason">${st.reason}</p>` : null}
    <ul class="plain-list" data-testid="restart-setup-items">${items.map((it) => {
      const [word, tone] = STATE[it.state] || [it.state, 'neutral'];
      return html`<li data-testid="restart-setup-item" data-id=${it.id} data-state=${it.state}><strong>${it.label}</strong>
        <span class=${`chip chip-${tone}`}>${word}</span>${it.message ? html`<div class="muted">${it.message}</div>` : null}</li>`;
    })}</ul>
    ${st.measurement ? html`<p class="muted" data-testid="restart-setup-measurement">${st.measurement.state === 'measured' ? 'Measured. ' : 'Not measured. '}${st.measurement.reason}</p>` : null}
    ${st.can_restart ? html`<${RestartButtons} act=${act} testid="restart-setup-choice" />` : null}
    <div class="choice">
      ${st.can_verify ? html`<button type="button" class="btn" disabled=${act.busy} data-testid="restart-setup-verify"
        onClick=${() => act.send('/api/setup/restart/verify', {})}>Check again</button>` : null}
      ${st.can_restore ? html`<button type="button" class="btn" disabled=${act.busy} data-testid="restart-setup-restore"
        onClick=${() => setAsking(true)}>Put the original settings back…</button>` : null}
    </div>
    <${Answer} act=${act} testid="restart-setup" />
    ${asking
      ? html`<${ConfirmDialog} title="Put the original settings back?" confirmLabel="Put them back" busy=${act.busy}
          onCancel=${() => setAsking(false)} testid="restart-setup-restore-dialog"
          onConfirm=${async () => { await act.send('/api/setup/restart/restore', { confirm: true }); setAsking(false); }}>
          <p>Tavrin puts back the settings it saved before this setup, Memory Integrity among them. Some of them take effect after a restart.</p>
        </${ConfirmDialog}>`
      : null}
  </div>`;
}

// Shown on every page while Windows should restart and a restart can be asked for.
export function RestartBanner() {
  const st = useRestartSetup();
  const act = useSetupAction();
  if (!st || st.restart_required !== true || st.can_restart !== true) return null;
  return html`<div class="banner banner-warn" role="status" data-testid="restart-banner">
    <span class="banner-text">Windows needs a restart to finish ${(st.items || []).filter((i) => i.state === 'pending_restart').map((i) => i.label).join(', ') || 'the setup'}.</span>
    <${RestartButtons} act=${act} testid="restart-banner-choice" />
    <${Answer} act=${act} testid="restart-banner" />
  </div>`;
}
