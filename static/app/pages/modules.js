// Modules: one card per optimization module, in the order Tavrin lists them.
// Each card shows what the module reports about this PC (a view made for the
// module where there is one, else every value of its status), which of its
// settings are in their optimized state right now, and Apply and Restore
// with the module's step report line by line. Nothing is sent twice: a
// button is busy until its answer is back, and a refusal is shown as Tavrin
// worded it.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { createStore, useStore } from '../store.js';
import { ConfirmDialog, KeyValue, Refusal, StepReport, TagChip, useAction } from '../components.js';
import { openPage } from '../router.js';
import { NetworkView } from './network_view.js';

// GET /api/tweaks/active, shared by every card; refreshed after each change.
const activeState = createStore({ loaded: false, value: null, error: null });

export function refreshActive() {
  return getJson('/api/tweaks/active')
    .then((v) => activeState.set({ loaded: true, value: v, error: null }))
    .catch((e) => activeState.set((s) => ({ ...s, loaded: true, error: e })));
}

const enc = encodeURIComponent;

function ActiveBadges({ id }) {
  const a = useStore(activeState);
  const panel = a.value && a.value.panels && a.value.panels[id];
  if (!a.loaded) return html`<p class="muted">Checking which settings are active…</p>`;
  if (a.error) return html`<${Refusal} error=${a.error} testid=${`active-error-${id}`} />`;
  if (!panel) return null;
  const list = Array.isArray(panel.active) ? panel.active : [];
  return html`<div class="active" data-testid=${`active-${id}`}>
    <div class="active-head">
      <span class="muted-inline" data-testid="active-head">${list.length ? 'Active on this PC now:' : 'None of its settings is active on this PC now.'}</span>
    </div>
    <div class="badges">
      ${list.map(
        (t) => html`<span class=${t.sensitive ? 'badge badge-active badge-sensitive' : 'badge badge-active'} data-testid="active-badge"
            data-id=${t.id} title=${t.sensitive ? 'A security-sensitive setting' : ''}>
          ${t.label || t.id}${t.sensitive ? html` <span class="badge-flag">sensitive</span>` : null}
        </span>`,
      )}
    </div>
  </div>`;
}

// ---- Views of a module's status ------------------------------------------------------

// A setting's state in plain words: whether Tavrin's change is in place.
const STATE_WORDS = {
  applied: 'In place',
  not_applied: 'Not in place',
  partial: 'Partly in place',
  unknown: 'Could not be read',
  unavailable: 'Not available on this PC',
};

function StateChip({ state }) {
  if (!state) return null;
  return html`<span class=${`chip chip-state chip-state-${state}`} data-testid="state-chip" data-state=${state}>${STATE_WORDS[state] || String(state).replace(/_/g, ' ')}</span>`;
}

// The values behind a row (registry names, numbers, reasons in Windows'
// terms): one click away, never the first thing a row says.
function Values({ children, testid = 'row-values' }) {
  return html`<details class="row-values" data-testid=${testid}><summary>Values</summary>${children}</details>`;
}

// "3 of 12 in place": the card's state in one line, from its rows' states.
function summaryLine(states, noun) {
  const known = states.filter(Boolean);
  if (!known.length) return null;
  const on = known.filter((x) => x === 'applied').length;
  return `${on} of ${known.length} ${noun} in place.`;
}

export function ModuleSummary({ text }) {
  return text ? html`<p class="module-summary" data-testid="module-summary">${text}</p>` : null;
}

// The OS module: its tweak catalogue with the default selection; the
// selection is the apply body (a list of tweak keys).
function OsView({ status, options, setOptions }) {
  const [catalogue, setCatalogue] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    getJson('/api/module/os/tweaks')
      .then((c) => {
        setCatalogue(c);
        setOptions((o) => o || Object.keys(c).filter((k) => c[k].selected_by_default === true));
      })
      .catch(setError);
  }, []);
  if (error) return html`<${Refusal} error=${error} />`;
  if (!catalogue) return html`<p class="muted">Loading the tweak list…</p>`;
  const selected = new Set(options || []);
  const detail = (status && status.detail) || {};
  // From the current selection, not this render's: two clicks before the
  // next render must both count.
  const toggle = (k) =>
    setOptions((o) => {
      const now = new Set(o || []);
      return Object.keys(catalogue).filter((x) => (x === k ? !now.has(x) : now.has(x)));
    });
  return html`<${ModuleSummary} text=${summaryLine(Object.keys(catalogue).map((k) => detail[k] && detail[k].state), 'changes')} />
  <ul class="opt-list" data-testid="os-tweaks">
    ${Object.entries(catalogue).map(
      ([k, t]) => html`<li class="opt" data-testid="os-tweak" data-key=${k}>
        <label class="opt-label">
          <input type="checkbox" checked=${selected.has(k)} onChange=${() => toggle(k)} data-testid=${`tweak-${k}`} />
          <span class="opt-name">${t.label}</span>
          <${StateChip} state=${detail[k] && detail[k].state} />
          ${t.selected_by_default ? null : html`<span class="muted-inline">not selected by default</span>`}
        </label>
        <div class="opt-desc">${t.desc}</div>
        ${detail[k] && detail[k].state !== 'applied' && detail[k].reason
          ? html`<${Values}><div class="opt-why">${detail[k].reason}</div></${Values}>`
          : null}
      </li>`,
    )}
  </ul>`;
}

