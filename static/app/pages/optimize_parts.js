// What the Optimize page's cards share: a long job's status followed only
// while it runs, its progress, and the words for a run's numbers.
import { html } from '../html.js';
import { serverNow } from '../live.js';
import { TagChip } from '../components.js';
import { Bar, Chip, isNum, usePoll, useRead } from './parts.js';
import { duration } from './measure.js';
import { tweakLabel } from './learning.js';

export { tweakLabel };

// A job's status route: read when the page opens, then asked again every
// second only while its record says `running`.
export function useJob(path) {
  const read = useRead(path);
  const running = Boolean(read.data && read.data.running === true);
  usePoll(read, running, 1000);
  return { read, running, data: read.data };
}

// The unit a run's readings are in: frames per second for the in-game
// metric, the idle responsiveness score's points otherwise.
export const metricUnit = (metric) => (metric === 'fps' ? 'fps' : 'points');
export const METRIC_WORDS = { fps: 'in-game frame rate (1 % low)', responsiveness: 'idle responsiveness score' };

export function signedText(v, digits = 1, unit = '') {
  if (!isNum(v)) return null;
  const text = Math.abs(v).toFixed(digits);
  return `${Number(text) === 0 ? '±' : v > 0 ? '+' : '−'}${text}${unit ? ` ${unit}` : ''}`;
}

// A job under way: its stage, done of total as a bar, and the time since it
// started on Tavrin's clock.
export function JobProgress({ s, stage, testid, children }) {
  const total = isNum(s.total) ? s.total : 0;
  const done = isNum(s.done) ? s.done : 0;
  const pct = total > 0 ? (100 * done) / total : null;
  const elapsed = isNum(s.started) && s.started > 0 ? Math.max(0, serverNow() / 1000 - s.started) : null;
  return html`<div class="progress" data-testid=${testid} data-done=${String(done)} data-total=${String(total)}>
    <div class="progress-head">
      <div>
        <strong data-testid=${`${testid}-stage`}><span class="spinner" aria-hidden="true"></span> ${stage || 'Starting…'}</strong>
        <div class="muted-inline" data-testid=${`${testid}-count`}>${total > 0 ? `${done} of ${total} groups done` : 'Counting the groups…'}${elapsed !== null ? ` · ${duration(elapsed)} so far` : ''}</div>
      </div>
      ${children}
    </div>
    ${pct === null
      ? html`<div class="bar bar-indeterminate" role="progressbar" aria-label="Under way" aria-busy="true"><div class="bar-fill bar-accent"></div></div>`
      : html`<${Bar} pct=${pct} label="Groups done" testid=${`${testid}-bar`} />`}
  </div>`;
}

// A run's closing line: complete, finished with issues, or its error.
export function RunState({ s, testid }) {
  if (s.running) return html`<${Chip} tone="accent" testid=${testid}>running<//>`;
  if (s.error) return html`<${Chip} tone="bad" testid=${testid}>ended with an error<//>`;
  if (s.cancelled) return html`<${Chip} tone="muted" testid=${testid}>stopped<//>`;
  if (s.partial) return html`<${Chip} tone="warn" testid=${testid}>finished with issues<//>`;
  return html`<${Chip} tone="ok" testid=${testid}>finished<//>`;
}

const TAG_LINE = /^\s*\[([A-Z][A-Z0-9 _-]*)\]\s*(.*)$/s;

// A run's restore point {ok, message}: its message with a leading step tag
// as a chip.
export function RestorePoint({ point, testid }) {
  if (!point || typeof point !== 'object') return null;
  const m = TAG_LINE.exec(String(point.message || ''));
  return html`<div class=${point.ok ? 'note note-ok' : 'note note-warn'} data-testid=${testid} data-ok=${String(point.ok === true)}>
    <strong>Restore point:</strong> ${m ? html`<${TagChip} tag=${m[1]} /> ${m[2]}` : point.message || (point.ok ? 'created.' : 'not created.')}
  </div>`;
}
