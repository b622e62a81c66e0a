// Processes: what Tavrin may do to the other apps on this PC. The running
// apps with their protection (protected, managed, locked, unprotectable) and
// a switch for each; Pause and Close for a running app, always behind a
// confirmation that names what the app may be doing; the paused apps with
// their auto-resume countdown; your benchmark rules for named apps; the
// recommended protections; the review of process changes an earlier run left
// uncertain; the V-cache advice, the legacy priority entries and the standby
// memory purge. Nothing here ever ends an app by force.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { ANTICHEAT_GAME, codeText, postJson } from '../api.js';
import { serverNow } from '../live.js';
import { createStore, useStore } from '../store.js';
import { ConfirmDialog, Refusal, serverText } from '../components.js';
import { Chip, Fact, isNum, ReadView, Spinner, useRead } from './parts.js';
import { when } from './measure.js';

// Bumped after every change, so each card reads its route again.
const changed = createStore(0);
const bump = () => changed.set((n) => n + 1);

// A read that follows `changed`.
function useLiveRead(path) {
  const read = useRead(path);
  const n = useStore(changed);
  const seen = useRef(n);
  useEffect(() => {
    if (n !== seen.current) {
      seen.current = n;
      read.reload();
    }
  }, [n]);
  return read;
}

// ---- Words ---------------------------------------------------------------------------

const NAME_REASONS = {
  not_a_string: "Type the app's file name, for example Discord.exe.",
  empty_name: "Type the app's file name, for example Discord.exe.",
  name_too_long: 'A file name is at most 120 characters.',
  traversal: 'A file name cannot contain two dots in a row.',
  path_or_bad_characters: 'Only the file name: no folder, and none of < > : " / \\ | ? *.',
  control_characters: 'The name contains a control character.',
  not_exe: 'The name must end in .exe.',
  empty_stem: 'The name needs something before .exe.',
};

const WHY = {
  protected_process: 'Windows protects it: a Windows system or security process (or an audio or capture tool) that Tavrin never touches.',
  never_suspend_capture_audio: 'An audio or capture tool: Tavrin never touches it.',
  tavrin_own_process: 'Tavrin itself.',
  anticheat_process: 'An anti-cheat: Tavrin never touches it.',
  user_protected: 'You protected it: Tavrin never changes it.',
  denylist_unavailable: 'Tavrin could not check this name against its safety list; try again.',
  protection_check_unavailable: 'Tavrin could not check whether this app is protected right now; try again.',
  store_unreadable: 'Your rules file could not be read, so nothing was changed. Fix or remove the file, then try again.',
  save_failed: 'Your rules could not be saved; nothing was changed. Try again.',
  not_found: 'There is no rule for that name.',
  pid_name_mismatch: 'That process is no longer the app it was; refresh the list.',
  pid_identity_changed: 'The app restarted since you confirmed, so nothing was done.',
  token_expired: 'The confirmation expired after 90 seconds; start again.',
  token_unknown_or_used: 'This confirmation was already used; start again.',
  token_scope_mismatch: 'This confirmation belongs to another window or app; start again.',
  invalid_confirmation_scope: 'Tavrin cannot confirm an action on this app from here.',
  too_many_pending_confirmations: 'Too many confirmations are open; wait a minute and try again.',
  resume_before_close_pending: 'This app is paused: resume it before closing it.',
  not_owned: 'Tavrin holds no record for that entry.',
  no_verified_top_level_window: 'Tavrin found no window of this app to ask, so nothing was done. Close it from the app itself.',
  needs_admin: 'Tavrin needs administrator rights for this.',
  original_value_unknown: 'This legacy entry has no original value, so it needs manual review.',
  externally_changed: 'Something else changed this value since; Tavrin leaves it alone.',
  record_needs_review: 'This record holds a value Tavrin never sets; it needs manual review.',
};

// A machine reason as words: its own sentence, a prefix with a detail, or as given.
export function reasonWords(reason) {
  if (typeof reason !== 'string' || !reason) return '';
  if (NAME_REASONS[reason]) return NAME_REASONS[reason];
  if (WHY[reason]) return WHY[reason];
  const m = /^([a-z_]+):(.*)$/.exec(reason);
  if (m) {
    const [, head, rest] = m;
    if (head === 'intervention_denied') return `Tavrin never offers to pause or close this app. ${WHY[rest] || rest}`;
    if (head === 'permanently_protected') return `Always protected. ${WHY[rest] || rest}`;
    if (head === 'bad_name') return NAME_REASONS[rest] || rest;
    if (head === 'store_unreadable') return `${WHY.store_unreadable} (${rest})`;
    if (head === 'known_protected_title') return codeText(reason);
  }
  return reason;
}

// A refusal's words: the route's sentence, else its reason as words.
function refusalWords(err) {
  const body = err && err.body && typeof err.body === 'object' ? err.body : {};
  if (typeof body.reason === 'string' && body.reason && !/\s/.test(body.reason)) return reasonWords(body.reason);
  return serverText(err);
}

function Problem({ error, testid }) {
  if (!error) return null;
  return html`<div class="note note-bad" role="alert" data-testid=${testid} data-status=${error.status}>${refusalWords(error)}</div>`;
}