// Option flags with their defaults: the apply body is an object of them.
function Flags({ flags, options, setOptions, testid }) {
  const defaults = Object.fromEntries(flags.map((f) => [f.key, f.on]));
  const current = options || defaults;
  useEffect(() => {
    if (!options) setOptions(current);
  }, []);
  // Each change applies to the current choices, not this render's, so two
  // clicks before the next render both count.
  const flip = (key, on) => setOptions((o) => ({ ...(o || defaults), [key]: on }));
  return html`<ul class="opt-list" data-testid=${testid}>
    ${flags.map(
      (f) => html`<li class="opt">
        <label class="opt-label">
          <input type="checkbox" checked=${current[f.key] === true} data-testid=${`flag-${f.key}`}
            onChange=${(e) => flip(f.key, e.currentTarget.checked)} />
          <span class="opt-name">${f.label}</span>
          ${f.state !== undefined ? html`<${StateChip} state=${f.state} />` : null}
        </label>
        ${f.desc ? html`<div class="opt-desc">${f.desc}</div>` : null}
        ${f.values ? html`<${Values}>${f.values}</${Values}>` : null}
      </li>`,
    )}
  </ul>`;
}

const CPU_FLAGS = [
  {
    key: 'timer_resolution',
    on: true,
    label: 'Ask Windows for a fast timer while Tavrin runs',
    desc: "A request of Tavrin's own process, released when it quits. On Windows 11 22H2 and later it also sets the flag that lets a program's timer request count while its window is in the background; older Windows has no such flag.",
  },
  {
    key: 'disable_throttle',
    on: true,
    label: 'Show the processor power-throttling setting in Power Options',
    desc: 'Makes a hidden Windows power setting visible; it changes nothing by itself.',
  },
  {
    key: 'win32_priority',
    on: true,
    label: 'Give the program in front more processor time',
    desc: 'Windows favours the window you are using, such as your game, over programs in the background.',
  },
  {
    key: 'disable_dynamic_tick',
    on: false,
    label: 'Keep the system timer ticking steadily (takes effect after a restart)',
    desc: 'A boot option: Windows stops pausing its timer tick while idle.',
  },
  {
    key: 'disable_hpet',
    on: false,
    label: 'Stop forcing the HPET clock (takes effect after a restart)',
    desc: "A boot option: Windows uses its own choice of clock instead of the platform's HPET.",
  },
];

function CpuView({ status, options, setOptions }) {
  const s = status || {};
  return html`<div class="view-cpu">
    <dl class="facts">
      <div><dt>Processor</dt><dd>${s.cpu_vendor || '—'} · ${s.cores ?? '—'} cores, ${s.threads ?? '—'} threads</dd></div>
      <div><dt>Clock</dt><dd>${typeof s.freq_mhz === 'number' ? `${s.freq_mhz} MHz` : s.freq_reason || '—'}${typeof s.max_freq_mhz === 'number' ? ` of ${s.max_freq_mhz} MHz` : ''}</dd></div>
    </dl>
    <${Flags} testid="cpu-flags" flags=${CPU_FLAGS.map((f) =>
      f.key === 'win32_priority'
        ? {
            ...f,
            state: s.win32_priority_sep === null || s.win32_priority_sep === undefined ? 'unknown' : s.priority_optimized ? 'applied' : 'not_applied',
            values: `Win32PrioritySeparation ${s.win32_priority_sep ?? '—'}${s.win32_priority_reason ? ` · ${s.win32_priority_reason}` : ''}`,
          }
        : f)}
      options=${options} setOptions=${setOptions} />
  </div>`;
}

