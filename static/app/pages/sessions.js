// Sessions: the history of benchmark flows (each responsiveness run or frame
// capture, with its verification reruns), newest first, a page at a time;
// one session in detail (its runs, the classification of what looked
// abnormal, its state); and how many verification reruns follow a run that
// looks abnormal. A session file Tavrin cannot read is listed with the reason.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { openPage } from '../router.js';
import { createStore, useStore } from '../store.js';
import { Refusal } from '../components.js';
import { Chip, Fact, isNum, ReadView, Spinner, useRead } from './parts.js';
import {
  classificationText,
  duration,
  KIND_TEXT,
  metricText,
  num,
  ROLE_TEXT,
  StateChip,
  when,
} from './measure.js';

const PAGE = 15;

// The session the page shows in detail; other pages open one through showSession.
export const selectedSession = createStore(null);

export function showSession(id) {
  selectedSession.set(id);
  openPage('sessions');
}

// A frame capture's session roles are the sides of the before-and-after result.
const CAPTURE_ROLE = { baseline: 'before', after: 'after', manual: 'capture only' };
const roleText = (kind, role) => (kind === 'presentmon' && CAPTURE_ROLE[role]) || ROLE_TEXT[role] || role;

const TRIGGER_TEXT = {
  api_benchmark_run: 'started from the benchmark page',
  api_benchmark_fps: 'started from the frame-capture page',
  api_remediation_verify: 'verifying a repair',
};

function SessionRow({ s, selected, onSelect }) {
  if (s.state === 'unreadable') {
    return html`<tr class="session-row session-unreadable" data-testid="session-row" data-id=${s.id} data-state="unreadable">
      <td colspan="2"><code>${s.id}</code></td>
      <td><${StateChip} state="unreadable" /></td>
      <td colspan="3" data-testid="session-unreadable-reason">Tavrin cannot read this session file (${s.reason}). It is left on disk untouched.</td>
    </tr>`;
  }
  const length = isNum(s.started_at) && isNum(s.ended_at) ? duration(s.ended_at - s.started_at) : s.state === 'running' ? 'running' : '—';
  return html`<tr class=${selected ? 'session-row selected' : 'session-row'} data-testid="session-row" data-id=${s.id} data-state=${s.state}
      onClick=${() => onSelect(s.id)}>
    <td>${when(s.started_at)}</td>
    <td>${KIND_TEXT[s.kind] || s.kind} <span class="muted-inline">${roleText(s.kind, s.role)}</span></td>
    <td><${StateChip} state=${s.state} /></td>
    <td class="num">${s.run_count ?? '—'}</td>
    <td class="num">${length}</td>
    <td><button type="button" class="btn btn-small" data-testid="session-open" onClick=${(e) => {
      e.stopPropagation();
      onSelect(s.id);
    }}>Details</button></td>
  </tr>`;
}

function History({ selected, onSelect }) {
  const [offset, setOffset] = useState(0);
  const [list, setList] = useState({ status: 'loading', data: null, error: null });
  const load = useCallback(() => {
    setList((l) => ({ ...l, status: 'loading' }));
    getJson(`/api/benchmark/sessions?limit=${PAGE}&offset=${offset}`).then(
      (data) => setList({ status: 'ok', data, error: null }),
      (error) => setList({ status: 'error', data: null, error }),
    );
  }, [offset]);
  useEffect(load, [load]);
  const d = list.data;
  return html`<div class="card" data-testid="session-history">
    <div class="card-head">
      <div class="card-title">History</div>
      <button type="button" class="btn btn-small" data-testid="sessions-refresh" onClick=${load}>Refresh</button>
    </div>
    <${ReadView} read=${list} loading="Reading the sessions…" testid="sessions">
      ${(l) => (l.sessions || []).length
        ? html`<table class="table sessions" data-testid="session-table">
            <thead><tr><th>Started</th><th>What</th><th>State</th><th class="num">Runs</th><th class="num">Took</th><th></th></tr></thead>
            <tbody>${l.sessions.map((s) => html`<${SessionRow} s=${s} selected=${s.id === selected} onSelect=${onSelect} />`)}</tbody>
          </table>`
        : html`<p class="muted" data-testid="sessions-empty">No benchmark has run on this PC yet.</p>`}
    <//>
    ${d && d.total > PAGE
      ? html`<div class="pager" data-testid="session-pager">
          <button type="button" class="btn btn-small" disabled=${offset === 0} onClick=${() => setOffset(Math.max(0, offset - PAGE))}>Newer</button>
          <span class="muted-inline">${offset + 1}–${Math.min(offset + PAGE, d.total)} of ${d.total}</span>
          <button type="button" class="btn btn-small" disabled=${offset + PAGE >= d.total} onClick=${() => setOffset(offset + PAGE)}>Older</button>
        </div>`
      : d && d.total ? html`<p class="muted-inline" data-testid="session-total">${d.total} session${d.total === 1 ? '' : 's'}</p>` : null}
  </div>`;
}

