// Session reports: in the competitive mode Tavrin writes one report at the
// end of each play session, from what the learning engine had measured for
// that game by then. The card lists them (newest first, with how many are
// unseen, and the store's problem when it could not be read cleanly) and
// opens one: the game and its times, the frame summary, the background-app
// rows and the memory block exactly as stored (presence, rates, the lift and
// its lower bound against the 0.2 margin, the verdict word for word: a link
// in this PC's data, never a cause), the thresholds in force, what the
// session did and was refused, and the recommendations with what they rest
// on. The recommendations are for the player to act on: Tavrin does none of
// them. The home page shows the unseen count as a badge.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { openPage } from '../router.js';
import { KeyValue, Refusal } from '../components.js';
import { Chip, Fact, isNum, ReadView, useAction, useRead } from './parts.js';
import { when } from './measure.js';
import { LIFT_MARGIN, LiftAxis, LiftTrack, StoredVerdict } from './lift.js';

const LIST = '/api/session-reports';

const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
const text = (v) => (typeof v === 'string' && v ? v : null);
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
// A stored rate (a fraction) as a percentage; the stored number stays in the title.
const rate = (v) => (isNum(v) ? `${(v * 100).toFixed(1)} %` : '—');
const fixed = (v, digits = 3) => (isNum(v) ? v.toFixed(digits) : '—');
const count = (v) => (isNum(v) ? String(v) : '—');
const yesNo = (v) => (v === true ? 'yes' : v === false ? 'no' : 'not recorded');

// What the store's load problem means for the list.
const PROBLEM_WORDS = {
  io_error: 'The session-report file could not be read, so no report can be listed. It is left as it is.',
  bad_json: 'The session-report file is damaged (not valid JSON), so no report can be listed. It is kept aside as a backup when the next report is saved.',
  bad_schema: 'The session-report file has a form this version of Tavrin does not know, so no report can be listed. It is kept aside as a backup when the next report is saved.',
  dropped_entries: 'Some entries of the session-report file were damaged and are left out of the list.',
};
const problemText = (tag) => PROBLEM_WORDS[tag] || `The session-report file could not be read cleanly (${tag}).`;

// How Tavrin names the steps refused without administrator rights.
const STEP_WORDS = { mmcss: 'the MMCSS gaming profile', timer_resolution_global: 'the system-wide timer resolution' };

// ---- One report -------------------------------------------------------------------------

function Frame({ f }) {
  if (!f) {
    return html`<p class="muted" data-testid="srep-frame-none">No frame data was captured in this session.</p>`;
  }
  return html`<div class="facts" data-testid="srep-frame">
    <${Fact} label="Capture windows" value=${isNum(f.captures) ? String(f.captures) : null} reason="not recorded" />
    <${Fact} label="Average frame rate" value=${isNum(f.fps_avg_mean) ? `${f.fps_avg_mean} FPS` : null} reason="not measured" />
    <${Fact} label="1 % low" value=${isNum(f.fps_p1_mean) ? `${f.fps_p1_mean} FPS` : null} reason="not measured" />
    <${Fact} label="Stutters" value=${isNum(f.stutter_total) ? String(f.stutter_total) : null} reason="not counted" />
  </div>`;
}