// What the chosen plan sets itself for the settings below, as its scheme on
// this PC holds them, each beside the value now where they differ.
function PlanValues({ name, plan, subs }) {
  if (!plan) return null;
  if (!plan.on_pc)
    return html`<p class="muted" data-testid="power-plan-values" data-on-pc="false">${name} is not on this PC yet: Windows makes it from its own template when you apply, so Tavrin can read the values it sets only then.</p>`;
  const rows = Object.entries(subs).filter(([k]) => plan.values && plan.values[k]);
  return html`<div data-testid="power-plan-values" data-on-pc="true">
    <p class="muted">${name} sets these itself:</p>
    <ul class="plain-list">
      ${rows.map(([k, v]) => {
        const own = plan.values[k];
        const differs = own.value !== null && v.current !== null && v.current !== undefined && own.value !== v.current;
        return html`<li data-testid="power-plan-value" data-key=${k} data-differs=${differs ? 'true' : 'false'}>
          ${v.label}: ${own.display}${differs ? html`<span class="muted-inline"> (now ${v.display})</span>` : null}</li>`;
      })}
    </ul>
  </div>`;
}

function PowerView({ status, options, setOptions }) {
  const s = status || {};
  const subs = s.sub_values && typeof s.sub_values === 'object' ? s.sub_values : {};
  const plans = Array.isArray(s.available_plans) ? s.available_plans : [];
  const current = options || {
    plan: 'ultimate',
    ...Object.fromEntries(Object.entries(subs).map(([k, v]) => [k, v.default_on === true])),
  };
  useEffect(() => {
    if (!options && status) setOptions(current);
  }, [status]);
  const set = (patch) => setOptions((o) => ({ ...(o || current), ...patch }));
  const names = s.plan_names && typeof s.plan_names === 'object' ? s.plan_names : {};
  const planName = (p) => names[p] || String(p).replace(/_/g, ' ');
  return html`<div class="view-power">
    <dl class="facts">
      <div><dt>Active plan</dt><dd data-testid="power-plan">${s.active_plan_name || s.active_plan || '—'}</dd></div>
      ${s.ultimate_note ? html`<div><dt>Ultimate Performance</dt><dd>${s.ultimate_note}</dd></div>` : null}
      ${s.recovery_error ? html`<div><dt>Recovery</dt><dd class="text-bad">${s.recovery_error}</dd></div>` : null}
    </dl>
    <label class="field">
      <span>Plan to switch to</span>
      <select value=${current.plan === false ? '' : current.plan} data-testid="power-plan-choice"
        onChange=${(e) => set({ plan: e.currentTarget.value || false })}>
        <option value="">Leave the plan as it is</option>
        ${['ultimate', ...plans.filter((p) => p !== 'ultimate')].map((p) => html`<option value=${p}>${planName(p)}</option>`)}
      </select>
    </label>
    ${current.plan
      ? html`<p class="muted" data-testid="power-plan-note">Switching to ${planName(current.plan)} brings that plan's own values for the settings below, the boxes you leave unticked too; the ticked boxes are then set on top. After Apply, the card lists every setting that changed.</p>
        <${PlanValues} name=${planName(current.plan)} plan=${(s.plan_values || {})[current.plan]} subs=${subs} />`
      : null}
    <${ModuleSummary} text=${summaryLine(Object.values(subs).map((v) => (v.optimized ? 'applied' : 'not_applied')), 'plugged-in settings')} />
    <ul class="opt-list" data-testid="power-subs">
      ${Object.entries(subs).map(
        ([k, v]) => html`<li class="opt" data-testid="power-sub" data-key=${k}>
          <label class="opt-label">
            <input type="checkbox" checked=${current[k] === true} data-testid=${`flag-${k}`} onChange=${(e) => set({ [k]: e.currentTarget.checked })} />
            <span class="opt-name">${v.label}</span>
            <${StateChip} state=${v.optimized ? 'applied' : 'not_applied'} />
          </label>
          <${Values}>Plugged in now: ${v.display ?? '—'} · Tavrin sets: ${v.target_display ?? '—'}</${Values}>
        </li>`,
      )}
    </ul>
  </div>`;
}

