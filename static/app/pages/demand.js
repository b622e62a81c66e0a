// The game-session demand panel: what the system knows right now about the
// running game's demand on this PC, from the `demand` record of every `stats`
// push. It shows the record's own label and detail as they come and its
// states as chips; it adds no wording of its own. A record whose
// `valid_for_seconds` has run out without a newer push is greyed out: what
// it says may no longer hold. Only the panel follows the pushes; the page
// around it does not re-render.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { live } from '../live.js';
import { useStore } from '../store.js';
import { isNum } from './parts.js';

const text = (v) => (typeof v === 'string' && v ? v : null);
// A state name as the record gives it, its underscores spaced.
const spaced = (v) => String(v).replace(/_/g, ' ');

const AVAILABILITY_TONE = { available: 'ok', partial: 'accent', warming_up: 'accent', stale: 'warn', unavailable: 'warn', disabled: 'quiet', idle: 'quiet' };
const CAPTURE_TONE = { permitted: 'ok', blocked: 'warn', unknown: 'quiet' };
const FRAME_TONE = { healthy: 'ok', degraded: 'warn', unknown: 'quiet', unavailable: 'quiet' };
const ACTION_TONE = { observing: 'accent', applied: 'ok', recovery_pending: 'warn', unavailable: 'quiet' };

function StateChip({ caption, value, tones, testid }) {
  if (!text(value)) return null;
  return html`<span class=${`chip chip-${tones[value] || 'neutral'} demand-chip`} data-testid=${testid} data-value=${value}>
    <span class="demand-chip-caption">${caption}</span>${spaced(value)}
  </span>`;
}

function ListChip({ caption, values, tone, testid }) {
  if (!Array.isArray(values)) return null;
  return html`<span class=${`chip chip-${values.length ? tone : 'quiet'} demand-chip`} data-testid=${testid}
      data-value=${values.join(',')}>
    <span class="demand-chip-caption">${caption}</span>${values.length ? values.map(spaced).join(' + ') : '—'}
  </span>`;
}

// Whether the record's validity ran out before a newer one came: each push
// brings a fresh record, which starts its own clock.
function useExpired(demand) {
  // The record that ran out: a newer one is current from its first render.
  const [expiredRecord, setExpiredRecord] = useState(null);
  useEffect(() => {
    const valid = demand && isNum(demand.valid_for_seconds) ? demand.valid_for_seconds : null;
    if (valid === null) return undefined;
    const t = setTimeout(() => setExpiredRecord(demand), Math.max(0, valid * 1000));
    return () => clearTimeout(t);
  }, [demand]);
  return demand !== null && expiredRecord === demand;
}

export function DemandPanel({ testid = 'demand' }) {
  const s = useStore(live);
  const stats = s.stats && typeof s.stats === 'object' ? s.stats : null;
  const demand = stats && stats.demand && typeof stats.demand === 'object' && !Array.isArray(stats.demand) ? stats.demand : null;
  const expired = useExpired(demand);
  if (!demand) {
    return html`<div class="demand" data-testid=${testid} data-state="waiting">
      <p class="muted">${stats ? '—' : 'Waiting for the first reading…'}</p>
    </div>`;
  }
  const label = text(demand.label);
  const detail = text(demand.detail) || text(demand.reason);
  const game = text(demand.game);
  return html`<div class=${expired ? 'demand demand-expired' : 'demand'} data-testid=${testid}
      data-state=${expired ? 'expired' : 'current'} data-sequence=${isNum(demand.sequence) ? String(demand.sequence) : ''}
      aria-disabled=${expired ? 'true' : undefined}>
    <div class="demand-head">
      ${label ? html`<strong class="demand-label" data-testid=${`${testid}-label`}>${label}</strong>` : null}
      ${game ? html`<span class="muted-inline" data-testid=${`${testid}-game`}>${game}</span>` : null}
    </div>
    <div class="demand-chips">
      <${StateChip} caption="Readings" value=${demand.resource_availability} tones=${AVAILABILITY_TONE} testid=${`${testid}-availability`} />
      <${ListChip} caption="Covered" values=${demand.coverage} tone="neutral" testid=${`${testid}-coverage`} />
      <${ListChip} caption="Pressure" values=${demand.pressure_flags} tone="warn" testid=${`${testid}-pressure`} />
      <${StateChip} caption="Capture" value=${demand.capture_state} tones=${CAPTURE_TONE} testid=${`${testid}-capture`} />
      <${StateChip} caption="Frames" value=${demand.frame_condition} tones=${FRAME_TONE} testid=${`${testid}-frames`} />
      <${StateChip} caption="Action" value=${demand.action_state} tones=${ACTION_TONE} testid=${`${testid}-action`} />
    </div>
    ${detail ? html`<p class="muted demand-detail" data-testid=${`${testid}-detail`}>${detail}</p>` : null}
  </div>`;
}
