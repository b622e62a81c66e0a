// Learning: what Tavrin has measured on this PC and what it concluded. The
// games it learned (which way each leans, how sure it is, the bottleneck it
// measured from frames); every group of changes it tested, ranked, with its
// verdict and its average gain drawn with the 95 % interval against the 1 %
// noise floor; the per-game tables of frame evidence; and the whole-suite
// benchmark history as a plot of percent gains over the noise band.
//
// The page reads one document, the learning status. Controls that change the
// model (a reset) belong in the page head beside the reload and read the
// document again through `reloadLearning`.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { createStore, useStore } from '../store.js';
import { ConfirmDialog, Refusal } from '../components.js';
import { Chart, IntervalAxis, IntervalTrack, intervalDomain } from '../plots.js';
import { Bar, Chip, Fact, isNum, ReadView, useAction, useRead } from './parts.js';
import { when } from './measure.js';

const STATUS = '/api/learning/status';

// Bumped by whatever changes the model, so the page reads it again.
const changed = createStore(0);
export const reloadLearning = () => changed.set((n) => n + 1);

// ---- Words ---------------------------------------------------------------------------

// The groups of changes by their catalog key: the names Smart Optimize's
// preview gives them, so a group is called the same before and after a run.
const TWEAK_LABEL = {
  optimization_suite: 'Whole suite (benchmark)',
  power_plan: 'Power plan',
  power_ultimate: 'Ultimate power plan',
  cpu_tweaks: 'Processor scheduling',
  cpu_timer_priority: 'Timer and priority',
  gpu_tweaks: 'Graphics',
  network_tweaks: 'Network',
  network_latency: 'Network latency',
  input_lag: 'Mouse and keyboard',
  input_latency: 'Input latency',
};
const METRIC_LABEL = { fps: 'frame rate', responsiveness: 'idle responsiveness', net_latency_ms: 'network latency' };

export function tweakLabel(key) {
  const [base, metric] = String(key).split(/:(.*)/s);
  const name = TWEAK_LABEL[base] || base.replace(/_/g, ' ');
  return metric ? `${name} (${METRIC_LABEL[metric] || metric.replace(/_/g, ' ')})` : name;
}

const VERDICT_TONE = { helps: 'ok', hurts: 'bad', no_effect: 'muted', inconclusive: 'warn', learning: 'accent', fleet: 'muted', unknown: 'muted' };

// A verdict as the engine names it, its own word spaced.
export function VerdictChip({ verdict, testid = 'verdict' }) {
  const v = typeof verdict === 'string' && verdict ? verdict : 'learning';
  return html`<span class=${`chip chip-${VERDICT_TONE[v] || 'neutral'}`} data-testid=${testid} data-verdict=${v}>${v.replace(/_/g, ' ')}</span>`;
}

const BIAS_TEXT = { cpu: 'CPU', gpu: 'GPU', balanced: 'balanced' };

const pct = (v, digits = 0) => (isNum(v) ? `${(v * 100).toFixed(digits)} %` : null);
const signedPct = (v, digits = 2) => (isNum(v) ? `${v > 0 ? '+' : v < 0 ? '−' : '±'}${Math.abs(v).toFixed(digits)} %` : null);

// ---- Games ---------------------------------------------------------------------------

function Confidence({ value, testid }) {
  return html`<div class="confidence-cell" data-testid=${testid}>
    <span>${pct(value) ?? '—'}</span>
    <${Bar} pct=${isNum(value) ? value * 100 : null} label="Confidence" />
  </div>`;
}