function InputView({ status, onChanged }) {
  const s = status || {};
  const rows = Array.isArray(s.rows) ? s.rows : [];
  const [busy, run] = useAction();
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const revert = (id) =>
    run(async () => {
      setError(null);
      try {
        setReport(await postJson('/api/input/restore', { items: [id] }));
      } catch (e) {
        setError(e);
      }
      await onChanged();
    });
  const value = (v) => (v === null || v === undefined ? 'not set' : Array.isArray(v) ? v.join(', ') : String(v));
  return html`<div class="view-input">
    <${ModuleSummary} text=${summaryLine(rows.map((r) => (r.applied ? 'applied' : 'not_applied')), 'settings')} />
    <ul class="opt-list" data-testid="input-rows">
      ${rows.map(
        (r) => html`<li class="opt" data-testid="input-row" data-id=${r.id}>
          <div class="opt-label">
            <span class="opt-name">${r.label}</span>
            <${StateChip} state=${r.applied ? 'applied' : 'not_applied'} />
            ${r.reboot_required ? html`<span class="muted-inline">after a restart</span>` : null}
            ${r.changed_by_tavrin
              ? html`<button type="button" class="btn btn-small" disabled=${busy} data-testid=${`revert-${r.id}`} onClick=${() => revert(r.id)}>Revert</button>`
              : null}
          </div>
          <${Values}>
            <table class="table table-compact">
              <thead><tr><th>Value</th><th>Now</th><th>Tavrin sets</th></tr></thead>
              <tbody>${(r.targets || []).map(
                (t) => html`<tr><td>${t.name}</td><td>${t.state === 'present' ? value(t.value) : t.reason || t.state}</td><td>${value(t.target_value)}</td></tr>`,
              )}</tbody>
            </table>
          </${Values}>
        </li>`,
      )}
    </ul>
    ${s.queue && s.queue.note ? html`<p class="muted">${s.queue.note}</p>` : null}
    ${s.timer_resolution && s.timer_resolution.note
      ? html`<p class="muted" data-testid="input-timer-note">${s.timer_resolution.note}
          <span class="muted-inline"> The Processor module's timer option is a request of Tavrin's own process while it runs, not a global setting.</span></p>`
      : null}
    <${Refusal} error=${error} />
    <${StepReport} report=${report} title="Revert" />
  </div>`;
}

function AudioView({ status }) {
  const s = status || {};
  const values = s.values && typeof s.values === 'object' ? s.values : {};
  const devices = Array.isArray(s.devices) ? s.devices : [];
  const guidance = Array.isArray(s.guidance) ? s.guidance : [];
  return html`<div class="view-audio">
    <${ModuleSummary} text=${summaryLine(Object.values(values).map((v) => (v.at_target ? 'applied' : 'not_applied')), 'settings')} />
    <ul class="opt-list" data-testid="audio-values">
      ${Object.entries(values).map(
        ([k, v]) => html`<li class="opt" data-key=${k}>
          <div class="opt-label"><span class="opt-name">${v.label}</span><${StateChip} state=${v.at_target ? 'applied' : 'not_applied'} /></div>
          <${Values}>Now: ${v.state === 'present' ? String(v.value) : v.state} · Tavrin sets: ${String(v.target)}${v.target_is_windows_default ? ' (the Windows default)' : ''}</${Values}>
        </li>`,
      )}
    </ul>
    <div class="sub-title">Output devices</div>
    ${s.devices_read === false
      ? html`<p class="muted">${s.devices_reason || 'The devices could not be read.'}</p>`
      : html`<ul class="plain-list">${devices.map((d) => html`<li>${d.name} <span class="muted-inline">${d.status}</span></li>`)}</ul>`}
    <details class="row-values" data-testid="audio-guidance"><summary>${guidance.length} steps you can take by hand</summary>
      <ul class="guide">${guidance.map((g) => html`<li><strong>${g.title}</strong><div class="opt-desc">${g.detail}</div></li>`)}</ul>
    </details>
  </div>`;
}

const ADVANCED_OWNED = [
  { key: 'power_throttling_off', status: 'power_throttling_off', label: 'Power throttling off' },
  { key: 'mpo_off', status: 'mpo_off', label: 'Multiplane overlay (MPO) off' },
  { key: 'paging_executive', status: 'paging_executive_off', label: 'Keep kernel code in memory (paging executive off)' },
  { key: 'tdr_delay', status: 'tdr_delay', label: 'Longer GPU driver time-out (TdrDelay)' },
];
const ADVANCED_DEFERRED = [
  ['gpu_msi', 'GPU MSI mode'],
  ['dns_cloudflare', 'custom DNS'],
  ['core_parking_off', 'CPU core parking'],
  ['nvidia_max_perf', 'NVIDIA maximum-performance mode'],
  ['msi_all_devices', 'all-device MSI mode'],
  ['disable_idle', 'CPU idle-state changes'],
];

function AdvancedView({ status, options, setOptions }) {
  const s = status || {};
  const flags = ADVANCED_OWNED.map((o) => ({
    key: o.key,
    on: false,
    label: o.label,
    state: o.key === 'tdr_delay' ? (s.tdr_delay === 10 ? 'applied' : 'not_applied') : s[o.status] === true ? 'applied' : 'not_applied',
  }));
  return html`<div class="view-advanced">
    <${ModuleSummary} text=${summaryLine(flags.map((f) => f.state), 'changes')} />
    <${Flags} testid="advanced-flags" flags=${flags} options=${options} setOptions=${setOptions} />
    <div class="sub-title">Withheld</div>
    <ul class="guide" data-testid="advanced-withheld">
      <li><strong>Turn virtualization-based security off</strong>
        <div class="opt-desc">Never applied: it weakens this PC's protection. ${s.vbs_disabled ? 'It is off on this PC already.' : ''}</div></li>
      <li><strong>Turn CPU speculative-execution mitigations off</strong>
        <div class="opt-desc">Never applied: it weakens this PC's protection. ${s.mitigation_reason || ''}</div></li>
    </ul>
    <div class="sub-title">Not applied yet</div>
    <p class="opt-desc" data-testid="advanced-deferred">This build cannot yet restore these to their exact earlier state, so it does not change them: ${ADVANCED_DEFERRED.map(([, l]) => l).join(', ')}.</p>
  </div>`;
}

