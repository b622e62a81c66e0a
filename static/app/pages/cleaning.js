// Cleaning: choose what to delete, see exactly what that touches and what
// cannot be undone, and only then delete. The shader-cache note appears when
// Tavrin has something to say about the shader cache.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { Refusal, StepReport, useAction } from '../components.js';
import { CleaningConfirm, refreshActive, StartupItems } from './modules.js';

// The cleaning options with Tavrin's defaults.
const OPTIONS = [
  { key: 'temp_files', on: true, label: 'Temporary files' },
  { key: 'windows_update_cache', on: true, label: 'Windows Update download cache' },
  { key: 'recycle_bin', on: true, label: 'Recycle Bin' },
  { key: 'browser_cache', on: false, label: 'Browser caches (Chrome, Edge, Firefox)' },
  { key: 'error_reports', on: false, label: 'Windows error reports' },
  { key: 'event_logs', on: false, label: 'Event logs' },
  { key: 'disk_cleanup', on: false, label: 'Windows Disk Cleanup' },
];

function ShaderNote() {
  const [note, setNote] = useState(null);
  useEffect(() => {
    getJson('/api/cleaning/shader-cache').then(setNote).catch(() => {});
  }, []);
  if (!note || note.show !== true) return null;
  return html`<div class="card card-note" data-testid="shader-note">
    <div class="card-title">Shader cache</div>
    ${note.note ? html`<p>${typeof note.note === 'string' ? note.note : JSON.stringify(note.note)}</p>` : null}
    ${note.message ? html`<p class="muted">${note.message}</p>` : null}
  </div>`;
}

export function CleaningPage() {
  const [options, setOptions] = useState(() => Object.fromEntries(OPTIONS.map((o) => [o.key, o.on])));
  const [preview, setPreview] = useState(null);
  const [confirming, setConfirming] = useState(false);
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const [busy, run] = useAction();
  const [doing, setDoing] = useState(null);

  const change = (key, on) => {
    setOptions((o) => ({ ...o, [key]: on }));
    setPreview(null); // a preview holds only for the choices it was made for
  };
  const ask = () =>
    run(async () => {
      setDoing('preview');
      setError(null);
      setReport(null);
      try {
        setPreview({ for: options, value: await postJson('/api/cleaning/preview', options) });
      } catch (e) {
        setError(e);
      } finally {
        setDoing(null);
      }
    });
  const clean = () =>
    run(async () => {
      setConfirming(false);
      setDoing('clean');
      setError(null);
      try {
        setReport(await postJson('/api/module/cleaning/apply', preview.for));
      } catch (e) {
        setError(e);
      } finally {
        setDoing(null);
        setPreview(null);
      }
      await refreshActive();
    });
  const p = preview && preview.value;
  const warnings = p ? [...(p.permanent_warnings || []), ...(p.warnings || [])] : [];
  return html`<section class="page" data-testid="page-cleaning">
    <header class="page-head"><h1>Cleaning</h1></header>
    <div class="cards cards-two cleaning-top">
      <div class="card">
        <div class="card-title">What to delete</div>
        <ul class="opt-list" data-testid="cleaning-options">
          ${OPTIONS.map(
            (o) => html`<li class="opt"><label class="opt-label">
              <input type="checkbox" checked=${options[o.key] === true} data-testid=${`clean-${o.key}`}
                onChange=${(e) => change(o.key, e.currentTarget.checked)} />
              <span class="opt-name">${o.label}</span></label></li>`,
          )}
        </ul>
        <div class="choice">
          <button type="button" class="btn btn-primary" disabled=${busy} data-testid="cleaning-preview" onClick=${ask}>
            ${doing === 'preview' ? 'Checking…' : 'Show what this deletes'}</button>
          <button type="button" class="btn btn-danger" disabled=${busy || !p} data-testid="cleaning-start" onClick=${() => setConfirming(true)}>
            ${doing === 'clean' ? 'Deleting…' : 'Delete…'}</button>
        </div>
      </div>
      <div class="card">
        <div class="card-title">What this deletes</div>
        ${p
          ? html`<div data-testid="cleaning-preview-result">
              ${warnings.length
                ? html`<ul class="warn-list" data-testid="permanent-warnings">${warnings.map((w) => html`<li>${w}</li>`)}</ul>`
                : null}
              <p>${p.message}</p>
              <ul class="plain-list mono">${(p.paths || []).map((x) => html`<li>${x}</li>`)}</ul>
              ${p.recycle_bin ? html`<p class="muted">The Recycle Bin is emptied.</p>` : null}
              ${p.disk_cleanup ? html`<p class="muted">Windows Disk Cleanup runs with its saved choices.</p>` : null}
            </div>`
          : html`<p class="muted">Choose what to delete, then ask what that touches. Nothing is deleted before you confirm.</p>`}
      </div>
    </div>
    <${Refusal} error=${error} />
    <${StepReport} report=${report} title="Cleaning" />
    <${ShaderNote} />
    <div class="card">
      <div class="card-title">Starts with Windows</div>
      <${StartupItems} />
    </div>
    ${confirming && p ? html`<${CleaningConfirm} preview=${p} onCancel=${() => setConfirming(false)} onConfirm=${clean} />` : null}
  </section>`;
}
