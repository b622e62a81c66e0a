// Sentinel: whether Tavrin watches the settings it saved as the reference,
// what each watch pass costs against its budget, the alerts it raised (with
// what the auto-restorer did about each), the reference itself (labels and
// states, never the values) and the auto-restorer's switch and exclusions.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { openPageAt } from '../router.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { Chart } from '../plots.js';
import { usePost, useRead } from './parts.js';

const when = (ts) => (typeof ts === 'number' ? new Date(ts * 1000).toLocaleString() : '—');

// Reads one route, again whenever `version` changes.
function useReadAt(path, version) {
  const read = useRead(path);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) first.current = false;
    else read.reload();
  }, [version]);
  return [read.data, read.error];
}

function CpuPlot({ status }) {
  const hist = Array.isArray(status.cpu_hist) ? status.cpu_hist : [];
  if (!hist.length) return html`<p class="muted" data-testid="sentinel-cpu-empty">No watch pass has run yet, so there is no cost to show.</p>`;
  const budget = status.tick_budget_ms;
  const xs = hist.map((_, i) => i + 1);
  const cpu = hist.map((h) => h.cpu_ms);
  return html`<${Chart} testid="sentinel-cpu-plot" height=${160}
    data=${[xs, cpu, xs.map(() => budget)]}
    series=${[
      { label: 'CPU time of the pass', color: '--accent', unit: 'ms', digits: 3, points: true },
      { label: 'Budget', color: '--warn', unit: 'ms', digits: 0, dash: [6, 4] },
    ]}
    x=${{ label: 'Pass', digits: 0, ticks: xs.length <= 20 ? xs : undefined }} y=${{ label: 'CPU time', unit: 'ms', digits: 2 }}
    table=${{ head: ['Pass', 'CPU time (ms)', 'Interval (s)'], rows: hist.map((h, i) => [i + 1, h.cpu_ms, h.interval_s]) }} />`;
}

function StatusCard({ version, onChanged }) {
  const [status, error] = useReadAt('/api/sentinel/status', version);
  const act = usePost(onChanged);
  if (error) return html`<div class="card card-span"><${Refusal} error=${error} testid="sentinel-status-error" /></div>`;
  if (!status) return html`<div class="card card-span"><p class="muted">Reading the sentinel…</p></div>`;
  const watching = status.running === true && status.mode_ok === true;
  return html`<div class="card card-span" data-testid="sentinel-status" data-running=${String(status.running === true)}>
    <div class="card-head"><div class="card-title">Watch</div></div>
    ${watching
      ? html`<p class="note note-ok" data-testid="sentinel-watching">Watching your settings</p>`
      : status.mode_ok === false
        ? html`<p data-testid="sentinel-watching">Not watching: the sentinel runs only in Sentinel mode.
            <a href="#/settings" data-testid="sentinel-mode-link" onClick=${(e) => { e.preventDefault(); openPageAt('settings', 'mode-card'); }}>Choose the mode in Settings</a></p>`
        : html`<p data-testid="sentinel-watching">Not watching: the watcher is stopped.</p>`}
    <ul class="plain-list">
      <li data-testid="sentinel-interval">Checks every ${status.interval_s ?? '—'} s${status.backoff_active
        ? html` (slowed down from ${status.base_interval_s} s while the PC is busy)` : null}</li>
      <li data-testid="sentinel-last-pass">Last pass: ${when(status.last_tick)}${typeof status.last_tick_cpu_ms === 'number' ? `, ${status.last_tick_cpu_ms} ms of CPU time` : ''}</li>
      <li data-testid="sentinel-baseline-line">Reference: ${status.baseline_at ? `${status.baseline_count} settings, saved ${when(status.baseline_at)}` : 'none saved yet'}</li>
    </ul>
    ${status.store_problem ? html`<div class="note note-warn" data-testid="sentinel-problem">${status.store_problem}</div>` : null}
    <${CpuPlot} status=${status} />
    ${!watching
      ? html`<div class="choice"><button type="button" class="btn" disabled=${act.busy} data-testid="sentinel-retry" onClick=${() => act.send('/api/sentinel/retry')}>Retry</button></div>`
      : null}
    ${act.answer ? html`<p class="muted" data-testid="sentinel-retry-answer">${act.answer.message}</p>` : null}
    <${Refusal} error=${act.error} testid="sentinel-retry-error" />
  </div>`;
}

const KIND = {
  drift: ['Changed', 'warn'],
  drift_sensitive: ['Sensitive setting changed', 'bad'],
  perf: ['Performance', 'info'],
};
const RESTORE_WORDS = { applied: 'Restored', flapping: 'Flapping' };