function ToolsView({ status }) {
  const tools = (status && status.tools) || {};
  const [busy, run] = useAction();
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  const launch = (k) =>
    run(async () => {
      setError(null);
      setAnswer(null);
      try {
        setAnswer(await postJson(`/api/tools/launch/${enc(k)}`));
      } catch (e) {
        setError(e);
      }
    });
  const entries = Object.values(tools);
  const installed = entries.filter((t) => t.installed === true).length;
  return html`<div class="view-tools">
    <${ModuleSummary} text=${entries.length ? `${installed} of ${entries.length} outside tools are installed on this PC.` : null} />
    <details class="row-values" data-testid="tools-list"><summary>The tools</summary>
    <table class="table" data-testid="tools">
      <thead><tr><th>Tool</th><th>Installed</th><th></th></tr></thead>
      <tbody>
        ${Object.entries(tools).map(
          ([k, t]) => html`<tr data-testid="tool" data-key=${k}>
            <td><strong>${t.name}</strong><div class="opt-desc">${t.desc}</div>${t.note ? html`<div class="opt-why">${t.note}</div>` : null}</td>
            <td>${t.installed === true ? 'yes' : t.installed === false ? 'no' : 'unknown'}</td>
            <td><button type="button" class="btn btn-small" disabled=${busy || t.installed !== true} data-testid=${`launch-${k}`}
              onClick=${() => launch(k)}>Launch</button></td>
          </tr>`,
        )}
      </tbody>
    </table>
    </details>
    <${Refusal} error=${error} />
    <${StepReport} report=${answer} title="Launch" />
  </div>`;
}

const STARTUP_STATE = { on: 'On', off: 'Off', one_time: 'Runs once', unknown: 'Unknown', unreadable: 'Unreadable' };

// The programs Windows starts at sign-in, each with its switch; "put back"
// turns on again only what Tavrin itself turned off.
export function StartupItems() {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const [busy, run] = useAction();
  const [report, setReport] = useState(null);
  const load = useCallback(() => getJson('/api/module/cleaning/startup').then(setItems).catch(setError), []);
  useEffect(() => {
    load();
  }, []);
  const act = (path, item) =>
    run(async () => {
      setError(null);
      try {
        setReport(await postJson(`/api/module/cleaning/startup/${path}`, { name: item.name, location: item.location }));
      } catch (e) {
        setError(e);
      }
      await load();
      await refreshActive();
    });
  return html`<div class="view-startup" data-testid="startup-items">
    ${items === null && !error ? html`<p class="muted">Reading the startup list…</p>` : null}
    <table class="table">
      <thead><tr><th>Program</th><th>Where</th><th>State</th><th></th></tr></thead>
      <tbody>
        ${(Array.isArray(items) ? items : []).map(
          (it) => html`<tr data-testid="startup-item" data-name=${it.name}>
            <td><strong>${it.name || '—'}</strong><div class="opt-desc mono">${it.command}</div></td>
            <td>${it.location}</td>
            <td>${STARTUP_STATE[it.state] || it.state}${it.by_tavrin ? html` <span class="muted-inline">turned off by Tavrin</span>` : null}</td>
            <td class="actions">
              ${it.state === 'on'
                ? html`<button type="button" class="btn btn-small" disabled=${busy} onClick=${() => act('disable', it)}>Turn off</button>`
                : null}
              ${it.state === 'off' && it.by_tavrin === true
                ? html`<button type="button" class="btn btn-small" disabled=${busy} onClick=${() => act('enable', it)}>Put back</button>`
                : null}
              ${it.state === 'off' && it.by_tavrin !== true
                ? html`<button type="button" class="btn btn-small" disabled=${busy} onClick=${() => act('turn-on', it)}>Turn on</button>`
                : null}
            </td>
          </tr>`,
        )}
      </tbody>
    </table>
    <${Refusal} error=${error} />
    <${StepReport} report=${report} title="Startup" />
  </div>`;
}