function GamesCard({ s }) {
  const games = Array.isArray(s.games) ? s.games : [];
  return html`<div class="card card-span" data-testid="learning-games">
    <div class="card-title">Games</div>
    <div class="facts">
      <${Fact} label="Games learned" value=${String(s.games_learned ?? 0)} />
      <${Fact} label="Confident (50 % or more)" value=${String(s.games_confident ?? 0)} />
      <${Fact} label="Play sessions" value=${String(s.total_sessions ?? 0)} />
    </div>
    ${games.length
      ? html`<table class="table learning-games">
          <thead><tr><th>Game</th><th>Leans on</th><th>Confidence</th><th>Sessions</th><th>CPU / GPU use</th><th>Measured bottleneck</th></tr></thead>
          <tbody>${games.map((g) => html`<tr data-testid="learned-game" data-game=${g.game}>
            <th scope="row">${g.game}</th>
            <td>${g.bias ? BIAS_TEXT[g.bias] || g.bias : html`<span class="muted-inline">not learned yet</span>`}</td>
            <td><${Confidence} value=${g.confidence} testid="game-confidence" /></td>
            <td>${g.sessions ?? 0}</td>
            <td>${isNum(g.cpu_avg) ? `${g.cpu_avg} %` : '—'} / ${isNum(g.gpu_avg) ? `${g.gpu_avg} %` : html`<span class="muted-inline" data-testid="game-gpu-none">no session measured the GPU</span>`}</td>
            <td data-testid="game-measured">${g.measured_bias
              ? html`<strong>${BIAS_TEXT[g.measured_bias] || g.measured_bias}</strong>
                  <span class="muted-inline"> · ${pct(g.measured_confidence)} sure · ${g.measured_sessions} session${g.measured_sessions === 1 ? '' : 's'}${isNum(g.gpu_busy_ratio) ? ` · GPU busy ${g.gpu_busy_ratio.toFixed(2)} of frame time` : ''}</span>
                  ${g.measured_frame_qualified ? null : html` <${Chip} tone="warn">earlier frame capture<//>`}`
              : html`<span class="muted-inline">not measured from frames yet</span>`}</td>
          </tr>`)}</tbody>
        </table>`
      : html`<p class="muted" data-testid="learning-games-none">No game has been learned yet: Tavrin learns a game from its play sessions.</p>`}
  </div>`;
}

// ---- Tweaks --------------------------------------------------------------------------

function gainTone(row) {
  if (row.verdict === 'helps') return 'better';
  if (row.verdict === 'hurts') return 'worse';
  return 'plain';
}