function RestoreVerdict({ alert }) {
  if (!alert.restore) return null;
  const word = alert.restored === true || alert.restore === 'applied' ? 'Restored' : alert.restore_note ? RESTORE_WORDS.flapping : 'Not restored';
  const detail = alert.restore_note || alert.restore_detail;
  return html`<div class="muted" data-testid="alert-restore" data-restore=${alert.restore}>Auto-restore: ${word}${detail ? ` — ${detail}` : ''}</div>`;
}

function AlertRow({ alert, onAcked }) {
  const act = usePost(onAcked);
  const [kind, tone] = KIND[alert.kind] || [alert.kind, 'neutral'];
  return html`<li class="restore-row" data-testid="sentinel-alert" data-id=${alert.id} data-acked=${String(alert.acked === true)}>
    <div class="restore-row-head">
      <span class=${`chip chip-${tone}`} data-testid="alert-kind" data-kind=${alert.kind}>${kind}</span>
      <span class="restore-label">${alert.label || alert.setting_id || alert.game}</span>
      <span class="muted-inline">${when(alert.ts)}</span>
    </div>
    <div data-testid="alert-message">${alert.message}</div>
    ${alert.was != null || alert.now != null
      ? html`<div class="muted-inline" data-testid="alert-was-now">${alert.kind === 'perf' ? 'Earlier median' : 'Was'}: ${alert.was ?? '—'} · ${alert.kind === 'perf' ? 'This session’s 1 % low' : 'Now'}: ${alert.now ?? '—'}</div>`
      : null}
    <${RestoreVerdict} alert=${alert} />
    ${alert.acked ? null : html`<button type="button" class="btn btn-small" disabled=${act.busy} data-testid="alert-ack"
      onClick=${() => act.send('/api/sentinel/alerts/ack', { id: alert.id })}>Acknowledge</button>`}
    <${Refusal} error=${act.error} testid="alert-ack-error" />
  </li>`;
}

function AlertsCard({ version, onChanged }) {
  const [feed, error] = useReadAt('/api/sentinel/alerts', version);
  const act = usePost(onChanged);
  if (error) return html`<div class="card card-span"><${Refusal} error=${error} testid="sentinel-alerts-error" /></div>`;
  const alerts = feed ? feed.alerts || [] : [];
  return html`<div class="card card-span" data-testid="sentinel-alerts">
    <div class="card-head">
      <div class="card-title">Alerts</div>
      <span class="badge" data-testid="sentinel-unacked" data-count=${feed ? feed.unacked : ''}>${feed ? `${feed.unacked} not acknowledged` : '…'}</span>
      ${feed && feed.unacked ? html`<button type="button" class="btn btn-small" disabled=${act.busy} data-testid="alert-ack-all"
        onClick=${() => act.send('/api/sentinel/alerts/ack', { id: 'all' })}>Acknowledge all</button>` : null}
    </div>
    <${Refusal} error=${act.error} testid="alert-ack-all-error" />
    ${feed && !alerts.length ? html`<p class="muted">No alerts: nothing has changed since the reference was saved.</p>` : null}
    <ul class="plain-list restore-rows">${alerts.map((a) => html`<${AlertRow} key=${a.id} alert=${a} onAcked=${onChanged} />`)}</ul>
  </div>`;
}

function BaselineCard({ version, onChanged }) {
  const [view, error] = useReadAt('/api/sentinel/baseline', version);
  const [asking, setAsking] = useState(false);
  const act = usePost(onChanged);
  const busy = act.busy;
  const refresh = async () => {
    await act.send('/api/sentinel/rebaseline');
    setAsking(false);
  };
  if (error) return html`<div class="card card-span"><${Refusal} error=${error} testid="sentinel-baseline-error" /></div>`;
  const byCat = new Map();
  for (const [id, s] of Object.entries((view && view.settings) || {})) {
    const cat = s.cat || 'Other';
    if (!byCat.has(cat)) byCat.set(cat, []);
    byCat.get(cat).push({ id, ...s });
  }
  return html`<div class="card card-span" data-testid="sentinel-baseline">
    <div class="card-head">
      <div class="card-title">Reference settings</div>
      <button type="button" class="btn btn-small" disabled=${busy} data-testid="sentinel-rebaseline" onClick=${() => setAsking(true)}>Refresh baseline…</button>
    </div>
    ${view ? html`<p class="muted" data-testid="sentinel-baseline-at">${view.captured_at ? `${view.count} settings, saved ${when(view.captured_at)}` : 'No reference has been saved yet.'}</p>` : null}
    ${view && view.baseline_problem ? html`<div class="note note-warn" data-testid="sentinel-baseline-problem">${view.baseline_problem}</div>` : null}
    ${act.answer ? html`<p class="muted" data-testid="sentinel-rebaseline-answer">${act.answer.message}</p>` : null}
    <${Refusal} error=${act.error} testid="sentinel-rebaseline-error" />
    ${[...byCat].map(
      ([cat, rows]) => html`<details class="restore-group" data-testid="sentinel-baseline-group">
        <summary class="restore-heading">${cat} (${rows.length})</summary>
        <ul class="plain-list">${rows.map((r) => html`<li data-testid="sentinel-baseline-row" data-id=${r.id}>${r.label}
          <span class="muted-inline">${r.state}</span>${r.sensitive ? html` <span class="chip chip-warn">Sensitive</span>` : null}</li>`)}</ul>
      </details>`,
    )}
    ${asking
      ? html`<${ConfirmDialog} title="Refresh the reference?" confirmLabel="Refresh baseline" busy=${busy}
          onConfirm=${refresh} onCancel=${() => setAsking(false)} testid="sentinel-rebaseline-dialog">
          <p>The current state of these settings becomes the new reference, and the sentinel's memory of the changes it has already seen is cleared.</p>
        </${ConfirmDialog}>`
      : null}
  </div>`;
}

