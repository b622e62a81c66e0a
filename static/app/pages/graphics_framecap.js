// The driver frame cap and its guided A/B test: the cap's state, the gate
// that keeps it off until this PC measured a win, Apply and Revert; the test
// followed by polling its status only while it runs, and its verdict with
// the paired deltas against the A/A noise band.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { Chart } from '../plots.js';
import { AnswerLine, Card, ReadProblem } from './graphics_parts.js';
import { usePost, useRead } from './parts.js';

const VENDOR = { nvidia: 'NVIDIA', amd: 'AMD', intel: 'Intel' };

function Gate({ gate }) {
  if (!gate) return null;
  const detail = gate.detail && typeof gate.detail === 'object' ? gate.detail : {};
  const tested = typeof gate.tested_fps === 'number' ? gate.tested_fps : typeof detail.tested_fps === 'number' ? detail.tested_fps : null;
  if (gate.passed) {
    const at = typeof detail.cap_fps === 'number' ? detail.cap_fps : tested;
    return html`<p class="note note-ok" data-testid="framecap-gate" data-passed="true">Measured on this PC: the cap lowered latency${at !== null ? ` at ${at} FPS` : ''}.</p>`;
  }
  return html`<div class="note note-warn" data-testid="framecap-gate" data-passed="false">
    ${tested !== null ? html`<p>Measured at another cap (${tested} FPS), not at this one.</p>` : null}
    ${typeof gate.detail === 'string' ? html`<p>${gate.detail}</p>` : null}</div>`;
}

export function FrameCapCard() {
  const read = useRead('/api/gpu/frame-cap/status');
  const act = usePost(read.reload);
  const [fps, setFps] = useState('');
  const [override, setOverride] = useState(false);
  const s = read.data;
  useEffect(() => {
    if (s && s.suggestion && fps === '') setFps(String(s.suggestion.suggested_fps ?? ''));
  }, [s]);
  const apply = () => {
    const body = { fps: /^\d+$/.test(fps.trim()) ? Number(fps.trim()) : fps };
    if (override) body.conflict_override = true;
    act.send('/api/gpu/frame-cap/apply', body);
  };
  const running = s && s.conflicts ? s.conflicts.running || [] : [];
  const protectedApps = s && s.protection ? s.protection.apps || [] : [];
  return html`<${Card} title="Frame cap" testid="framecap" span=${true}>
    <${ReadProblem} read=${read} />
    ${s && s.available === false ? html`<p class="muted" data-testid="framecap-unavailable">${s.message || s.reason || s.advice}</p>` : null}
    ${s && s.available !== false
      ? html`<p data-testid="framecap-current">${VENDOR[s.vendor] || s.vendor} driver cap:${' '}<strong>${s.cap_enabled ? `${s.current_cap_fps} FPS` : 'off'}</strong></p>
          ${s.suggestion ? html`<p class="muted" data-testid="framecap-suggestion">Suggested: ${s.suggestion.suggested_fps} FPS for a ${s.suggestion.refresh_hz} Hz display. ${s.suggestion.note}</p>` : null}
          <${Gate} gate=${s.ab_gate} />
          ${s.advice ? html`<p class="muted" data-testid="framecap-advice">${s.advice}</p>` : null}
          ${running.length ? html`<p class="note note-warn" data-testid="framecap-conflicts">Another frame limiter runs: ${running.join(', ')}</p>` : null}
          ${protectedApps.length ? html`<p class="note note-warn" data-testid="framecap-protected">${s.protection.why || 'A protected game blocks the cap'}: ${protectedApps.join(', ')}</p>` : null}
          <div class="field-row">
            <label>Cap <input type="number" min="1" step="1" value=${fps} data-testid="framecap-fps" class="input"
              onInput=${(e) => setFps(e.currentTarget.value)} /> FPS</label>
            <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="framecap-apply" onClick=${apply}>Apply</button>
            <button type="button" class="btn" disabled=${act.busy} data-testid="framecap-revert" onClick=${() => act.send('/api/gpu/frame-cap/revert')}>Revert</button>
          </div>
          ${running.length ? html`<label><input type="checkbox" checked=${override} data-testid="framecap-override"
              onChange=${(e) => setOverride(e.currentTarget.checked)} /> Apply even though another frame limiter runs</label>` : null}
          <${AnswerLine} act=${act} testid="framecap-answer" />`
      : null}
  </${Card}>`;
}

