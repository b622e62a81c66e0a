// The network module's view inside its card (on the Modules page and the
// Network page): which TCP/IP tweaks Apply sets, each with what it does and
// how well its benefit is evidenced, and the hosts block list as a switch of
// its own, since it changes a different thing (the system hosts file).
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';
import { Refusal } from '../components.js';
import { Chip, Switch } from './parts.js';

// A tweak's evidence grade as the learning engine's grade labels word it:
// the base grade, then what its qualifier adds.
const GRADE_LABELS = {
  E1: ['E1: proven here', 'ok'],
  E2: ['E2: observed here', 'ok'],
  E3: ['E3: measured elsewhere', 'info'],
  E4: ['E4: documented, unmeasured', 'warn'],
  E5: ['E5: unverified', 'quiet'],
};
const QUALIFIER_WORDS = { null: ', measured: no effect', negative: ', measured regression', conditional: ', under the stated condition' };

function Grade({ grade }) {
  const [base, qualifier] = typeof grade === 'string' ? grade.split('-') : [];
  const known = GRADE_LABELS[base];
  if (!known) return html`<${Chip} tone="quiet" testid="tweak-grade">No evidence grade</${Chip}>`;
  const tone = qualifier === 'null' || qualifier === 'negative' ? 'quiet' : known[1];
  return html`<${Chip} tone=${tone} testid="tweak-grade" title="How well the benefit is evidenced">${known[0]}${QUALIFIER_WORDS[qualifier] || ''}</${Chip}>`;
}

export function NetworkView({ status, options, setOptions }) {
  const [tweaks, setTweaks] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    getJson('/api/module/network/tweaks').then(setTweaks).catch(setError);
  }, []);
  const ids = tweaks ? Object.keys(tweaks) : [];
  // Nothing chosen yet means the module's defaults: every tweak, no hosts change.
  const chosen = options && Array.isArray(options.tweaks) ? options.tweaks : ids;
  const hosts = options && options.pinlist_hosts === true;
  const set = (next) => setOptions({ tweaks: chosen, pinlist_hosts: hosts, ...next });
  const toggle = (id, on) => set({ tweaks: on ? ids.filter((t) => t === id || chosen.includes(t)) : chosen.filter((t) => t !== id) });
  const adapters = status && Array.isArray(status.adapters) ? status.adapters : [];
  return html`<div class="network-view" data-testid="network-view">
    <${Refusal} error=${error} testid="network-tweaks-error" />
    ${tweaks === null && !error ? html`<p class="muted">Reading the network tweaks…</p>` : null}
    ${ids.length
      ? html`<ul class="opt-list" data-testid="network-tweaks">
          ${ids.map((id) => {
            const t = tweaks[id] || {};
            return html`<li class="opt" data-testid="network-tweak" data-id=${id}>
              <label class="opt-label">
                <input type="checkbox" checked=${chosen.includes(id)} data-testid="network-tweak-box"
                  onChange=${(e) => toggle(id, e.currentTarget.checked)} />
                <span class="opt-name">${t.label || id}</span>
              </label>
              <${Grade} grade=${t.evidence_grade} />
              ${t.state_only ? html`<${Chip} tone="quiet" testid="tweak-state-only">Checked only</${Chip}>` : null}
              ${t.desc ? html`<p class="opt-desc">${t.desc}</p>` : null}
            </li>`;
          })}
        </ul>`
      : null}
    <div class="hosts-switch" data-testid="network-hosts">
      <${Switch} on=${hosts} label="Block list in the hosts file" testid="network-hosts-switch"
        onToggle=${(on) => set({ pinlist_hosts: on })} />
      <p class="muted">With this on, Apply writes a list of tracking and telemetry names into the
        Windows hosts file so that they no longer resolve. Tavrin keeps the file as it was, and Restore
        puts it back. The result below says how many names were blocked and how many lines were left out.</p>
    </div>
    ${adapters.length
      ? html`<p class="muted" data-testid="network-adapters">Network adapters: ${adapters.map((a) => a.Name).join(', ')}</p>`
      : null}
    ${status && typeof status.tcp_info === 'string'
      ? html`<details class="raw"><summary>TCP settings as Windows reports them</summary><pre class="mono" data-testid="network-tcp-info">${status.tcp_info}</pre></details>`
      : null}
  </div>`;
}