function AutoRestoreCard({ version, onChanged }) {
  const [status, error] = useReadAt('/api/sentinel/restore/status', version);
  const act = usePost(onChanged);
  const busy = act.busy;
  const send = (body) => act.send('/api/sentinel/restore/config', body);
  if (error) return html`<div class="card card-span"><${Refusal} error=${error} testid="autorestore-status-error" /></div>`;
  if (!status) return html`<div class="card card-span"><p class="muted">Reading the auto-restorer…</p></div>`;
  const excluded = new Set(status.exclusions || []);
  const toggle = (id, on) => send({ exclusions: (status.supported || []).map((s) => s.id).filter((s) => (s === id ? !on : excluded.has(s))) });
  const now = Date.now() / 1000;
  return html`<div class="card card-span" data-testid="autorestore" data-enabled=${String(status.enabled === true)}>
    <div class="card-head"><div class="card-title">Auto-restore</div></div>
    <label><input type="checkbox" role="switch" checked=${status.enabled === true} disabled=${busy} data-testid="autorestore-switch"
      onChange=${(e) => send({ enabled: e.currentTarget.checked })} /> Put changed settings back to the reference on its own</label>
    <p class="muted" data-testid="autorestore-counters">Put back: ${status.heals ?? 0} · Refused: ${status.refused ?? 0}</p>
    ${status.store_problem ? html`<div class="note note-warn">${status.store_problem}</div>` : null}
    <${Refusal} error=${act.error} testid="autorestore-error" />
    ${(status.flapping || []).length
      ? html`<ul class="plain-list" data-testid="autorestore-flapping">${status.flapping.map((f) => html`<li>${f[0]}: waiting, about
          ${Math.max(0, Math.round((f[2] ?? now) + (status.flap_window_s || 0) - now))} s left</li>`)}</ul>`
      : null}
    <details>
      <summary>Settings it may put back (${(status.supported || []).length})</summary>
      <ul class="plain-list" data-testid="autorestore-exclusions">${(status.supported || []).map((s) => html`<li>
        <label><input type="checkbox" checked=${!excluded.has(s.id)} disabled=${busy} data-id=${s.id}
          onChange=${(e) => toggle(s.id, e.currentTarget.checked)} /> ${s.label}</label></li>`)}</ul>
    </details>
    ${(status.ledger || []).length
      ? html`<ul class="plain-list" data-testid="autorestore-ledger">${status.ledger.map((r) => html`<li>${r.label || r.setting_id}: ${r.code}${r.detail ? ` — ${r.detail}` : ''}</li>`)}</ul>`
      : null}
  </div>`;
}

export function SentinelPage() {
  const [version, setVersion] = useState(0);
  const changed = () => setVersion((v) => v + 1);
  return html`<section class="page" data-testid="page-sentinel">
    <header class="page-head">
      <div>
        <h1>Sentinel</h1>
        <p class="muted">Watches the settings Tavrin saved as the reference and tells you when one changes.</p>
      </div>
    </header>
    <div class="cards cards-two">
      <${StatusCard} version=${version} onChanged=${changed} />
      <${AlertsCard} version=${version} onChanged=${changed} />
      <${AutoRestoreCard} version=${version} onChanged=${changed} />
      <${BaselineCard} version=${version} onChanged=${changed} />
    </div>
  </section>`;
}