function CleaningView() {
  return html`<div class="view-cleaning">
    <p class="muted">Apply deletes temporary files with the default choices after showing what it would delete. For every choice, open
      <a href="#/cleaning" data-testid="to-cleaning">Cleaning</a>.</p>
    <div class="sub-title">Starts with Windows</div>
    <${StartupItems} />
  </div>`;
}

const STORAGE_FLAGS = [
  { key: 'trim', on: true, label: 'Allow TRIM (NTFS and ReFS)' },
  { key: 'disable_8dot3', on: true, label: 'Stop creating 8.3 short names' },
  { key: 'disable_last_access', on: true, label: 'Stop last-access time stamps' },
  { key: 'ntfs_memory', on: true, label: 'More memory for NTFS caching' },
  { key: 'run_trim', on: false, label: 'Run one TRIM pass on C: now' },
  { key: 'disable_prefetch', on: false, label: 'Turn the prefetcher off (SSDs only)' },
];

// The four file-system options and the one-off actions as flags, and the
// fixed page file with its drive and an explicit size: the size goes as the
// number typed, so the module's own check answers a size it refuses.
function StorageView({ status, options, setOptions }) {
  const s = status || {};
  const parts = Array.isArray(s.partitions) ? s.partitions : [];
  const drives = Array.isArray(s.drives) ? s.drives : [];
  const trim = s.trim_by_filesystem && typeof s.trim_by_filesystem === 'object' ? s.trim_by_filesystem : {};
  const current = options || { ...Object.fromEntries(STORAGE_FLAGS.map((f) => [f.key, f.on])), fixed_pagefile: false };
  useEffect(() => {
    if (!options) setOptions(current);
  }, []);
  const set = (patch) =>
    setOptions((o) => {
      const next = { ...(o || current), ...patch };
      for (const k of ['pagefile_drive', 'pagefile_size_mb']) if (next[k] === undefined) delete next[k];
      return next;
    });
  const letters = parts.map((p) => String(p.mountpoint || '').slice(0, 2)).filter((l) => /^[A-Z]:$/i.test(l));
  return html`<div class="view-storage">
    <table class="table" data-testid="storage-partitions">
      <thead><tr><th>Drive</th><th>File system</th><th>Used</th><th>Free</th></tr></thead>
      <tbody>
        ${parts.map(
          (p) => html`<tr>
            <td>${p.mountpoint}</td>
            <td>${p.fstype || '—'}</td>
            <td>${p.used_gb} GB of ${p.total_gb} GB (${p.percent} %)</td>
            <td>${p.free_gb} GB</td>
          </tr>`,
        )}
      </tbody>
    </table>
    <dl class="facts">
      <div><dt>TRIM</dt><dd data-testid="storage-trim">${s.trim_error
        ? s.trim_error
        : Object.entries(trim).map(([fs, on]) => `${fs} ${on ? 'on' : 'off'}`).join(' · ') || '—'}</dd></div>
      ${drives.map(
        (d) => html`<div><dt>${d.model || `Disk ${d.drive_index ?? ''}`}</dt><dd>${d.health || '—'}${typeof d.temp_c === 'number' ? ` · ${d.temp_c} °C` : ''}</dd></div>`,
      )}
    </dl>
    <${Flags} testid="storage-flags" flags=${STORAGE_FLAGS} options=${current} setOptions=${setOptions} />
    <div class="opt">
      <label class="opt-label">
        <input type="checkbox" checked=${current.fixed_pagefile === true} data-testid="flag-fixed_pagefile"
          onChange=${(e) => set({ fixed_pagefile: e.currentTarget.checked })} />
        <span class="opt-name">Fix the page file to one size on one drive (needs a restart)</span>
      </label>
      ${current.fixed_pagefile
        ? html`<div class="field-row">
            <label class="field">
              <span>Drive</span>
              <select value=${current.pagefile_drive || ''} data-testid="pagefile-drive"
                onChange=${(e) => set({ pagefile_drive: e.currentTarget.value || undefined })}>
                <option value="">The system drive</option>
                ${letters.map((l) => html`<option value=${l}>${l}</option>`)}
              </select>
            </label>
            <label class="field">
              <span>Size (MB, 1024 to 1048576)</span>
              <input type="number" inputmode="numeric" data-testid="pagefile-size"
                value=${current.pagefile_size_mb ?? ''}
                onInput=${(e) => {
                  const v = e.currentTarget.value.trim();
                  set({ pagefile_size_mb: v === '' ? undefined : Number(v) });
                }} />
            </label>
          </div>`
        : null}
    </div>
  </div>`;
}

