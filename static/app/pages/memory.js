// Memory preparation: before a game starts, Tavrin can trim the working
// memory of a few background applications you approved, and only when this
// PC is short of memory. The page shows the runtime's state and reason as it
// words them, the switch, Request and Cancel, and the running applications
// it may prepare, each with its approval.
//
// A request is one short POST that starts the runtime's worker; while the
// runtime says it is busy the page follows its status route, and stops as
// soon as it is not. Every answer the runtime gives with `ok` false is shown
// as its own sentence next to the control that asked.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { createStore, useStore } from '../store.js';
import { Refusal } from '../components.js';
import { Chip, Fact, isNum, ReadView, Switch, usePoll, useRead } from './parts.js';

const STATUS = '/api/memory/preparation/status';
const APPLICATIONS = '/api/memory/preparation/applications';

// The runtime's state names, as a person reads them; a state this page does
// not know yet reads as its own word, spaced.
const STATE_WORDS = {
  ready: 'Ready',
  observing: 'Watching memory',
  busy: 'Preparing',
  blocked: 'Blocked',
  deferred_phase_unknown: "Waiting until it can tell whether the game is loading or playing",
  cooldown: 'Resting before it prepares again',
  no_approved_targets: 'No approved app to prepare',
  skipped_healthy: 'Skipped: memory is healthy, nothing to prepare',
  unavailable: 'Unavailable',
  completed: 'Done',
  partial: 'Partly done',
  attempted: 'Tried, not confirmed',
};
export const stateWords = (state) => (typeof state === 'string' ? STATE_WORDS[state] || state.replace(/_/g, ' ') : '');

const STATE_TONE = {
  ready: 'accent',
  observing: 'accent',
  busy: 'warn',
  blocked: 'bad',
  deferred_phase_unknown: 'warn',
  cooldown: 'warn',
  no_approved_targets: 'warn',
  skipped_healthy: 'ok',
  unavailable: 'bad',
  completed: 'ok',
  partial: 'warn',
  attempted: 'warn',
};

export function PreparationState({ state, testid = 'mem-state' }) {
  return html`<${Chip} tone=${STATE_TONE[state] || 'muted'} testid=${testid}>${stateWords(state)}<//>`;
}

// A status record of the runtime (not a refusal): it names its state and busy flag.
const isStatus = (v) => v && typeof v === 'object' && typeof v.state === 'string' && typeof v.busy === 'boolean' && v.ok !== false;

// The newest status this page knows: the status route's answer, or a POST's
// answer that is a status, whichever came last.
const latest = createStore({ status: null, at: 0 });
const seen = (status) => latest.set({ status, at: Date.now() });

// The one control in flight and the last answer of each: {busy: key | null,
// answers: {key: {answer} | {error}}}.
const controls = createStore({ busy: null, answers: {} });
// Bumped after every approval answer, so the list is read again.
const approvals = createStore(0);

async function send(key, path, body) {
  if (controls.get().busy) return;
  // While a preparation runs a second request is never sent.
  const now = latest.get().status;
  if (key === 'request' && now && now.busy) return;
  controls.set((c) => ({ busy: key, answers: { ...c.answers, [key]: null } }));
  let result;
  try {
    const answer = await postJson(path, body);
    if (isStatus(answer)) seen(answer);
    result = { answer };
  } catch (error) {
    result = { error };
  }
  controls.set((c) => ({ busy: null, answers: { ...c.answers, [key]: result } }));
  if (key.startsWith('approve:')) approvals.set((n) => n + 1);
}

// A 200 answer with `ok` false: the runtime's refusal, in its words.
function Answer({ entry, testid }) {
  if (!entry) return null;
  if (entry.error) return html`<${Refusal} error=${entry.error} testid=${`${testid}-refusal`} />`;
  const a = entry.answer;
  if (!a || a.ok !== false) return null;
  return html`<div class="note note-bad" role="alert" data-testid=${testid} data-state=${a.state || ''}>
    ${a.state ? html`<${PreparationState} state=${a.state} testid=${`${testid}-state`} /> ` : null}${a.reason}
  </div>`;
}

function Outcome({ s }) {
  const o = s.outcome && typeof s.outcome === 'object' ? s.outcome : {};
  return html`<div class="facts" data-testid="mem-outcome">
    <${Fact} label="Trims attempted" value=${isNum(o.attempted) ? String(o.attempted) : null} />
    <${Fact} label="Succeeded" value=${isNum(o.succeeded) ? String(o.succeeded) : null} />
    <${Fact} label="Blocked" value=${isNum(o.blocked) ? String(o.blocked) : null} />
    <${Fact} label="Unconfirmed" value=${isNum(o.unconfirmed) ? String(o.unconfirmed) : null} />
    <${Fact} label="Effect on games" value=${s.benefit} testid="mem-benefit" />
  </div>`;
}