function TweaksCard({ s }) {
  const rows = Array.isArray(s.tweaks) ? s.tweaks : [];
  const floor = isNum(s.history_stats && s.history_stats.noise_floor) ? s.history_stats.noise_floor : 1;
  const domain = intervalDomain(rows.map((r) => ({ value: r.avg_gain, half: r.ci95 })), floor);
  const skip = Array.isArray(s.recommended_skip) ? s.recommended_skip : [];
  return html`<div class="card card-span" data-testid="learning-tweaks">
    <div class="card-title">Groups of changes, ranked</div>
    <p class="muted">Each group measured with and without it, in percent. The dot is the average gain, the whiskers its 95 % interval; the grey band is the ${floor} % noise floor, inside which a change cannot be told from none.</p>
    ${rows.length
      ? html`<table class="table tweak-ranks" data-testid="tweak-table">
          <thead><tr><th>Group</th><th>Verdict</th><th>Trials</th><th>Average gain</th><th class="interval-head">Gain with 95 % interval<${IntervalAxis} domain=${domain} band=${floor} testid="tweak-axis" /></th><th>Confidence</th></tr></thead>
          <tbody>${rows.map((r) => html`<tr data-testid="tweak-rank" data-tweak=${r.tweak} data-verdict=${r.verdict || ''} data-stale=${String(r.stale === true)}>
            <th scope="row">
              <div>${tweakLabel(r.tweak)}</div>
              <div class="flags">
                ${r.stale ? html`<${Chip} tone="warn" testid="tweak-stale" title="Measured under another setup or too long ago: shown, but it settles nothing until measured again">stale<//>` : null}
                ${r.scope_label ? html`<${Chip} tone="muted" testid="tweak-scope">${r.scope_label}<//>` : null}
                ${Array.isArray(r.verdict_gate_block) && r.verdict_gate_block.length
                  ? html`<${Chip} tone="warn" testid="tweak-gate" title="A block of this group was classed so; while it is among the kept trials the verdict cannot be helps">held back: ${r.verdict_gate_block.join(', ')}<//>`
                  : null}
              </div>
            </th>
            <td><${VerdictChip} verdict=${r.verdict} /></td>
            <td>${r.trials ?? 0}</td>
            <td class=${`delta delta-${gainTone(r)}`} data-testid="tweak-gain">${isNum(r.avg_gain)
              ? html`${signedPct(r.avg_gain)}${isNum(r.ci95) ? html`<span class="muted-inline"> ± ${r.ci95.toFixed(2)} %</span>` : null}`
              : html`<span class="muted-inline">no gain yet</span>`}</td>
            <td><${IntervalTrack} value=${r.avg_gain} half=${r.ci95} band=${floor} domain=${domain} tone=${gainTone(r)}
              label=${tweakLabel(r.tweak)} testid="tweak-interval" /></td>
            <td>${pct(r.confidence) ?? '—'}</td>
          </tr>`)}</tbody>
        </table>`
      : html`<p class="muted" data-testid="tweak-none">No group of changes has been measured yet. A benchmark after run, an A/B test or Smart Optimize adds the first result.</p>`}
    <div class="facts">
      <${Fact} label="Next to explore" value=${s.explore_next ? tweakLabel(s.explore_next) : null} reason="Every measured group is settled, or none was measured yet." testid="explore-next" />
      <${Fact} label="Recommended to skip" value=${skip.length ? skip.map(tweakLabel).join(', ') : 'none'} testid="recommended-skip" />
      <${Fact} label="Set aside (older evidence)" value=${String((s.archived_unscoped || 0) + (s.archived_retyped || 0) + (s.archived_contexts || 0))} />
    </div>
  </div>`;
}

// ---- Per-game tables -----------------------------------------------------------------

function ContextTable({ context, rows }) {
  const partial = String(context).startsWith('partial:') || rows.some((r) => r.partial === true);
  const domain = intervalDomain(rows.map((r) => ({ value: r.avg_gain })), 1);
  return html`<div class="context-table" data-testid="context-table" data-context=${context} data-partial=${String(partial)}>
    <div class="context-head">
      <span class="mono">${context}</span>
      ${partial ? html`<${Chip} tone="warn" testid="context-partial">observation only<//>` : null}
    </div>
    <table class="table table-compact">
      <thead><tr><th>Group</th><th>Verdict</th><th>Trials</th><th>Sessions</th><th>Average gain</th><th class="interval-head">Gain<${IntervalAxis} domain=${domain} band=${1} /></th><th></th></tr></thead>
      <tbody>${rows.map((r) => html`<tr data-testid="context-row" data-tweak=${r.tweak} data-verdict=${r.verdict || ''}>
        <th scope="row">${tweakLabel(r.tweak)}</th>
        <td><${VerdictChip} verdict=${r.verdict} /></td>
        <td>${r.trials ?? 0}</td>
        <td>${r.sessions ?? 0}</td>
        <td>${isNum(r.avg_gain) ? signedPct(r.avg_gain) : html`<span class="muted-inline">no gain yet</span>`}</td>
        <td><${IntervalTrack} value=${r.avg_gain} band=${1} domain=${domain} label=${tweakLabel(r.tweak)} /></td>
        <td class="flags">
          ${r.lockable ? html`<${Chip} tone="ok">re-applied without measuring<//>` : null}
          ${r.stale ? html`<${Chip} tone="warn">stale<//>` : null}
          ${r.frame_qualified === false ? html`<${Chip} tone="warn">earlier frame capture<//>` : null}
        </td>
      </tr>`)}</tbody>
    </table>
  </div>`;
}

function ContextsCard({ s }) {
  const ctx = s.context_tweaks && typeof s.context_tweaks === 'object' ? Object.entries(s.context_tweaks) : [];
  return html`<div class="card card-span" data-testid="learning-contexts">
    <div class="card-title">Per game and setup</div>
    <p class="muted">Frame evidence kept per game, its configuration and its frame-rate target. These tables carry no interval; an observation-only table records what it saw and never decides anything.</p>
    ${ctx.length
      ? ctx.map(([context, rows]) => html`<${ContextTable} context=${context} rows=${Array.isArray(rows) ? rows : []} key=${context} />`)
      : html`<p class="muted" data-testid="contexts-none">No per-game evidence yet.</p>`}
  </div>`;
}

// ---- History -------------------------------------------------------------------------

function HistoryCard({ s }) {
  const history = Array.isArray(s.history) ? s.history : [];
  const st = s.history_stats && typeof s.history_stats === 'object' ? s.history_stats : {};
  const floor = isNum(st.noise_floor) ? st.noise_floor : 1;
  const xs = history.map((_, i) => i + 1);
  const gains = history.map((h) => (isNum(h.gain) ? h.gain : null));
  return html`<div class="card card-span" data-testid="learning-history" data-points=${history.length}>
    <div class="card-head">
      <div class="card-title">Whole-suite benchmark history</div>
      <${VerdictChip} verdict=${st.verdict} testid="history-verdict" />
    </div>
    ${history.length
      ? html`<div class="history-summary" data-testid="history-stats">
          <div class="headline">${st.n >= 2
            ? html`Mean gain ${signedPct(st.mean)} <span class="muted-inline">± ${num2(st.ci95)} % (95 %) over ${st.n} runs</span>`
            : html`One run: ${signedPct(st.mean)} <span class="muted-inline">— an interval needs at least two runs</span>`}</div>
          ${st.n >= 2
            ? html`<${IntervalTrack} value=${st.mean} half=${st.ci95} band=${floor} domain=${intervalDomain([{ value: st.mean, half: st.ci95 }], floor, { clip: false })}
                tone=${st.mean - st.ci95 > floor ? 'better' : st.mean + st.ci95 < -floor ? 'worse' : 'plain'} label="Mean whole-suite gain" testid="history-interval" />`
            : null}
        </div>
        <${Chart} testid="history-plot" title="Each benchmark after run against its baseline"
          data=${[xs, gains, xs.map(() => floor), xs.map(() => -floor)]}
          series=${[
            { label: 'Gain', color: '--accent', unit: '%', digits: 2, points: true },
            { label: `Noise floor +${floor} %`, color: '--muted', unit: '%', digits: 2, dash: [4, 4], width: 1 },
            { label: `Noise floor −${floor} %`, color: '--muted', unit: '%', digits: 2, dash: [4, 4], width: 1 },
          ]}
          bands=${[{ between: [1, 2], color: '--muted', alpha: 0.18 }]}
          x=${{ label: 'Run', ticks: xs.length <= 12 ? xs : undefined }} y=${{ label: 'Gain', unit: '%', digits: 1 }} height=${220}
          table=${{ head: ['Run', 'When', 'Gain (%)'], rows: history.map((h, i) => [i + 1, when(h.t), isNum(h.gain) ? h.gain.toFixed(2) : null]) }} />`
      : html`<p class="muted" data-testid="history-none">No whole-suite result yet: a benchmark after run, compared with its baseline, adds the first point.</p>`}
    <p class="muted">${st.confidence_kind === 'consistency_heuristic' ? 'Confidence is a consistency heuristic, not a probability; ' : ''}the interval is a descriptive two-sided 95 % interval.</p>
  </div>`;
}

const num2 = (v) => (isNum(v) ? v.toFixed(2) : '—');

// ---- The reset ------------------------------------------------------------------------

// Clears the learned model and the situational and resource evidence, only
// after the dialog that says so was confirmed. The model is cleared even when
// its file could not be saved (the server's 500 says so), so the page is read
// again after either answer.
const sendReset = () => postJson('/api/learning/reset');

function ResetControl() {
  const [asking, setAsking] = useState(false);
  const reset = useAction(useCallback(async () => {
    try {
      return await sendReset();
    } finally {
      setAsking(false);
      reloadLearning();
    }
  }, []));
  return html`<div class="learning-reset" data-testid="learning-reset">
    <button type="button" class="btn btn-small btn-danger" data-testid="learning-reset-start" disabled=${reset.busy}
      onClick=${() => { reset.clear(); setAsking(true); }}>${reset.busy ? 'Resetting…' : 'Reset learning…'}</button>
    ${asking
      ? html`<${ConfirmDialog} title="Reset everything Tavrin learned?" confirmLabel="Reset learning" danger=${true} busy=${reset.busy}
          onCancel=${() => !reset.busy && setAsking(false)} onConfirm=${() => reset.start()} testid="learning-reset-confirm">
          <p>This clears, on this PC:</p>
          <ul class="plain-list" data-testid="learning-reset-cleared">
            <li>every learned game, with its bias, confidence and measured bottleneck;</li>
            <li>every measured group of changes, its verdict and its per-game tables;</li>
            <li>the whole-suite benchmark history;</li>
            <li>the situational evidence (the background apps seen with each game's frames) and the resource-learning history.</li>
          </ul>
          <p>Tavrin then learns again from nothing. The settings Tavrin changed stay as they are, and the benchmark's stored runs are kept.</p>
        <//>`
      : null}
    ${reset.result
      ? html`<div class="note note-ok" role="status" data-testid="learning-reset-result">${reset.result.message || 'Learning model reset.'}</div>`
      : null}
    <${Refusal} error=${reset.error} testid="learning-reset-refusal" />
  </div>`;
}

// ---- The page ------------------------------------------------------------------------

export function LearningPage() {
  const read = useRead(STATUS);
  const n = useStore(changed);
  useEffect(() => {
    if (n) read.reload();
  }, [n]);
  return html`<section class="page" data-testid="page-learning">
    <header class="page-head">
      <div>
        <h1>Learning</h1>
        <p class="muted">What Tavrin measured on this PC, and what it concluded from it.</p>
      </div>
      <div class="head-action">
        <button type="button" class="btn btn-small" data-testid="learning-reload" onClick=${read.reload}>Read again</button>
        <${ResetControl} />
      </div>
    </header>
    <${ReadView} read=${read} loading="Reading what Tavrin learned…" testid="learning">
      ${(s) => html`<div class="cards cards-two" data-testid="learning-status" data-machine=${s.machine_id || ''}>
        <${TweaksCard} s=${s} />
        <${HistoryCard} s=${s} />
        <${GamesCard} s=${s} />
        <${ContextsCard} s=${s} />
      </div>`}
    <//>
  </section>`;
}