// The background-app rows as they were stored, each lift drawn against the margin.
function Hogs({ hogs }) {
  if (hogs === null || hogs === undefined) {
    return html`<p class="muted" data-testid="srep-hogs-none">The learning engine gave no answer for this game when the report was written.</p>`;
  }
  const rows = list(hogs).filter(obj);
  if (!rows.length) return html`<p class="muted" data-testid="srep-hogs-empty">No background app had been seen with this game's frame windows yet.</p>`;
  return html`<table class="table table-compact situ-hogs" data-testid="srep-hogs">
    <thead><tr><th>Background app</th><th>Verdict</th><th>Degraded while running</th><th>Degraded otherwise</th>
      <th>Windows (with / without)</th><th>Sessions with it</th><th>Lift</th><th>Lower bound</th>
      <th class="interval-head">Lower bound against the ${LIFT_MARGIN} margin<${LiftAxis} /></th></tr></thead>
    <tbody>${rows.map((h) => html`<tr data-testid="srep-hog" data-hog=${h.name} data-verdict=${h.verdict ?? ''}>
      <th scope="row"><span class="mono">${h.name ?? '—'}</span></th>
      <td><${StoredVerdict} verdict=${h.verdict} testid="srep-hog-verdict" /></td>
      <td title=${String(h.present_degraded_rate)}>${rate(h.present_degraded_rate)}</td>
      <td title=${String(h.absent_degraded_rate)}>${h.absent_observed === false ? html`<span class="muted-inline">not seen without it enough</span> ` : null}${rate(h.absent_degraded_rate)}</td>
      <td>${count(h.n_present)} / ${count(h.n_absent)}</td>
      <td>${count(h.sessions_present)}</td>
      <td>${fixed(h.lift)}</td>
      <td data-testid="srep-hog-low">${fixed(h.lift_ci_low)}</td>
      <td><${LiftTrack} low=${h.lift_ci_low} lift=${h.lift} label=${String(h.name)} testid="srep-lift" /></td>
    </tr>`)}</tbody>
  </table>`;
}

function Memory({ m }) {
  if (!m) return html`<p class="muted" data-testid="srep-memory-none">No memory verdict was recorded.</p>`;
  return html`<div class="srep-memory" data-testid="srep-memory" data-verdict=${m.verdict ?? ''}>
    <p>High memory use: <${StoredVerdict} verdict=${m.verdict} testid="srep-memory-verdict" /></p>
    <p class="muted">${`Degraded in ${rate(m.high_degraded_rate)} of ${count(m.n_high)} windows with high memory use, ${rate(m.low_degraded_rate)} of ${count(m.n_low)} without; `
      + `lift ${fixed(m.lift)}, lower bound ${fixed(m.lift_ci_low)} (the margin is ${LIFT_MARGIN}).`}</p>
    <${LiftTrack} low=${m.lift_ci_low} lift=${m.lift} label="High memory use" testid="srep-memory-lift" />
    <${LiftAxis} />
  </div>`;
}

function Gates({ g }) {
  if (!g) return html`<p class="muted" data-testid="srep-gates-none">The learning thresholds could not be read when the report was written.</p>`;
  const words = `Thresholds in force: a verdict needs ${count(g.min_samples)} frame windows for the game, ${count(g.min_hog_obs)} windows with and ` +
    `without the app, the app in ${count(g.min_hog_sessions)} sessions, and a lower bound of the lift of at least ${count(g.lift_margin)}.`;
  return html`<p class="muted" data-testid="srep-gates">${words}</p>`;
}

function Actions({ a, allowed }) {
  if (!a) return html`<p class="muted" data-testid="srep-actions-none">This session's report has no record of what the session did.</p>`;
  const names = (v) => (Array.isArray(v) ? (v.length ? v.join(', ') : 'none') : isNum(v) ? String(v) : 'not recorded');
  const refused = list(a.needs_admin_steps).filter(text).map((s) => STEP_WORDS[s] || s);
  return html`<ul class="plain-list" data-testid="srep-actions">
    <li>Automatic changes allowed: ${yesNo(allowed)}</li>
    <li>Background apps paused: ${names(a.suspended)}</li>
    <li>Remembered adjustments applied: ${names(a.situational_applied)}</li>
    <li>Priorities lowered: ${names(a.probalance_lowered)}</li>
    <li data-testid="srep-refused">Refused without administrator rights: ${refused.length ? refused.join(', ') : 'nothing'}</li>
  </ul>`;
}

function Recommendations({ recs }) {
  const items = list(recs).filter(obj);
  return html`<div data-testid="srep-recs" data-count=${String(items.length)}>
    <p class="subhead">For you to decide</p>
    <p class="muted">These are instructions for you. Tavrin does none of them itself; each says what it rests on.</p>
    ${items.length
      ? html`<ul class="plain-list">${items.map((r) => html`<li class="srep-rec" data-testid="srep-rec" data-id=${r.id}>
          <p>${r.text}</p>
          ${r.basis ? html`<p class="muted" data-testid="srep-rec-basis">Based on: ${r.basis}</p>` : null}
        </li>`)}</ul>`
      : html`<p class="muted" data-testid="srep-recs-none">Nothing to recommend from this session.</p>`}
  </div>`;
}