function StatusCard({ read }) {
  const { status } = useStore(latest);
  const c = useStore(controls);
  const s = status || read.data;
  const running = Boolean(s && s.busy);
  // Followed only while the runtime says it is busy.
  usePoll(read, running, 1000);
  const inFlight = c.busy === 'request' || c.busy === 'cancel';
  return html`<div class="card card-span" data-testid="mem-status" data-state=${s ? s.state : ''} data-busy=${String(running)}>
    <div class="card-head">
      <div class="card-title">Preparation</div>
      ${s ? html`<${PreparationState} state=${s.state} />` : null}
    </div>
    <${ReadView} read=${{ ...read, data: s || read.data }} loading="Reading memory preparation…" testid="mem-status">
      ${() => html`<div>
        <p class="headline mem-headline" data-testid="mem-reason" aria-live="polite">${running ? html`<span class="spinner" aria-hidden="true"></span>` : null}${s.reason}</p>
        ${running
          ? html`<div class="mem-busy" data-testid="mem-busy" role="progressbar" aria-label="Preparation under way" aria-busy="true">
              <div class="bar bar-indeterminate"><div class="bar-fill bar-accent"></div></div>
            </div>`
          : null}
        <div class="mem-controls">
          <${Switch} on=${s.enabled} busy=${c.busy === 'enabled'} disabled=${Boolean(c.busy) && c.busy !== 'enabled'} label="Memory preparation"
            testid="mem-enabled" onToggle=${(on) => send('enabled', '/api/memory/preparation/enabled', { enabled: on })} />
          <button type="button" class="btn btn-primary" data-testid="mem-request" disabled=${inFlight || running}
            onClick=${() => send('request', '/api/memory/preparation/request', {})}>${c.busy === 'request' ? 'Requesting…' : running ? 'Preparing…' : 'Request preparation'}</button>
          <button type="button" class="btn" data-testid="mem-cancel" disabled=${inFlight || !running}
            onClick=${() => send('cancel', '/api/memory/preparation/cancel', {})}>${c.busy === 'cancel' ? 'Cancelling…' : 'Cancel'}</button>
        </div>
        <${Answer} entry=${c.answers.enabled} testid="mem-enabled-answer" />
        <${Answer} entry=${c.answers.request} testid="mem-request-answer" />
        <${Answer} entry=${c.answers.cancel} testid="mem-cancel-answer" />
        ${s.request_id ? html`<div class="subhead">${running ? 'This request so far' : 'Last request'}</div><${Outcome} s=${s} />` : null}
        <p class="muted">A trim cannot be undone, and Tavrin claims no effect on frame rate from it. It runs only when you ask, before a game starts, and only under sustained memory pressure.</p>
      </div>`}
    <//>
  </div>`;
}

function AppRow({ app, running }) {
  const c = useStore(controls);
  const key = `approve:${app.path}`;
  return html`<li class="mem-app" data-testid="mem-app" data-path=${app.path} data-approved=${String(app.approved)} data-running=${String(running)}>
    <div class="mem-app-name">
      <strong>${app.name}</strong>
      <div class="muted-inline mem-app-path">${app.path}${running ? '' : ' · not running now'}</div>
    </div>
    <${Switch} on=${app.approved} busy=${c.busy === key} disabled=${Boolean(c.busy) && c.busy !== key} label="Approved"
      testid="mem-app-approve" onToggle=${(on) => send(key, '/api/memory/preparation/approval', { path: app.path, approved: on })} />
    <${Answer} entry=${c.answers[key]} testid="mem-app-answer" />
  </li>`;
}

function basename(path) {
  const i = path.lastIndexOf('\\');
  return i >= 0 ? path.slice(i + 1) : path;
}

function AppsCard({ read }) {
  return html`<div class="card card-span" data-testid="mem-apps">
    <div class="card-head">
      <div class="card-title">Applications it may prepare</div>
      <button type="button" class="btn btn-small" data-testid="mem-apps-refresh" onClick=${read.reload}>Refresh</button>
    </div>
    <p class="muted">Background updaters that are running now. Only the ones you approve are ever trimmed; approving or withdrawing one cancels a preparation under way.</p>
    <${ReadView} read=${read} loading="Reading the running applications…" testid="mem-apps">
      ${(d) => {
        if (d.ok === false) return html`<div class="note note-bad" data-testid="mem-apps-unavailable">${d.reason}</div>`;
        const rows = Array.isArray(d.applications) ? d.applications : [];
        const paths = new Set(rows.map((a) => a.path));
        const away = (Array.isArray(d.approved_apps) ? d.approved_apps : []).filter((p) => !paths.has(p)).map((p) => ({ path: p, name: basename(p), approved: true }));
        return rows.length || away.length
          ? html`<ul class="mem-apps">
              ${rows.map((a) => html`<${AppRow} app=${a} running=${true} key=${a.path} />`)}
              ${away.map((a) => html`<${AppRow} app=${a} running=${false} key=${a.path} />`)}
            </ul>`
          : html`<p class="muted" data-testid="mem-apps-none">None of the applications it may prepare is running now.</p>`;
      }}
    <//>
  </div>`;
}

export function MemoryPage() {
  const status = useRead(STATUS);
  const apps = useRead(APPLICATIONS);
  useEffect(() => {
    if (status.data) seen(status.data);
  }, [status.data]);
  // An approval changes the list; read it again once the answer is in.
  const approved = useStore(approvals);
  const [listed, setListed] = useState(approved);
  useEffect(() => {
    if (approved !== listed) {
      setListed(approved);
      apps.reload();
    }
  }, [approved]);
  return html`<section class="page" data-testid="page-memory">
    <header class="page-head">
      <div>
        <h1>Memory preparation</h1>
        <p class="muted">Free memory for a game before you start it, by trimming background apps you chose.</p>
      </div>
    </header>
    <div class="cards cards-two">
      <${StatusCard} read=${status} />
      <${AppsCard} read=${apps} />
    </div>
  </section>`;
}