// The figures of one run that say most about it.
function runFigures(data) {
  if (data.benchmark && typeof data.benchmark === 'object') {
    const b = data.benchmark;
    const inet = b.network && b.network.internet;
    return [
      ['Score', num(b.score, 0, '/ 100')],
      ['240 Hz on time', num(b.timer_240 && b.timer_240.consistency_pct, 1, '%')],
      ['Scheduler stall', num(b.jitter && b.jitter.max_ms, 3, 'ms')],
      ['Packet loss', inet ? num(inet.loss_pct, 1, '%') : null],
    ];
  }
  if (data.presentmon && typeof data.presentmon === 'object') {
    const m = data.presentmon;
    return [
      ['Average', num(m.fps_avg, 1, 'FPS')],
      ['1 % low', num(m.fps_p1, 1, 'FPS')],
      ['Frame time p99', num(m.frametime_p99_ms, 2, 'ms')],
      ['Biggest hitch', num(m.biggest_hitch_ms, 1, 'ms')],
    ];
  }
  return [];
}

function RunRow({ r, index }) {
  const d = r.data || {};
  const figures = runFigures(d);
  return html`<li class="session-run" data-testid="session-run" data-run=${r.run_id} data-ok=${String(d.ok === true)}>
    <div class="session-run-head">
      <strong>${index === 0 ? 'Your run' : `Verification rerun ${index}`}</strong>
      <${Chip} tone=${d.ok === true ? 'ok' : 'bad'}>${d.ok === true ? 'measured' : 'failed'}<//>
      ${d.process ? html`<span class="muted-inline">${d.process}</span>` : null}
      <span class="muted-inline">${when(r.recorded_at) || ''}</span>
    </div>
    ${d.ok === true
      ? html`<div class="facts">${figures.map(([label, value]) => html`<${Fact} label=${label} value=${value} />`)}</div>`
      : html`<p class="muted" data-testid="session-run-reason">${d.reason || 'No reason was recorded.'} Its numbers are never used as evidence.</p>`}
  </li>`;
}

function Issue({ issue }) {
  const reasoning = Array.isArray(issue.reasoning) ? issue.reasoning : typeof issue.reasoning === 'string' ? [issue.reasoning] : [];
  const values = Array.isArray(issue.values) ? issue.values : [];
  const label = issue.threshold_spec && issue.threshold_spec.label ? issue.threshold_spec.label : metricText(issue.metric);
  return html`<li class="issue" data-testid="session-issue" data-class=${issue.classification}>
    <div><strong>${label[0].toUpperCase()}${label.slice(1)}</strong> — ${classificationText(issue.classification)}</div>
    <div class="muted-inline">Per run: ${values.map((v) => (isNum(v) ? v.toFixed(2) : '—')).join(', ')} ${issue.units || ''} · threshold ${issue.direction === 'below' ? '≤' : '≥'} ${issue.threshold} ${issue.units || ''}</div>
    ${reasoning.length ? html`<ul class="plain">${reasoning.map((t) => html`<li>${t}</li>`)}</ul>` : null}
  </li>`;
}

