// Graphics: the graphics driver's own settings Tavrin can change (NVIDIA
// power management, AMD Anti-Lag), the driver frame cap and its guided test,
// the display path, the per-game GPU preference, upscaling advice and the
// driver check. Advice says it is advice; what was not measured shows why.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { ConfirmDialog } from '../components.js';
import { AnswerLine, Card, ReadProblem } from './graphics_parts.js';
import { usePost, useRead } from './parts.js';
import { FrameCapCard, FrameCapTestCard } from './graphics_framecap.js';
import { UpscalingCard } from './graphics_advice.js';

function NvidiaCard() {
  const read = useRead('/api/gpu/nvidia-settings');
  const act = usePost(read.reload);
  const s = read.data;
  return html`<${Card} title="NVIDIA power management" testid="gpu-nvidia">
    <${ReadProblem} read=${read} />
    ${s && !s.available ? html`<p class="muted" data-testid="gpu-nvidia-reason">${s.reason || 'Not available on this PC.'}</p>` : null}
    ${s && s.available
      ? html`<p data-testid="gpu-nvidia-state">${s.prefer_max_active ? 'Prefer maximum performance is on.' : 'The driver default power management is in use.'}
          ${s.readable === false ? html` <span class="muted-inline">(the current value could not be read)</span>` : null}</p>
          <div class="choice">
            <button type="button" class="btn btn-primary" disabled=${act.busy || s.prefer_max_active} data-testid="gpu-nvidia-apply"
              onClick=${() => act.send('/api/gpu/nvidia-settings/apply')}>Apply maximum performance</button>
            <button type="button" class="btn" disabled=${act.busy || !s.restore_available} data-testid="gpu-nvidia-revert"
              onClick=${() => act.send('/api/gpu/nvidia-settings/revert')}>Revert</button>
          </div>`
      : null}
    <${AnswerLine} act=${act} testid="gpu-nvidia-answer" />
  </${Card}>`;
}

function AmdCard() {
  const read = useRead('/api/gpu/amd-settings/status');
  const act = usePost(read.reload);
  const s = read.data;
  return html`<${Card} title="AMD Anti-Lag" testid="gpu-amd">
    <${ReadProblem} read=${read} />
    ${s && !s.available ? html`<p class="muted" data-testid="gpu-amd-reason">${s.reason || 'Not available on this PC.'}</p>` : null}
    ${s && s.available
      ? html`<p data-testid="gpu-amd-state">${s.message || (s.anti_lag_on ? 'Anti-Lag is on.' : 'Anti-Lag is off.')}</p>
          <div class="choice">
            <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="gpu-amd-apply"
              onClick=${() => act.send('/api/gpu/amd-settings/apply')}>Apply</button>
            <button type="button" class="btn" disabled=${act.busy} data-testid="gpu-amd-revert"
              onClick=${() => act.send('/api/gpu/amd-settings/revert')}>Revert</button>
          </div>`
      : null}
    <${AnswerLine} act=${act} testid="gpu-amd-answer" />
  </${Card}>`;
}

const ADAPTER_KIND = { integrated: 'Integrated GPU', discrete: 'Dedicated GPU', unknown: 'Kind not reported by Windows' };

function DisplayPathCard() {
  const read = useRead('/api/gpu/display-path');
  const s = read.data;
  return html`<${Card} title="Display path" testid="gpu-display-path">
    <${ReadProblem} read=${read} />
    ${s
      ? html`<p data-testid="gpu-display-path-message">${s.message}</p>
          <ul class="plain-list">${(s.displays || []).map((d) => html`<li data-testid="gpu-display">${d.name}:${' '}${ADAPTER_KIND[(s.adapters || {})[d.adapter]] || (s.adapters || {})[d.adapter] || d.adapter}</li>`)}</ul>`
      : null}
  </${Card}>`;
}