// Game mode's card: what it holds now in words, its switches being on the
// Game mode page.
function GameModeView({ status }) {
  const s = status || {};
  return html`<div class="view-gamemode">
    <dl class="facts">
      <div><dt>Watching for games</dt><dd data-testid="gm-card-watching">${s.watching === true ? 'Yes' : s.watching === false ? 'No' : '—'}</dd></div>
      <div><dt>A game is followed now</dt><dd>${typeof s.active_game_pid === 'number' ? 'Yes' : 'No'}</dd></div>
      ${typeof s.suspended_count === 'number' ? html`<div><dt>Apps paused for the game</dt><dd>${s.suspended_count}</dd></div>` : null}
    </dl>
    <p class="muted" data-testid="gm-card-where">Its switches are on the Game mode page.
      <button type="button" class="btn btn-small" data-testid="gm-card-open" onClick=${() => openPage('gamemode')}>Open Game mode</button></p>
  </div>`;
}

const VIEWS = {
  gamemode: GameModeView,
  os: OsView,
  cpu: CpuView,
  power: PowerView,
  input: InputView,
  audio: AudioView,
  advanced: AdvancedView,
  tools: ToolsView,
  storage: StorageView,
  cleaning: CleaningView,
  network: NetworkView,
};

function GenericView({ status }) {
  return html`<${KeyValue} value=${status} />`;
}

// What Apply sends: the view's choices, or {} (the module's defaults).
function applyBody(id, options) {
  if (id === 'os') return Array.isArray(options) ? options : null;
  return options && typeof options === 'object' ? options : {};
}

// Cleaning deletes files for good: its Apply shows the preview and its
// warnings first and runs only after a confirmation.
async function cleaningPreview(options) {
  return postJson('/api/cleaning/preview', options && typeof options === 'object' ? options : {});
}

export function CleaningConfirm({ preview, onConfirm, onCancel }) {
  const warnings = [...(preview.permanent_warnings || []), ...(preview.warnings || [])];
  return html`<${ConfirmDialog} title="Delete these files?" confirmLabel="Delete" danger=${true} onConfirm=${onConfirm} onCancel=${onCancel}>
    ${warnings.length
      ? html`<ul class="warn-list" data-testid="permanent-warnings">${warnings.map((w) => html`<li>${w}</li>`)}</ul>`
      : null}
    <p>${preview.message}</p>
    <ul class="plain-list mono" data-testid="preview-paths">${(preview.paths || []).map((p) => html`<li>${p}</li>`)}</ul>
    ${preview.recycle_bin ? html`<p class="muted">The Recycle Bin is emptied.</p>` : null}
  </${ConfirmDialog}>`;
}

// What the last Apply or Restore changed, in plain words, where the step
// report's lines say it only in the module's own terms: the power plan.
// For the power plan it also names every plugged-in setting that now
// differs from before: those the ticked boxes set, and apart from them those
// the switch to the plan brought with it (a box left unticked says so).
function ChangeLead({ id, before, after, sent }) {
  if (id !== 'power' || !before || !after) return null;
  const name = (s) => s.active_plan_name || s.active_plan || null;
  const was = name(before);
  const now = name(after);
  const subs = (s) => (s.sub_values && typeof s.sub_values === 'object' ? s.sub_values : {});
  const changed = Object.entries(subs(after))
    .map(([k, v]) => ({ k, v, old: subs(before)[k] }))
    .filter(({ v, old }) => old && old.current !== v.current);
  const ticked = changed.filter(({ k }) => sent && sent[k] === true);
  const byPlan = changed.filter(({ k }) => !(sent && sent[k] === true));
  const row = ({ k, v, old }, why) => html`<li data-testid="power-changed" data-key=${k} data-by=${why}>
    ${v.label}: ${old.display ?? '—'} → ${v.display ?? '—'}${why === 'plan' && sent && sent[k] === false ? ' (you left this box unticked; the plan set it)' : ''}</li>`;
  if ((!was || !now || was === now) && !changed.length) return null;
  return html`<div class="module-summary" data-testid="change-lead">
    ${was && now && was !== now ? html`<p>The power plan is now ${now} (it was ${was}).</p>` : null}
    ${ticked.length ? html`<p>The boxes you ticked:</p><ul class="plain-list">${ticked.map((c) => row(c, 'ticked'))}</ul>` : null}
    ${byPlan.length ? html`<p>Changed by the switch to ${now || 'the plan'}, with its own values:</p><ul class="plain-list" data-testid="power-changed-by-plan">${byPlan.map((c) => row(c, 'plan'))}</ul>` : null}
  </div>`;
}