const STATUS = {
  protected: ['Protected', 'ok'],
  managed: ['Managed', 'accent'],
  locked: ['Locked', 'muted'],
  unprotectable: ['Unprotectable', 'warn'],
};

// ---- The confirmation and the action -------------------------------------------------

// The one intervention in progress: {app, pid, action, step: "asking" |
// "confirm" | "acting", answer, error}; and the last outcome per app.
const intervention = createStore(null);
const outcomes = createStore({});

async function ask(app, action) {
  const pid = app.pids[0];
  intervention.set({ app, pid, action, step: 'asking' });
  outcomes.set((o) => ({ ...o, [app.key]: null }));
  try {
    const answer = await postJson('/api/process-control/confirm', { pid, name: app.name, action });
    intervention.set({ app, pid, action, step: 'confirm', answer });
  } catch (error) {
    intervention.set(null);
    outcomes.set((o) => ({ ...o, [app.key]: { error } }));
  }
}

async function act() {
  const i = intervention.get();
  if (!i || i.step !== 'confirm') return;
  intervention.set({ ...i, step: 'acting' });
  try {
    const result = await postJson(`/api/process-control/${i.action}`, { pid: i.pid, name: i.app.name, token: i.answer.token });
    outcomes.set((o) => ({ ...o, [i.app.key]: { action: i.action, result } }));
  } catch (error) {
    outcomes.set((o) => ({ ...o, [i.app.key]: { error } }));
  } finally {
    intervention.set(null);
    bump();
  }
}

function InterventionDialog() {
  const i = useStore(intervention);
  const now = useTick(Boolean(i && i.step !== 'asking'));
  if (!i || i.step === 'asking') return null;
  const a = i.answer;
  const left = isNum(a.expires_at) ? Math.max(0, Math.round(a.expires_at - now / 1000)) : null;
  const pause = i.action === 'pause';
  return html`<${ConfirmDialog} title=${pause ? `Pause ${i.app.name}?` : `Ask ${i.app.name} to close?`}
      confirmLabel=${pause ? 'Pause it' : 'Ask it to close'} danger=${!pause} busy=${i.step === 'acting'}
      testid="process-dialog" onCancel=${() => intervention.set(null)} onConfirm=${act}>
    <p>${pause
      ? 'Tavrin freezes the app until you resume it, a benchmark that starts ends, or three minutes pass without one. A receipt is saved first, so it is resumed even after a crash.'
      : 'Tavrin asks its windows to close, as their close button would, and waits. It never forces an app to quit; unsaved work stays the app’s to ask about.'}</p>
    ${(a.warnings || []).length
      ? html`<div class="dialog-label">What it may be doing</div>
        <ul class="warnings" data-testid="process-warnings">${a.warnings.map((w) => html`<li>${w}</li>`)}</ul>`
      : html`<p class="muted" data-testid="process-no-warnings">Tavrin knows of nothing this app is likely doing that a ${pause ? 'pause' : 'close'} would interrupt.</p>`}
    ${a.already_suspended ? html`<p class="note note-warn">This app is already frozen by something else.</p>` : null}
    <p class="muted" data-testid="process-expiry">pid ${i.pid} · this confirmation is valid for ${left ?? 90} more seconds.</p>
  <//>`;
}

function useTick(on, ms = 1000) {
  const [now, setNow] = useState(serverNow());
  useEffect(() => {
    if (!on) return undefined;
    setNow(serverNow());
    const t = setInterval(() => setNow(serverNow()), ms);
    return () => clearInterval(t);
  }, [on, ms]);
  return now;
}

function Outcome({ o, name }) {
  if (!o) return null;
  if (o.error) return html`<${Problem} error=${o.error} testid="process-refusal" />`;
  const r = o.result;
  if (o.action === 'pause') {
    return html`<div class="note note-ok" data-testid="process-outcome">${name} is paused${r.pause_scope === 'benchmark_active' ? ' for the benchmark that is running; it resumes when that ends' : ''}.</div>`;
  }
  if (r.closed) return html`<div class="note note-ok" data-testid="process-outcome">${name} closed.</div>`;
  return html`<div class="note note-warn" data-testid="process-outcome">${name} stayed open. ${r.detail || ''} Tavrin asked its windows to close and never forces an app to quit.</div>`;
}

// ---- Running apps --------------------------------------------------------------------

