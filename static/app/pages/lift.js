// A background app's lift against the margin the learning engine asks of it:
// the verdict chip, and the lift with its lower bound on a track where the
// 0.2 margin is marked. The situational page and the session reports share
// them; a verdict is a link seen in this PC's data, never a cause.
import { html } from '../html.js';
import { isNum } from './parts.js';

// The lower bound a background app's lift must reach before the engine calls
// it correlated (the engine's own margin).
export const LIFT_MARGIN = 0.2;

const spaced = (v) => String(v).replace(/_/g, ' ');

const VERDICT = {
  correlated: ['warn', 'seen with worse frames'],
  no_link: ['quiet', 'no link found'],
  learning: ['accent', 'still learning'],
};

export function SituVerdict({ verdict, testid = 'situ-verdict' }) {
  const [tone, words] = VERDICT[verdict] || ['neutral', spaced(verdict || 'learning')];
  return html`<span class=${`chip chip-${tone}`} data-testid=${testid} data-verdict=${verdict || ''}>${words}</span>`;
}

// A stored verdict word for word, with what it means beside it.
export function StoredVerdict({ verdict, testid = 'stored-verdict' }) {
  const known = VERDICT[verdict];
  const shown = typeof verdict === 'string' && verdict ? verdict : null;
  return html`<span data-testid=${testid} data-verdict=${shown || ''}>
    <span class=${`chip chip-${known ? known[0] : 'neutral'}`}>${shown ?? '—'}</span>
    ${known ? html` <span class="muted-inline">${known[1]}</span>` : null}
  </span>`;
}

// The lift's scale: from −0.5 to 1, the 0.2 margin marked; a lower bound
// below −0.5 is drawn at the left end with an arrow.
const LIFT_DOMAIN = [-0.5, 1];

// The lift's lower bound (the dot) and the lift itself (the whisker's other
// end), on a track with zero and the margin the bound must clear.
export function LiftTrack({ low, lift, label, testid }) {
  const [lo, hi] = LIFT_DOMAIN;
  const at = (v) => Math.max(0, Math.min(100, ((v - lo) / (hi - lo)) * 100));
  const known = isNum(low);
  const clears = known && low >= LIFT_MARGIN;
  const words = known
    ? `${label}: lower bound of the lift ${low.toFixed(3)}${isNum(lift) ? `, lift ${lift.toFixed(3)}` : ''}; the margin is ${LIFT_MARGIN}`
    : `${label}: no lift measured yet`;
  const a = known && isNum(lift) ? Math.min(low, lift) : null;
  const b = known && isNum(lift) ? Math.max(low, lift) : null;
  return html`<div class="interval" role="img" aria-label=${words} title=${words} data-testid=${testid}
      data-low=${known ? String(low) : ''} data-clears=${String(clears)} data-clipped=${String(known && low < lo)}>
    <div class="interval-zero" style=${{ left: `${at(0)}%` }}></div>
    <div class="situ-margin" data-testid="situ-margin" style=${{ left: `${at(LIFT_MARGIN)}%` }}></div>
    ${a !== null
      ? html`<div class="interval-whisker situ-lift-span" style=${{ left: `${at(a)}%`, width: `${at(b) - at(a)}%` }}>
          ${a < lo ? html`<span class="interval-clip interval-clip-left" aria-hidden="true"></span>` : null}
        </div>`
      : null}
    ${known ? html`<div class=${`interval-dot ${clears ? 'interval-worse' : ''}`} data-testid="situ-low-dot" style=${{ left: `${at(low)}%` }}></div>` : null}
  </div>`;
}

export function LiftAxis() {
  const [lo, hi] = LIFT_DOMAIN;
  const at = (v) => ((v - lo) / (hi - lo)) * 100;
  return html`<div class="interval-axis" aria-hidden="true">
    ${[lo, 0, LIFT_MARGIN, hi].map((v) => html`<span class=${v === LIFT_MARGIN ? 'interval-tick situ-margin-tick' : 'interval-tick'}
        style=${{ left: `${at(v)}%` }}>${v < 0 ? `−${Math.abs(v)}` : v}</span>`)}
  </div>`;
}