export function ModuleCard({ id, info }) {
  const [status, setStatus] = useState(null);
  const [statusError, setStatusError] = useState(null);
  const [options, setOptions] = useState(null);
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const [confirm, setConfirm] = useState(null);
  const [busy, run] = useAction();
  const [doing, setDoing] = useState(null);

  const [interrupted, setInterrupted] = useState(null);
  const load = useCallback(
    () =>
      Promise.all([
        getJson(`/api/module/${enc(id)}/status`)
          .then((s) => {
            setStatus(s);
            setStatusError(null);
          })
          .catch(setStatusError),
        // A change begun and never finished (Tavrin was stopped in the
        // middle of it): the card says so until Restore has put it back.
        getJson(`/api/module/${enc(id)}/interrupted`)
          .then(setInterrupted)
          .catch(() => setInterrupted(null)),
      ]),
    [id],
  );
  useEffect(() => {
    load();
  }, [id]);

  // The state before the latest change, to say in plain words what it did.
  const statusNow = useRef(null);
  statusNow.current = status;
  const [before, setBefore] = useState(null);
  const [sent, setSent] = useState(null);
  const send = (what, path, body) =>
    run(async () => {
      setDoing(what);
      setError(null);
      setReport(null);
      setBefore(statusNow.current);
      setSent(body && typeof body === 'object' && !Array.isArray(body) ? body : null);
      try {
        const r = await postJson(path, body);
        setReport({ ...r, what });
      } catch (e) {
        setError(e);
      } finally {
        setDoing(null);
      }
      await Promise.all([load(), refreshActive()]);
    });

  const apply = async () => {
    const body = applyBody(id, options);
    if (id === 'cleaning') {
      try {
        setError(null);
        const p = await run(() => cleaningPreview(body));
        if (p) setConfirm({ preview: p, body });
      } catch (e) {
        setError(e);
      }
      return;
    }
    send('Apply', `/api/module/${enc(id)}/apply`, body === null ? {} : body);
  };
  const restore = () => send('Restore', `/api/module/${enc(id)}/restore`);

  const View = VIEWS[id] || GenericView;
  return html`<article class="card module" data-testid=${`module-${id}`} data-busy=${String(busy)}>
    <header class="module-head">
      <div>
        <h2 class="module-name">${info.name || id}</h2>
        <p class="muted">${info.description}</p>
      </div>
      <div class="module-actions">
        <button type="button" class="btn btn-primary" disabled=${busy} data-testid=${`apply-${id}`} onClick=${apply}>
          ${doing === 'Apply' ? 'Applying…' : 'Apply'}</button>
        <button type="button" class="btn" disabled=${busy} data-testid=${`restore-${id}`} onClick=${restore}>
          ${doing === 'Restore' ? 'Restoring…' : 'Restore'}</button>
      </div>
    </header>
    ${interrupted && interrupted.interrupted === true
      ? html`<div class="note note-warn" role="status" data-testid=${`interrupted-${id}`}>${interrupted.message}</div>`
      : null}
    <${ActiveBadges} id=${id} />
    <${Refusal} error=${error} testid=${`module-error-${id}`} />
    ${report ? html`<${ChangeLead} id=${id} before=${before} after=${status} sent=${sent} />` : null}
    <${StepReport} report=${report} title=${report && report.what} />
    <div class="module-body">
      ${statusError
        ? html`<${Refusal} error=${statusError} />`
        : status === null
          ? html`<p class="muted">Reading the module's state…</p>`
          : html`<${View} status=${status} options=${options} setOptions=${setOptions} onChanged=${() => Promise.all([load(), refreshActive()])} />`}
      ${VIEWS[id] && id !== 'gamemode' && status !== null
        ? html`<details class="raw"><summary>Every value</summary><${KeyValue} value=${status} /></details>`
        : null}
    </div>
    ${confirm
      ? html`<${CleaningConfirm} preview=${confirm.preview} onCancel=${() => setConfirm(null)}
          onConfirm=${() => {
            const body = confirm.body;
            setConfirm(null);
            send('Apply', '/api/module/cleaning/apply', body);
          }} />`
      : null}
  </article>`;
}

export function ModulesPage() {
  const [modules, setModules] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    getJson('/api/modules').then(setModules).catch(setError);
    refreshActive();
  }, []);
  const a = useStore(activeState);
  return html`<section class="page" data-testid="page-modules">
    <header class="page-head">
      <h1>Modules</h1>
      ${a.value && typeof a.value.total_active === 'number'
        ? html`<span class="badge badge-active" data-testid="total-active">${a.value.total_active} settings active</span>`
        : null}
    </header>
    ${a.value && a.value.note ? html`<p class="muted page-note">${a.value.note}</p>` : null}
    <${Refusal} error=${error} />
    ${modules === null && !error ? html`<p class="muted">Loading the modules…</p>` : null}
    <div class="modules">
      ${modules ? Object.entries(modules).map(([id, info]) => html`<${ModuleCard} key=${id} id=${id} info=${info || {}} />`) : null}
    </div>
  </section>`;
}