function AppRow({ app, paused }) {
  const o = useStore(outcomes)[app.key];
  const i = useStore(intervention);
  const [sw, setSw] = useState({ busy: false, error: null });
  const [label, tone] = STATUS[app.status] || [app.status, 'muted'];
  const switchable = app.status === 'protected' || app.status === 'managed';
  const flip = async () => {
    setSw({ busy: true, error: null });
    try {
      await postJson('/api/protection/set', { name: app.name, protected: app.status !== 'protected' });
      setSw({ busy: false, error: null });
      bump();
    } catch (error) {
      setSw({ busy: false, error });
    }
  };
  const busy = Boolean(i);
  // "is paused" holds while it is: once the app is resumed (Resume all, the
  // countdown, a benchmark's end) the sentence goes with the pause.
  const wasPaused = useRef(paused);
  useEffect(() => {
    if (wasPaused.current && !paused && o && o.action === 'pause') outcomes.set((all) => ({ ...all, [app.key]: null }));
    wasPaused.current = paused;
  }, [paused]);
  // A game an anti-cheat protects is never paused or closed: nothing to offer.
  const guarded = typeof app.anticheat_product === 'string' && app.anticheat_product;
  const actable = app.status === 'managed' && !guarded;
  return html`<tr data-testid="app-row" data-name=${app.name} data-status=${app.status}>
    <th scope="row">
      <div class="app-name">${app.name}</div>
      <div class="muted-inline">${app.instances === 1 ? `pid ${app.pids[0]}` : `${app.instances} instances`}${isNum(app.rss_mb) ? ` · ${app.rss_mb.toFixed(0)} MiB` : ''}${app.preset ? ' · recommended' : ''}</div>
    </th>
    <td>
      <${Chip} tone=${tone} testid="app-status">${label}<//>
      ${paused ? html` <${Chip} tone="warn" testid="app-paused">paused<//>` : null}
      ${app.status !== 'managed' && app.reason ? html`<div class="muted-inline row-why">${reasonWords(app.reason)}</div>` : null}
    </td>
    <td>
      ${switchable
        ? html`<button type="button" role="switch" aria-checked=${String(app.status === 'protected')} class=${app.status === 'protected' ? 'switch switch-on' : 'switch'}
            data-testid="app-protect" disabled=${sw.busy} onClick=${flip} aria-label=${`Protect ${app.name}`}>
            <span class="switch-knob" aria-hidden="true"></span><span class="switch-text">Protect</span>
          </button>`
        : html`<span class="muted-inline">${app.status === 'locked' ? 'cannot change' : 'no rule possible'}</span>`}
      <${Problem} error=${sw.error} testid="app-protect-refusal" />
    </td>
    <td class="actions">
      ${guarded
        ? html`<span class="muted-inline" data-testid="app-guarded">${ANTICHEAT_GAME} ${app.anticheat_product} protects this one.</span>`
        : html`<button type="button" class="btn btn-small" data-testid="app-pause" disabled=${!actable || busy || paused} onClick=${() => ask(app, 'pause')}>Pause…</button>
      <button type="button" class="btn btn-small" data-testid="app-close" disabled=${!actable || busy} onClick=${() => ask(app, 'close')}>Close…</button>`}
      ${i && i.app.key === app.key && i.step === 'asking' ? html`<span class="muted-inline">Asking…</span>` : null}
      ${i && i.app.key === app.key && i.step === 'acting' ? html`<span class="muted-inline">${i.action === 'pause' ? 'Pausing…' : 'Asking it to close…'}</span>` : null}
      <${Outcome} o=${o} name=${app.name} />
    </td>
  </tr>`;
}

function AppsCard() {
  const read = useLiveRead('/api/protection/apps');
  const pausedRead = useLiveRead('/api/process-control/paused');
  const pausedPids = new Set(((pausedRead.data && pausedRead.data.paused) || []).map((r) => r.pid));
  const isPaused = (a) => a.pids.some((pid) => pausedPids.has(pid));
  const [filter, setFilter] = useState('');
  return html`<div class="card" data-testid="apps-card">
    <div class="card-head">
      <div class="card-title">Running apps</div>
      <input class="input input-filter" type="search" placeholder="Filter" aria-label="Filter the apps" value=${filter}
        onInput=${(e) => setFilter(e.currentTarget.value)} data-testid="apps-filter" />
      <button type="button" class="btn btn-small" onClick=${read.reload} data-testid="apps-refresh">Refresh</button>
    </div>
    <p class="muted">Protected apps are never changed by Tavrin. Managed apps may be paused or have their priority lowered by features you turn on, and you can pause or close one here before a benchmark.</p>
    <${ReadView} read=${read} loading="Reading the running apps…" testid="apps">
      ${(d) => {
        if (d.ok === false) return html`<div class="note note-bad">The process list could not be read: ${d.reason}</div>`;
        const f = filter.trim().toLowerCase();
        const shown = (d.apps || []).filter((a) => !f || a.key.includes(f));
        const open = shown.filter((a) => a.status !== 'locked');
        const locked = shown.filter((a) => a.status === 'locked');
        return html`<div>
          ${d.store_problem ? html`<div class="note note-warn">Your rules file could not be read cleanly (${d.store_problem}).</div>` : null}
          <table class="table apps" data-testid="apps-table">
            <thead><tr><th>App</th><th>Status</th><th>Protection</th><th>Before a benchmark</th></tr></thead>
            <tbody>${open.map((a) => html`<${AppRow} app=${a} paused=${isPaused(a)} key=${a.key} />`)}</tbody>
          </table>
          ${locked.length
            ? html`<details class="locked" data-testid="apps-locked">
                <summary>${locked.length} locked: Windows, anti-cheat and Tavrin itself</summary>
                <table class="table apps"><tbody>${locked.map((a) => html`<${AppRow} app=${a} key=${a.key} />`)}</tbody></table>
              </details>`
            : null}
        </div>`;
      }}
    <//>
  </div>`;
}

// ---- Paused apps ---------------------------------------------------------------------

function clock(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

function PausedCard() {
  const read = useLiveRead('/api/process-control/paused');
  const [resume, setResume] = useState({ busy: false, result: null, error: null });
  const rows = read.data && Array.isArray(read.data.paused) ? read.data.paused : [];
  const deadline = read.data ? read.data.auto_resume_deadline : null;
  const now = useTick(rows.length > 0);
  // While something is paused, read again now and then: the countdown may
  // have resumed it, or a benchmark's end.
  useEffect(() => {
    if (!rows.length) return undefined;
    const t = setInterval(read.reload, 5000);
    return () => clearInterval(t);
  }, [rows.length]);
  const doResume = async () => {
    setResume({ busy: true, result: null, error: null });
    try {
      const result = await postJson('/api/process-control/resume');
      setResume({ busy: false, result, error: null });
      outcomes.set((all) => Object.fromEntries(Object.entries(all).filter(([, o]) => !(o && o.action === 'pause'))));
    } catch (error) {
      setResume({ busy: false, result: null, error });
    }
    bump();
  };
  const last = read.data && read.data.last_auto_resume;
  return html`<div class="card" data-testid="paused-card" data-count=${rows.length}>
    <div class="card-head">
      <div class="card-title">Paused apps</div>
      ${rows.length
        ? html`<button type="button" class="btn btn-primary btn-small" data-testid="paused-resume" disabled=${resume.busy} onClick=${doResume}>${resume.busy ? 'Resuming…' : 'Resume all'}</button>`
        : null}
    </div>
    <${ReadView} read=${read} loading="Reading the paused apps…" testid="paused">
      ${(d) => html`<div>
        ${d.ok === false ? html`<div class="note note-bad">The pause records could not be read: ${d.reason}</div>` : null}
        ${rows.length
          ? html`<ul class="paused-list">${rows.map((r) => html`<li class="paused-row" data-testid="paused-row" data-name=${r.name} data-pid=${r.pid}>
              <strong>${r.name}</strong> <span class="muted-inline">pid ${r.pid}${isNum(r.paused_at) ? ` · paused at ${when(r.paused_at)}` : ''}</span>
              ${r.confirmation_required ? html`<${Chip} tone="warn">needs review<//>` : null}
            </li>`)}</ul>
            ${isNum(deadline)
              ? html`<div class="countdown" data-testid="paused-countdown" role="timer">
                  Resumes by itself in <strong data-testid="paused-countdown-time">${clock(deadline - now / 1000)}</strong> unless a benchmark starts.
                </div>`
              : html`<p class="muted" data-testid="paused-no-countdown">No countdown: a benchmark that is running holds these apps and resumes them when it ends, or they were paused by an earlier run and wait for Resume.</p>`}`
          : html`<p class="muted" data-testid="paused-none">Nothing is paused.</p>`}
        ${last
          ? html`<p class="muted" data-testid="paused-last">Last automatic resume ${when(last.at) || ''}: ${last.reason === 'recovery_unavailable' ? 'it could not run; the records wait for review.' : `${last.resumed} app${last.resumed === 1 ? '' : 's'} resumed because no benchmark started${last.remaining ? `, ${last.remaining} still pending` : ''}.`}</p>`
          : null}
      </div>`}
    <//>
    ${resume.result
      ? html`<div class="note note-ok" data-testid="paused-resume-result">Resumed ${resume.result.resumed} app${resume.result.resumed === 1 ? '' : 's'}.${resume.result.remaining ? ` ${resume.result.remaining} could not be resumed and wait in the recovery review.` : ''}</div>`
      : null}
    <${Problem} error=${resume.error} testid="paused-resume-refusal" />
  </div>`;
}

// ---- Benchmark rules -----------------------------------------------------------------

const REPORT_CHOICES = [
  ['include', 'Count normally'],
  ['ignore', 'Leave out of the top-process list'],
  ['warn', 'Report it when it runs'],
  ['require_close', 'Ask me to close it first'],
];
const RESOURCE_CHOICES = [
  ['include', 'Count its resource use'],
  ['exclude_where_possible', 'Subtract its resource use where possible'],
];
const INTERVENTION_CHOICES = [
  ['none', 'Offer nothing'],
  ['offer_pause', 'Offer to pause it'],
  ['offer_graceful_close', 'Offer to close it'],
];
const choiceText = (list, v) => (list.find((c) => c[0] === v) || [v, v])[1];

const EMPTY_RULE = { name: '', report_behavior: 'warn', resource_behavior: 'include', intervention: 'none', protect_from_optimization: false };

// The field a refusal of the rule store concerns.
function fieldOf(reason) {
  if (typeof reason !== 'string') return 'form';
  if (NAME_REASONS[reason]) return 'name';
  if (reason === 'bad_report_behavior') return 'report_behavior';
  if (reason === 'bad_resource_behavior') return 'resource_behavior';
  if (reason === 'bad_intervention' || reason.startsWith('intervention_denied')) return 'intervention';
  if (reason === 'bad_protect_flag') return 'protect_from_optimization';
  return 'form';
}

function FieldError({ error, field }) {
  if (!error || error.field !== field) return null;
  return html`<div class="field-error" role="alert" data-testid=${`rule-error-${field}`}>${error.text}</div>`;
}

function RulesCard() {
  const rules = useLiveRead('/api/exclusions');
  const running = useLiveRead('/api/exclusions/running');
  const apps = useLiveRead('/api/protection/apps');
  const [form, setForm] = useState(EMPTY_RULE);
  const [save, setSave] = useState({ busy: false, error: null, done: null });
  const [del, setDel] = useState(null);
  const set = (k) => (e) => setForm({ ...form, [k]: e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value });
  const submit = async (e) => {
    e.preventDefault();
    setSave({ busy: true, error: null, done: null });
    try {
      const answer = await postJson('/api/exclusions/rule', { ...form, provenance: 'user' });
      setSave({ busy: false, error: null, done: `${answer.rule ? answer.rule.name : form.name}: rule ${answer.result}.` });
      setForm(EMPTY_RULE);
      bump();
    } catch (err) {
      const reason = err.body && typeof err.body.reason === 'string' ? err.body.reason : '';
      setSave({ busy: false, error: { field: fieldOf(reason), text: refusalWords(err), status: err.status }, done: null });
    }
  };
  const remove = async () => {
    const name = del.name;
    setDel({ ...del, busy: true });
    try {
      await postJson('/api/exclusions/rule/delete', { name });
      setDel(null);
      setSave({ busy: false, error: null, done: `${name}: rule deleted.` });
      bump();
    } catch (error) {
      setDel({ name, busy: false, error });
    }
  };
  const runningNames = new Set(((running.data && running.data.matches) || []).map((m) => m.name.toLowerCase()));
  const names = apps.data && Array.isArray(apps.data.apps) ? apps.data.apps.filter((a) => a.status !== 'locked').map((a) => a.name) : [];
  return html`<div class="card" data-testid="rules-card">
    <div class="card-title">Benchmark rules for named apps</div>
    <p class="muted">How a benchmark treats an app: report it, leave it out, or ask you to close it first. Rules are offers only: Tavrin never pauses or closes an app because of one.</p>
    <${ReadView} read=${rules} loading="Reading your rules…" testid="rules">
      ${(d) => html`<div>
        ${d.store_problem ? html`<div class="note note-warn" data-testid="rules-store">Your rules file could not be read cleanly (${d.store_problem}); ${d.store_problem === 'io_error' ? 'edits are refused until it can be read.' : 'the next save keeps a copy of it beside the new one.'}</div>` : null}
        ${(d.rules || []).length
          ? html`<table class="table rules" data-testid="rules-table">
              <thead><tr><th>App</th><th>In a benchmark</th><th>Resources</th><th>Offer</th><th>Protected</th><th></th></tr></thead>
              <tbody>${d.rules.map((r) => html`<tr data-testid="rule-row" data-name=${r.name}>
                <th scope="row">${r.name}${runningNames.has(r.name.toLowerCase()) ? html` <${Chip} tone="accent" testid="rule-running">running<//>` : null}
                  ${r.provenance === 'preset' ? html` <span class="muted-inline">recommended</span>` : null}</th>
                <td>${choiceText(REPORT_CHOICES, r.report_behavior)}</td>
                <td>${choiceText(RESOURCE_CHOICES, r.resource_behavior)}</td>
                <td>${choiceText(INTERVENTION_CHOICES, r.intervention)}</td>
                <td>${r.protect_from_optimization ? 'yes' : 'no'}</td>
                <td class="actions">
                  <button type="button" class="btn btn-small" data-testid="rule-edit" onClick=${() => setForm({
                    name: r.name, report_behavior: r.report_behavior, resource_behavior: r.resource_behavior,
                    intervention: r.intervention, protect_from_optimization: r.protect_from_optimization })}>Edit</button>
                  <button type="button" class="btn btn-small" data-testid="rule-delete" onClick=${() => setDel({ name: r.name })}>Delete…</button>
                </td>
              </tr>`)}</tbody>
            </table>`
          : html`<p class="muted" data-testid="rules-empty">No rules yet.</p>`}
      </div>`}
    <//>
    <form class="rule-form" data-testid="rule-form" onSubmit=${submit}>
      <label class="field"><span class="fact-label">App (file name)</span>
        <input class="input" list="rule-apps" value=${form.name} onInput=${set('name')} data-testid="rule-name"
          aria-invalid=${save.error && save.error.field === 'name' ? 'true' : undefined} placeholder="Discord.exe" />
        <datalist id="rule-apps">${names.map((n) => html`<option value=${n}></option>`)}</datalist>
        <${FieldError} error=${save.error} field="name" /></label>
      <label class="field"><span class="fact-label">In a benchmark</span>
        <select class="input" value=${form.report_behavior} onChange=${set('report_behavior')} data-testid="rule-report">
          ${REPORT_CHOICES.map(([v, t]) => html`<option value=${v}>${t}</option>`)}
        </select><${FieldError} error=${save.error} field="report_behavior" /></label>
      <label class="field"><span class="fact-label">Resources</span>
        <select class="input" value=${form.resource_behavior} onChange=${set('resource_behavior')} data-testid="rule-resource">
          ${RESOURCE_CHOICES.map(([v, t]) => html`<option value=${v}>${t}</option>`)}
        </select><${FieldError} error=${save.error} field="resource_behavior" /></label>
      <label class="field"><span class="fact-label">Offer before a benchmark</span>
        <select class="input" value=${form.intervention} onChange=${set('intervention')} data-testid="rule-intervention">
          ${INTERVENTION_CHOICES.map(([v, t]) => html`<option value=${v}>${t}</option>`)}
        </select><${FieldError} error=${save.error} field="intervention" /></label>
      <label class="field field-check"><span><input type="checkbox" checked=${form.protect_from_optimization} onChange=${set('protect_from_optimization')}
          data-testid="rule-protect" /> Never change this app</span>
        <${FieldError} error=${save.error} field="protect_from_optimization" /></label>
      <button type="submit" class="btn btn-primary" disabled=${save.busy} data-testid="rule-save">${save.busy ? 'Saving…' : 'Save rule'}</button>
    </form>
    <${FieldError} error=${save.error} field="form" />
    ${save.done ? html`<p class="muted" data-testid="rule-saved">${save.done}</p>` : null}
    ${del
      ? html`<${ConfirmDialog} title=${`Delete the rule for ${del.name}?`} confirmLabel="Delete rule" danger=${true} busy=${Boolean(del.busy)}
          testid="rule-delete-dialog" onCancel=${() => setDel(null)} onConfirm=${remove}>
          <p>Benchmarks then count ${del.name} like any other app. A recommended protection you delete is not offered again.</p>
          <${Problem} error=${del.error} testid="rule-delete-refusal" />
        <//>`
      : null}
  </div>`;
}

// ---- Recommended protections ---------------------------------------------------------

function PresetsCard() {
  const read = useLiveRead('/api/protection/presets');
  const apps = useLiveRead('/api/protection/apps');
  const [state, setState] = useState({});
  const running = new Set(((apps.data && apps.data.apps) || []).map((a) => a.key));
  const protect = async (name) => {
    setState((s) => ({ ...s, [name]: { busy: true } }));
    try {
      await postJson('/api/protection/set', { name, protected: true });
      setState((s) => ({ ...s, [name]: null }));
      bump();
    } catch (error) {
      setState((s) => ({ ...s, [name]: { error } }));
    }
  };
  const isRunning = (a) => running.has(a.name.toLowerCase());
  return html`<div class="card" data-testid="presets-card">
    <div class="card-title">Recommended protections</div>
    <p class="muted">Apps that break when frozen mid-game. Protect the ones you use; running ones come first.</p>
    <${ReadView} read=${read} loading="Reading the recommendations…" testid="presets">
      ${(d) => html`<div class="presets">
        ${d.seeded ? html`<p class="muted">Tavrin set these up once for you; what you changed since stays as you left it.</p>` : null}
        ${(d.categories || []).map((c) => html`<div class="preset" data-testid="preset-category" data-category=${c.category}>
          <div class="preset-head"><strong>${c.label}</strong> <span class="muted-inline">${c.why}</span></div>
          ${(() => {
            const item = (a) => {
              const st = state[a.name];
              return html`<li class=${isRunning(a) ? 'preset-app preset-running' : 'preset-app'} data-testid="preset-app" data-name=${a.name}>
                <span>${a.name}</span>
                ${isRunning(a) ? html`<span class="muted-inline">running</span>` : null}
                ${a.locked
                  ? html`<${Chip} tone="muted" title=${reasonWords(a.locked_reason)}>locked<//>`
                  : a.currently_protected
                    ? html`<${Chip} tone="ok">protected<//>`
                    : html`<button type="button" class="btn btn-small" data-testid="preset-protect" disabled=${Boolean(st && st.busy)}
                        onClick=${() => protect(a.name)}>Protect</button>`}
                ${st && st.error ? html`<${Problem} error=${st.error} testid="preset-refusal" />` : null}
              </li>`;
            };
            // Running or protected apps first; the rest one click away.
            const shown = c.apps.filter((a) => isRunning(a) || a.currently_protected);
            const rest = c.apps.filter((a) => !(isRunning(a) || a.currently_protected));
            return html`${shown.length ? html`<ul class="preset-apps">${shown.map(item)}</ul>` : null}
              ${rest.length
                ? html`<details class="preset-more"><summary>${shown.length ? `${rest.length} more, not running` : `${rest.length} apps, none running`}</summary>
                    <ul class="preset-apps">${rest.map(item)}</ul></details>`
                : null}`;
          })()}
        </div>`)}
      </div>`}
    <//>
  </div>`;
}

// ---- Recovery review -----------------------------------------------------------------

const PHASE_TEXT = { prepared: 'about to be changed', applied: 'in force', resuming: 'being put back', completed: 'done', superseded: 'changed by something else' };
const OWNER_TEXT = { benchmark_pause: 'paused for a benchmark', game_mode: 'paused by game mode', game_settings: "game mode's priority or affinity", probalance: 'lowered while a game ran' };

function RecoveryCard() {
  const read = useLiveRead('/api/process-control/recovery');
  const [grant, setGrant] = useState(null);
  const [results, setResults] = useState({});
  const review = async (row) => {
    setResults((r) => ({ ...r, [row.recovery_id]: null }));
    setGrant({ row, busy: true });
    try {
      const answer = await postJson('/api/process-control/recovery/confirm', { kind: row.kind, recovery_id: row.recovery_id });
      if (answer.ok) setGrant({ row, answer });
      else {
        setGrant(null);
        setResults((r) => ({ ...r, [row.recovery_id]: { refused: answer.reason } }));
      }
    } catch (error) {
      setGrant(null);
      setResults((r) => ({ ...r, [row.recovery_id]: { error } }));
    }
  };
  const apply = async () => {
    const { row, answer } = grant;
    setGrant({ ...grant, applying: true });
    try {
      const result = await postJson('/api/process-control/recovery/apply', { kind: row.kind, token: answer.token, recovery_id: row.recovery_id });
      setResults((r) => ({ ...r, [row.recovery_id]: result.ok ? { done: result } : { refused: result.reason } }));
    } catch (error) {
      setResults((r) => ({ ...r, [row.recovery_id]: { error } }));
    }
    setGrant(null);
    bump();
  };
  return html`<div class="card" data-testid="recovery-card">
    <div class="card-title">Recovery review</div>
    <p class="muted">Process changes Tavrin recorded but cannot settle on its own: each needs your fresh confirmation, one at a time.</p>
    <${ReadView} read=${read} loading="Reading the records…" testid="recovery">
      ${(d) => html`<div>
        ${(d.errors || []).map((e) => html`<div class="note note-bad">${e}</div>`)}
        ${(d.pending || []).length
          ? html`<ul class="recovery-list">${d.pending.map((row) => {
              const res = results[row.recovery_id];
              return html`<li class="recovery-row" data-testid="recovery-row" data-id=${row.recovery_id}>
                <div><strong>${row.name || 'unnamed'}</strong> <span class="muted-inline">pid ${row.pid ?? '—'} · ${OWNER_TEXT[row.owner] || row.owner || row.kind} · ${PHASE_TEXT[row.phase] || row.phase || 'legacy record'}</span></div>
                ${row.active_owned ? html`<p class="muted">A change of this run that is in force now.</p>` : null}
                ${row.manual_review_only
                  ? html`<p class="muted">This record is damaged; no confirmation can act on it. It needs a look by hand.</p>`
                  : html`<button type="button" class="btn btn-small" data-testid="recovery-review" disabled=${Boolean(grant)} onClick=${() => review(row)}>Review…</button>`}
                ${res && res.done ? html`<div class="note note-ok" data-testid="recovery-done">Done: ${res.done.state === 'superseded' ? 'something else changed it since, so the newer value stays.' : 'put back as recorded.'}</div>` : null}
                ${res && res.refused ? html`<div class="note note-bad" data-testid="recovery-refused">${res.refused}</div>` : null}
                ${res && res.error ? html`<${Problem} error=${res.error} testid="recovery-refusal" />` : null}
              </li>`;
            })}</ul>`
          : html`<p class="muted" data-testid="recovery-none">Nothing is waiting for review.</p>`}
        ${d.retired_count ? html`<p class="muted">${d.retired_count} setting record${d.retired_count === 1 ? ' was' : 's were'} retired because another program changed the value since.</p>` : null}
      </div>`}
    <//>
    ${grant && grant.answer
      ? html`<${ConfirmDialog} title=${grant.answer.mode === 'restore' ? `Put back ${grant.row.name}?` : `Remove the record of ${grant.row.name}?`}
          confirmLabel=${grant.answer.mode === 'restore' ? 'Put it back' : 'Remove the record'} busy=${Boolean(grant.applying)}
          testid="recovery-dialog" onCancel=${() => setGrant(null)} onConfirm=${apply}>
          <p data-testid="recovery-warning">${grant.answer.warning}</p>
          <p class="muted">This confirmation is good for this one record, once, for 90 seconds.</p>
        <//>`
      : null}
  </div>`;
}

// ---- CPU and memory tools ------------------------------------------------------------

function VcacheCard() {
  const read = useRead('/api/cpu/x3d-affinity');
  return html`<div class="card" data-testid="vcache-card">
    <div class="card-title">V-cache cores</div>
    <${ReadView} read=${read} loading="Reading the processor…" testid="vcache">
      ${(d) => d.applicable
        ? html`<div data-testid="vcache-advice" data-applicable="true">
            <p>${d.message}</p>
            <${Fact} label="V-cache cores" value=${(d.vcache_cores || []).join(', ')} />
            ${d.cite ? html`<p class="muted-inline">Source: ${d.cite}</p>` : null}
          </div>`
        : html`<div data-testid="vcache-advice" data-applicable="false">
            <p>${d.cpu ? html`<strong>${d.cpu}</strong>: ` : ''}${d.reason}</p>
            <p class="muted">Game mode steers games onto the cache-carrying cores only on processors with two core complexes of which one has the stacked cache. Nothing is steered here.</p>
          </div>`}
    <//>
  </div>`;
}

const LEVEL_TEXT = { below_normal: 'below normal', normal: 'normal', above_normal: 'above normal', high: 'high' };

function PriorityCard() {
  const read = useLiveRead('/api/cpu/ifeo-priority');
  const [state, setState] = useState({ busy: null, results: {}, all: null, error: null });
  const clear = async (exe) => {
    setState((s) => ({ ...s, busy: exe || '*', error: null }));
    try {
      const answer = await postJson('/api/cpu/ifeo-priority/clear', exe ? { exe } : {});
      setState((s) => exe
        ? { ...s, busy: null, results: { ...s.results, [exe]: answer } }
        : { ...s, busy: null, all: answer });
    } catch (error) {
      setState((s) => ({ ...s, busy: null, error }));
    }
    bump();
  };
  const line = (r) => (r.ok ? `${r.exe}: its original priority is back.` : `${r.exe || ''}${r.exe ? ': ' : ''}${reasonWords(r.reason)}${r.message && !/^\[/.test(r.message) && !WHY[r.reason] ? ` ${r.message}` : ''}`);
  return html`<div class="card" data-testid="priority-card">
    <div class="card-title">Priority entries from older versions</div>
    <${ReadView} read=${read} loading="Reading the entries…" testid="priority">
      ${(d) => html`<div>
        <p class="muted">${d.note}</p>
        ${(d.managed || []).length
          ? html`<ul class="plain-rows" data-testid="priority-list">${d.managed.map((m) => html`<li data-testid="priority-row" data-exe=${m.exe}>
              <strong>${m.exe}</strong> <span class="muted-inline">set to ${LEVEL_TEXT[m.level] || m.level}${isNum(m.live_value) ? ` · now ${m.live_value}` : ''}${m.recovery_pending ? ' · needs manual review' : ''}</span>
              <button type="button" class="btn btn-small" disabled=${Boolean(state.busy)} data-testid="priority-clear" onClick=${() => clear(m.exe)}>Clear</button>
              ${state.results[m.exe] ? html`<div class=${state.results[m.exe].ok ? 'note note-ok' : 'note note-warn'}>${line(state.results[m.exe])}</div>` : null}
            </li>`)}</ul>`
          : html`<p class="muted" data-testid="priority-none">No legacy priority entry is recorded on this PC.</p>`}
        <button type="button" class="btn btn-small" disabled=${Boolean(state.busy) || !(d.managed || []).length} data-testid="priority-clear-all" onClick=${() => clear(null)}>${state.busy === '*' ? 'Clearing…' : 'Clear all'}</button>
        ${state.all
          ? html`<div class=${state.all.ok ? 'note note-ok' : 'note note-warn'} data-testid="priority-all-result">
              ${state.all.ok ? `${state.all.cleared} entr${state.all.cleared === 1 ? 'y' : 'ies'} cleared.` : reasonWords(state.all.reason) || state.all.message}
              ${(state.all.results || []).filter((r) => !r.ok).map((r) => html`<div>${line(r)}</div>`)}
            </div>`
          : null}
        <${Problem} error=${state.error} testid="priority-refusal" />
      </div>`}
    <//>
  </div>`;
}

function StandbyCard() {
  const [state, setState] = useState({ busy: false, result: null, error: null });
  const run = useCallback(async () => {
    setState({ busy: true, result: null, error: null });
    try {
      setState({ busy: false, result: await postJson('/api/memory/purge-standby'), error: null });
    } catch (error) {
      setState({ busy: false, result: null, error });
    }
  }, []);
  return html`<div class="card" data-testid="standby-card">
    <div class="card-title">Standby memory</div>
    <p class="muted">Windows keeps recently used files in otherwise free memory. Freeing that standby list gives the system a pool of free memory at once; it changes no setting and there is nothing to undo.</p>
    <button type="button" class="btn" disabled=${state.busy} data-testid="standby-purge" onClick=${run}>${state.busy ? 'Freeing…' : 'Free standby memory'}</button>
    ${state.busy ? html`<${Spinner} text="Freeing the standby list…" />` : null}
    ${state.result ? html`<div class=${state.result.ok ? 'note note-ok' : 'note note-warn'} data-testid="standby-result">${state.result.message}</div>` : null}
    <${Problem} error=${state.error} testid="standby-refusal" />
  </div>`;
}

export function ProcessesPage() {
  return html`<section class="page" data-testid="page-processes">
    <header class="page-head">
      <div>
        <h1>Processes</h1>
        <p class="muted">What Tavrin may do to your other apps, and what it did. It never ends an app by force.</p>
      </div>
    </header>
    <${PausedCard} />
    <${AppsCard} />
    <${RulesCard} />
    <div class="gap"></div>
    <div class="cards cards-two">
      <${PresetsCard} />
      <div class="side-stack">
        <${RecoveryCard} />
        <${StandbyCard} />
      </div>
      <${VcacheCard} />
      <${PriorityCard} />
    </div>
    <${InterventionDialog} />
  </section>`;
}