function Report({ r, onSeen }) {
  const mark = useAction(async () => {
    const answer = await postJson(`${LIST}/${encodeURIComponent(r.id)}/seen`);
    onSeen();
    return answer;
  });
  const seen = r.seen === true || (mark.result && mark.result.ok === true);
  const counters = [['samples', 'Frame windows'], ['degraded', 'Degraded windows'], ['sessions', 'Sessions'], ['enough', 'Enough windows for verdicts']];
  return html`<div class="srep" data-testid="srep-report" data-id=${r.id} data-seen=${String(seen)}>
    <div class="card-head">
      <div class="card-title">${r.game}</div>
      ${seen
        ? html`<${Chip} tone="quiet" testid="srep-seen">Seen</${Chip}>`
        : html`<button type="button" class="btn btn-small" disabled=${mark.busy} data-testid="srep-mark-seen" onClick=${() => mark.start()}>
            ${mark.busy ? 'Marking…' : 'Mark as seen'}</button>`}
    </div>
    <p class="muted" data-testid="srep-times">${[
      `${when(r.started_at) ? `Played ${when(r.started_at)}` : 'Start not recorded'} – ${when(r.ended_at) || 'end not recorded'}`,
      `report written ${when(r.created_at) || '—'}`, `mode ${text(r.mode) || '—'}`, `situational recording ${yesNo(r.situational_enabled)}`,
    ].join(' · ')}</p>
    <${Refusal} error=${mark.error} testid="srep-mark-refusal" />
    <p class="subhead">Frames</p>
    <${Frame} f=${obj(r.frame)} />
    <p class="subhead">Background apps</p>
    <p class="muted">${`How often this game's frame windows were degraded while each app ran, against while it did not, as measured up to ${when(r.evidence_snapshot_at) || 'the end of the session'} (all sessions so far, not this one alone). `
      + `A verdict of "correlated" means the lower bound of the lift cleared the ${LIFT_MARGIN} margin: a link in this PC's data, not proof that the app causes it.`}</p>
    <div class="facts" data-testid="srep-counters">${counters.map(([k, label]) => html`<${Fact} label=${label}
      value=${typeof r[k] === 'boolean' ? yesNo(r[k]) : isNum(r[k]) ? String(r[k]) : null} reason="not recorded" />`)}</div>
    <${Hogs} hogs=${r.hogs} />
    <p class="subhead">Memory</p>
    <${Memory} m=${obj(r.memory)} />
    <${Gates} g=${obj(r.gates)} />
    <p class="subhead">What the session did</p>
    <${Actions} a=${obj(r.actions)} allowed=${r.auto_mutations_allowed} />
    <${Recommendations} recs=${r.recommendations} />
    ${obj(r.context) ? html`<details class="numbers"><summary>The situation recorded</summary><${KeyValue} value=${r.context} /></details>` : null}
  </div>`;
}

// Why a report could not be read, from the route's reason.
function ReportRefusal({ error }) {
  const body = (error && error.body) || {};
  const words = body.reason === 'not_found'
    ? 'This report is no longer stored: Tavrin keeps the newest 20.'
    : body.reason === 'store_unreadable' && body.store_problem ? problemText(body.store_problem) : null;
  if (!words) return html`<${Refusal} error=${error} testid="srep-report-refusal" />`;
  return html`<div class="note note-warn" role="alert" data-testid="srep-report-refusal" data-status=${error.status}>${words}</div>`;
}

function ReportView({ id, onSeen }) {
  const read = useRead(`${LIST}/${encodeURIComponent(id)}`);
  if (read.status === 'error') return html`<${ReportRefusal} error=${read.error} />`;
  return html`<${ReadView} read=${read} loading="Reading the report…" testid="srep-report">
    ${(d) => html`<${Report} r=${obj(d && d.report) || {}} onSeen=${onSeen} />`}
  <//>`;
}