function PreferenceCard() {
  const check = usePost();
  const act = usePost();
  const [asking, setAsking] = useState(false);
  const c = check.answer;
  return html`<${Card} title="GPU for the running game" testid="gpu-preference">
    <p class="muted">Windows can be told to run a game on the high-performance GPU. It takes effect the next time the game starts.</p>
    <div class="choice">
      <button type="button" class="btn" disabled=${check.busy} data-testid="gpu-preference-check"
        onClick=${() => check.send('/api/gpu/preference/check')}>Check the running game</button>
      <button type="button" class="btn" disabled=${act.busy} data-testid="gpu-preference-restore"
        onClick=${() => act.send('/api/gpu/preference/restore', { confirm: true })}>Restore</button>
    </div>
    <${AnswerLine} act=${check} testid="gpu-preference-answer" />
    ${c && c.can_apply
      ? html`<button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="gpu-preference-apply"
          onClick=${() => setAsking(true)}>Use the high-performance GPU for this game…</button>`
      : null}
    <${AnswerLine} act=${act} testid="gpu-preference-result" />
    ${asking
      ? html`<${ConfirmDialog} title="Use the high-performance GPU?" confirmLabel="Use it" busy=${act.busy}
          onCancel=${() => setAsking(false)} testid="gpu-preference-dialog"
          onConfirm=${async () => { await act.send('/api/gpu/preference/apply', { confirm: true, observation_id: c.observation_id }); setAsking(false); }}>
          <p>Windows runs this game on the high-performance GPU from its next start. You can undo it here with Restore.</p>
        </${ConfirmDialog}>`
      : null}
  </${Card}>`;
}

const DRIVER_STATE = { update_available: 'warn', up_to_date: 'ok', manual_check: 'info', unknown: 'quiet' };

function DriverCard() {
  const read = useRead('/api/gpu/driver-check');
  const act = usePost();
  const s = read.data;
  return html`<${Card} title="Graphics driver" testid="gpu-driver">
    <${ReadProblem} read=${read} />
    ${s
      ? html`<p><strong data-testid="gpu-driver-gpu">${s.gpu || 'Graphics card'}</strong>
            <span class=${`chip chip-${DRIVER_STATE[s.state] || 'neutral'}`} data-testid="gpu-driver-state" data-state=${s.state}>${s.state}</span></p>
          <p data-testid="gpu-driver-versions">Installed: ${s.current || '—'} · Newest: ${s.latest || '—'}</p>
          ${s.note ? html`<p class="muted" data-testid="gpu-driver-note">${s.note}</p>` : null}
          ${s.state === 'manual_check' && s.amd && s.amd.reason ? html`<p class="muted" data-testid="gpu-driver-amd">${s.amd.reason}</p>` : null}
          ${s.download_url
            ? html`<button type="button" class="btn" disabled=${act.busy} data-testid="gpu-driver-download"
                onClick=${() => act.send('/api/gpu/driver-update', { url: s.download_url })}>Open the download page</button>`
            : null}
          ${act.answer && act.answer.opened ? html`<p class="muted" data-testid="gpu-driver-opened">Opened ${act.answer.opened}</p>` : null}
          <${AnswerLine} act=${{ ...act, answer: act.answer && act.answer.ok === false ? act.answer : null }} testid="gpu-driver-answer" />`
      : null}
  </${Card}>`;
}

export function GraphicsPage() {
  return html`<section class="page" data-testid="page-graphics">
    <header class="page-head">
      <div>
        <h1>Graphics</h1>
        <p class="muted">The graphics driver's settings, the frame cap and what your card can do.</p>
      </div>
    </header>
    <div class="cards cards-two">
      <${NvidiaCard} />
      <${AmdCard} />
      <${FrameCapCard} />
      <${FrameCapTestCard} />
      <${DriverCard} />
      <${DisplayPathCard} />
      <${PreferenceCard} />
      <${UpscalingCard} />
    </div>
  </section>`;
}