function Detail({ id }) {
  const read = useRead(`/api/benchmark/sessions/${encodeURIComponent(id)}`);
  return html`<div class="card" data-testid="session-detail" data-id=${id}>
    <div class="card-head">
      <div class="card-title">Session</div>
      <button type="button" class="btn btn-small" onClick=${read.reload}>Read again</button>
    </div>
    <${ReadView} read=${read} loading="Reading the session…" testid="session-detail">
      ${(a) => {
        const s = a.session;
        const cfg = s.config || {};
        const flags = cfg.exclusion_preflight || null;
        const issues = Array.isArray(s.classifications) ? s.classifications.filter((x) => x && typeof x === 'object') : [];
        return html`<div>
          <div class="session-head">
            <strong>${KIND_TEXT[s.kind] || s.kind}</strong>
            <span class="muted-inline">${roleText(s.kind, s.role)}</span>
            <${StateChip} state=${s.state} testid="session-detail-state" />
          </div>
          <div class="facts">
            <${Fact} label="Started" value=${when(s.started_at)} />
            <${Fact} label="Ended" value=${when(s.ended_at)} reason=${s.state === 'running' ? 'Still running.' : null} />
            <${Fact} label="Took" value=${isNum(s.ended_at) ? duration(s.ended_at - s.started_at) : null} />
            <${Fact} label="Started by" value=${TRIGGER_TEXT[cfg.trigger] || cfg.trigger || null} />
            ${cfg.process ? html`<${Fact} label="Game" value=${cfg.process} />` : null}
            ${isNum(cfg.seconds) ? html`<${Fact} label="Window" value=${num(cfg.seconds, 0, 's')} />` : null}
          </div>
          ${flags && flags.contaminated
            ? html`<div class="note note-warn" data-testid="session-contaminated">Contaminated: ${(flags.require_close_running || []).join(', ')} ran although your rule asks for it to be closed.</div>`
            : null}
          <div class="subhead">Runs</div>
          ${(s.runs || []).length
            ? html`<ol class="session-runs">${s.runs.map((r, i) => html`<${RunRow} r=${r} index=${i} />`)}</ol>`
            : html`<p class="muted">No run was saved in this session.</p>`}
          <div class="subhead">What the reruns found</div>
          ${issues.length
            ? html`<ul class="issues">${issues.map((x) => html`<${Issue} issue=${x} />`)}</ul>`
            : html`<p class="muted" data-testid="session-no-issues">${(s.runs || []).length > 1 ? 'Nothing was classified.' : 'Nothing looked abnormal, so nothing needed classifying.'}</p>`}
          <p class="diagnosis-only">Diagnosis only: these reruns explain an odd result and are never counted as a gain or a loss.</p>
        </div>`;
      }}
    <//>
  </div>`;
}

const RERUN_CHOICES = [1, 2, 3, 4, 5];

function RerunSetting() {
  const read = useRead('/api/benchmark/verification/config');
  const [state, setState] = useState({ busy: false, error: null, saved: null });
  const current = state.saved ?? (read.data ? read.data.additional_runs : null);
  const choose = async (n) => {
    if (state.busy) return;
    setState({ busy: true, error: null, saved: state.saved });
    try {
      const answer = await postJson('/api/benchmark/verification/config', { additional_runs: n });
      setState({ busy: false, error: null, saved: answer.additional_runs });
    } catch (error) {
      setState({ busy: false, error, saved: state.saved });
    }
  };
  return html`<div class="card" data-testid="rerun-setting">
    <div class="card-title">Verification reruns</div>
    <p class="muted">When a run looks abnormal, Tavrin measures again this many times to tell a real problem from a one-time spike. What counts as abnormal is fixed; only the number of reruns is yours.</p>
    <${ReadView} read=${read} loading="Reading the setting…" testid="rerun">
      ${() => html`<div class="choice" role="radiogroup" aria-label="Verification reruns">
        ${RERUN_CHOICES.map((n) => html`<button type="button" role="radio" aria-checked=${String(current === n)}
            class=${current === n ? 'choice-item active' : 'choice-item'} data-testid=${`reruns-${n}`} disabled=${state.busy}
            onClick=${() => choose(n)}>${n}</button>`)}
      </div>`}
    <//>
    ${state.busy ? html`<${Spinner} text="Saving…" />` : null}
    ${state.saved !== null && !state.busy ? html`<p class="muted" data-testid="reruns-saved">Saved: ${state.saved} rerun${state.saved === 1 ? '' : 's'} after an abnormal run.</p>` : null}
    <${Refusal} error=${state.error} testid="reruns-refusal" />
  </div>`;
}

export function SessionsPage() {
  const selected = useStore(selectedSession);
  return html`<section class="page" data-testid="page-sessions">
    <header class="page-head">
      <div>
        <h1>Sessions</h1>
        <p class="muted">Every benchmark and frame capture, with the verification reruns that followed an odd result.</p>
      </div>
    </header>
    <div class="cards cards-sessions">
      <${History} selected=${selected} onSelect=${(id) => selectedSession.set(id)} />
      <div class="side-stack">
        ${selected ? html`<${Detail} id=${selected} key=${selected} />` : html`<div class="card"><p class="muted">Choose a session to see its runs.</p></div>`}
        <${RerunSetting} />
      </div>
    </div>
  </section>`;
}