// ---- The list ---------------------------------------------------------------------------

export function SessionReportsCard() {
  const read = useRead(LIST);
  const [open, setOpen] = useState(null);
  const all = useAction(async () => {
    try {
      return await postJson(`${LIST}/seen-all`);
    } finally {
      read.reload();
    }
  });
  const d = read.data;
  const unseen = d && isNum(d.unseen) ? d.unseen : null;
  return html`<div class="card card-span" data-testid="session-reports" data-unseen=${unseen === null ? '' : String(unseen)}>
    <div class="card-head">
      <div class="card-title">Session reports ${unseen ? html`<${Chip} tone="accent" testid="srep-unseen">${unseen} unseen</${Chip}>` : null}</div>
      <div class="head-action">
        <button type="button" class="btn btn-small" disabled=${all.busy || !unseen} data-testid="srep-seen-all" onClick=${() => all.start()}>
          ${all.busy ? 'Marking…' : 'Mark all seen'}</button>
        <button type="button" class="btn btn-small" data-testid="srep-reload" onClick=${read.reload}>Read again</button>
      </div>
    </div>
    <p class="muted">In the competitive mode Tavrin writes a report when a play session ends: what it had measured about background apps and memory for that game, and what you could do about it. It keeps the newest 20.</p>
    <${Refusal} error=${all.error} testid="srep-seen-all-refusal" />
    <${ReadView} read=${read} loading="Reading the session reports…" testid="srep-list">
      ${(l) => {
        const rows = list(l && l.reports).filter(obj);
        return html`<div>
          ${l && l.store_problem ? html`<div class="note note-warn" data-testid="srep-problem" data-problem=${l.store_problem}>${problemText(l.store_problem)}</div>` : null}
          ${rows.length
            ? html`<table class="table table-compact" data-testid="srep-rows">
                <thead><tr><th>Game</th><th>Written</th><th>Capture windows</th><th>Correlated</th><th>Episodes</th><th></th></tr></thead>
                <tbody>${rows.map((row) => html`<tr data-testid="srep-row" data-id=${row.id} data-seen=${String(row.seen === true)}>
                  <th scope="row">${row.game || '—'} ${row.seen === true ? null : html`<${Chip} tone="accent" testid="srep-new">New</${Chip}>`}</th>
                  <td>${when(row.created_at) || '—'}</td>
                  <td>${isNum(row.captures) ? row.captures : html`<span class="muted-inline">no frame data</span>`}</td>
                  <td>${isNum(row.correlated_count) ? row.correlated_count : '—'}</td>
                  <td>${isNum(row.episodes) ? row.episodes : '—'}</td>
                  <td class="actions"><button type="button" class="btn btn-small" data-testid="srep-open" aria-expanded=${String(open === row.id)}
                    onClick=${() => setOpen(open === row.id ? null : row.id)}>${open === row.id ? 'Close' : 'Open'}</button></td>
                </tr>`)}</tbody>
              </table>`
            : l && l.store_problem ? null : html`<p class="muted" data-testid="srep-none">No session report yet: one is written when a play session ends in the competitive mode.</p>`}
        </div>`;
      }}
    <//>
    ${open ? html`<${ReportView} key=${open} id=${open} onSeen=${read.reload} />` : null}
  </div>`;
}

// The home page's badge: the number of reports not yet seen, which opens the
// page that lists them. Nothing shows while every report has been seen.
export function UnseenReportsBadge() {
  const read = useRead(LIST);
  const d = read.data;
  if (!d) return null;
  if (d.store_problem && !isNum(d.unseen)) return null;
  const unseen = isNum(d.unseen) ? d.unseen : 0;
  if (!unseen) return null;
  return html`<button type="button" class="badge badge-reports" data-testid="reports-badge" data-unseen=${String(unseen)}
      onClick=${() => openPage('situational')}>${plural(unseen, 'new session report')}</button>`;
}