// One metric's paired deltas against its noise band (plus and minus the floor).
function DeltaPlot({ result, metric, title, unit, testid }) {
  const m = result.metrics && result.metrics[metric];
  const deltas = m && Array.isArray(m.deltas) ? m.deltas : [];
  const floor = result.thresholds && typeof result.thresholds[metric] === 'number' ? result.thresholds[metric] : null;
  if (!deltas.length) return html`<p class="muted" data-testid=${`${testid}-empty`}>${title}: not measured.</p>`;
  const xs = deltas.map((_, i) => i + 1);
  const band = floor === null ? [] : [xs.map(() => floor), xs.map(() => -floor)];
  return html`<${Chart} testid=${testid} height=${170} title=${title}
    data=${[xs, deltas, ...band]}
    series=${[
      { label: `${title} (cap on − off)`, color: '--accent', unit, digits: 2, points: true, line: false },
      ...(floor === null ? [] : [{ label: 'A/A noise +', color: '--muted', unit, digits: 2, dash: [4, 4] }, { label: 'A/A noise −', color: '--muted', unit, digits: 2, dash: [4, 4] }]),
    ]}
    bands=${floor === null ? [] : [{ between: [1, 2], color: '--muted', alpha: 0.12 }]}
    x=${{ label: 'Pair', digits: 0, ticks: xs }} y=${{ label: title, unit, digits: 1 }}
    table=${{ head: ['Pair', `Delta (${unit})`, `Noise floor (${unit})`], rows: deltas.map((d, i) => [i + 1, d, floor]) }} />`;
}

export function FrameCapTestCard() {
  const read = useRead('/api/gpu/frame-cap/test/status');
  const cap = useRead('/api/gpu/frame-cap/status');
  const act = usePost(read.reload);
  const [fps, setFps] = useState('');
  const s = read.data;
  const suggested = cap.data && cap.data.suggestion ? cap.data.suggestion.suggested_fps : null;
  useEffect(() => {
    if (suggested != null && fps === '') setFps(String(suggested));
  }, [suggested]);
  const start = () => act.send('/api/gpu/frame-cap/test/start', { fps: /^\d+$/.test(fps.trim()) ? Number(fps.trim()) : fps });
  // Followed only while it runs.
  useEffect(() => {
    if (!s || s.state !== 'running') return undefined;
    const t = setTimeout(read.reload, 500);
    return () => clearTimeout(t);
  }, [s]);
  const result = s && s.result;
  const pct = s && s.total ? Math.round((100 * s.step) / s.total) : 0;
  return html`<${Card} title="Frame-cap test" testid="fct" span=${true}>
    <${ReadProblem} read=${read} />
    ${s && s.state !== 'running'
      ? html`<p class="muted" data-testid="fct-plan">${s.captures} captures of ${s.capture_seconds} s, about ${s.minutes} minutes.</p>
          ${s.running_game ? html`<p data-testid="fct-game">Game: ${s.running_game.title || s.running_game.exe || s.running_game}</p>` : null}
          ${s.preflight && !s.preflight.ok ? html`<p class="muted" data-testid="fct-preflight">${s.preflight.message}</p>` : null}
          <div class="field-row">
            <label>Test a cap of <input type="number" min="1" step="1" value=${fps} class="input" data-testid="fct-fps"
              onInput=${(e) => setFps(e.currentTarget.value)} /> FPS</label>
            <button type="button" class="btn btn-primary" disabled=${act.busy || (s.preflight && !s.preflight.ok)} data-testid="fct-start"
              onClick=${start}>Start the test</button>
          </div>`
      : null}
    ${s && s.state === 'running'
      ? html`<p class="phase-line" data-testid="fct-phase">${s.phase}</p>
          <p data-testid="fct-step">Step ${s.step} of ${s.total}</p>
          <div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow=${pct} data-testid="fct-bar" data-pct=${pct}>
            <div class="bar-fill" style=${`width: ${pct}%`}></div></div>
          <button type="button" class="btn" disabled=${act.busy} data-testid="fct-cancel" onClick=${() => act.send('/api/gpu/frame-cap/test/cancel')}>Cancel</button>`
      : null}
    ${s && s.interrupted
      ? html`<div class="note note-warn" data-testid="fct-interrupted"><p>${s.interrupted_message}</p>
          <button type="button" class="btn" disabled=${act.busy} data-testid="fct-revert" onClick=${() => act.send('/api/gpu/frame-cap/revert')}>Revert the cap</button></div>`
      : null}
    ${s && s.state !== 'running' && result
      ? html`<div data-testid="fct-result" data-passed=${String(result.passed === true)}>
          <p class=${result.passed ? 'note note-ok' : 'note note-warn'} data-testid="fct-message">${result.message}</p>
          ${result.cancelled ? null : html`<${DeltaPlot} result=${result} metric=${result.win_metric} title="Latency" unit="ms" testid="fct-latency-plot" />
            <${DeltaPlot} result=${result} metric="fps_p1" title="1 % low" unit="FPS" testid="fct-p1-plot" />`}
        </div>`
      : null}
    <${AnswerLine} act=${act} testid="fct-answer" />
  </${Card}>`;
}
