// Network: the network module's card (its TCP/IP tweaks and the hosts block
// list, Apply and Restore), the network adapter's own settings, the latency
// and speed tests, and the multiplayer check with its repair and NAT test.
// Every test runs only when the player asks for it; a repair changes Windows
// only after a confirmation that lists exactly what it puts back.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { ConfirmDialog, Refusal, StepReport, TaggedLines } from '../components.js';
import { Chart } from '../plots.js';
import { ModuleCard, refreshActive } from './modules.js';
import { Chip, isNum, Spinner, useAction, useRead } from './parts.js';

// ---- The adapter's own settings --------------------------------------------------------

// The adapter settings the route takes, in its order, with its defaults.
const ADAPTER_OPTIONS = [
  ['interrupt_moderation_off', false, 'Interrupt moderation off', 'The adapter signals every packet at once instead of batching them: lower delay, more processor time.'],
  ['flow_control_off', true, 'Flow control off', 'The adapter no longer pauses sending when the other end asks it to.'],
  ['eee_off', true, 'Energy-Efficient Ethernet off', 'The link stays awake between packets instead of dozing.'],
  ['max_buffers', false, 'Largest receive and transmit buffers', 'Both buffers set to 2048, so bursts are not dropped.'],
  ['rsc_off', true, 'Receive segment coalescing off', 'Incoming packets are handed on one by one instead of merged.'],
  ['lso_off', false, 'Large send offload off', 'The processor splits outgoing data itself instead of the adapter.'],
  ['qos_unreserve', true, 'No bandwidth held back for QoS', 'The share Windows keeps for prioritised traffic is released.'],
  ['delivery_optimization_off', true, 'Delivery Optimization off', 'Windows no longer shares updates with other PCs over this connection.'],
  ['port_tuning', true, 'Port range and reuse', 'More local ports, reused sooner, for games that open many connections.'],
  ['tcp_ack_freq', true, 'Acknowledge every TCP packet', 'Each packet is acknowledged at once instead of every second one.'],
  ['netbios_off', true, 'NetBIOS over TCP/IP off', 'An old name service stops answering on this adapter.'],
];

function AdapterCard() {
  const [chosen, setChosen] = useState(() => Object.fromEntries(ADAPTER_OPTIONS.map(([k, d]) => [k, d])));
  const act = useAction((body) => postJson('/api/network/adapter-tweaks', body));
  return html`<article class="card card-span" data-testid="network-adapter">
    <div class="card-head"><div class="card-title">Network adapter</div></div>
    <p class="muted">Settings of the network adapter itself. Tavrin records each value it changes, and the
      network module's Restore puts them back.</p>
    <ul class="opt-list">
      ${ADAPTER_OPTIONS.map(
        ([key, , label, what]) => html`<li class="opt" data-testid="adapter-option" data-key=${key}>
          <label class="opt-label">
            <input type="checkbox" checked=${chosen[key]} disabled=${act.busy} data-testid="adapter-option-box"
              onChange=${(e) => setChosen({ ...chosen, [key]: e.currentTarget.checked })} />
            <span class="opt-name">${label}</span>
          </label>
          <p class="opt-desc">${what}</p>
        </li>`,
      )}
    </ul>
    <div class="choice">
      <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="adapter-apply"
        onClick=${() => act.start(chosen)}>${act.busy ? 'Applying…' : 'Apply adapter settings'}</button>
    </div>
    <${Refusal} error=${act.error} testid="adapter-error" />
    <${StepReport} report=${act.result} title="Adapter settings" />
  </article>`;
}

// Interrupt affinity and MSI mode: Tavrin changes neither, and asking says why.
function InterruptCard() {
  const act = useAction(() => postJson('/api/network/interrupt-tweaks', {}));
  const lines = act.result && typeof act.result.message === 'string' ? act.result.message.split('\n').filter(Boolean) : [];
  return html`<article class="card" data-testid="network-interrupts">
    <div class="card-head"><div class="card-title">Interrupt affinity and MSI mode</div><${Chip} tone="quiet">Not available on this system</${Chip}></div>
    <p class="muted">Pinning the adapter's interrupts to one processor core and switching it to
      message-signalled interrupts are not offered: Tavrin does not change them.</p>
    <div class="choice">
      <button type="button" class="btn" disabled=${act.busy} data-testid="interrupts-ask" onClick=${() => act.start()}>
        ${act.busy ? 'Asking…' : 'Why not?'}</button>
    </div>
    <${Refusal} error=${act.error} testid="interrupts-error" />
    ${lines.length ? html`<${TaggedLines} lines=${lines} testid="interrupts-lines" />` : null}
  </article>`;
}

// ---- Latency and speed ----------------------------------------------------------------

const SAMPLES = 30;
const LATENCY_FIELDS = [
  ['min_ms', 'Min'],
  ['avg_ms', 'Average'],
  ['p50_ms', 'P50'],
  ['p99_ms', 'P99'],
  ['max_ms', 'Max'],
  ['jitter_ms', 'Jitter'],
];
const ms = (v) => (isNum(v) ? `${v.toFixed(2)} ms` : '—');

// Each target's spread of connect times: the band from the fastest to the
// slowest attempt, with the average and the 99th percentile inside it.
function LatencyPlot({ rows }) {
  const ok = rows.filter(([, r]) => !r.error);
  if (!ok.length) return null;
  const xs = ok.map((_, i) => i + 1);
  const pick = (k) => ok.map(([, r]) => (isNum(r[k]) ? r[k] : null));
  return html`<${Chart} testid="latency-plot" height=${200}
    data=${[xs, pick('max_ms'), pick('p99_ms'), pick('avg_ms'), pick('min_ms')]}
    series=${[
      { label: 'Max', color: '--bad', unit: 'ms', digits: 2, points: true, line: false },
      { label: 'P99', color: '--warn', unit: 'ms', digits: 2, points: true, line: false },
      { label: 'Average', color: '--accent', unit: 'ms', digits: 2, points: true, line: false },
      { label: 'Min', color: '--ok', unit: 'ms', digits: 2, points: true, line: false },
    ]}
    bands=${[{ between: [0, 3], color: '--accent', alpha: 0.12 }]}
    x=${{ label: 'Server', ticks: xs, tickLabel: (v) => (ok[v - 1] ? ok[v - 1][0].split(' (')[0] : ''), range: [0.5, xs.length + 0.5] }}
    y=${{ label: 'Connect time', unit: 'ms', digits: 1, range: (u, lo, hi) => [0, Math.max(1, hi * 1.15)] }}
    table=${{ head: ['Server', ...LATENCY_FIELDS.map(([, l]) => `${l} (ms)`), 'Loss (%)'],
      rows: ok.map(([key, r]) => [key, ...LATENCY_FIELDS.map(([k]) => r[k]), r.loss_pct]) }} />`;
}

function LatencyCard() {
  const act = useAction(() => postJson('/api/network/latency', { samples: SAMPLES }));
  const rows = act.result && typeof act.result === 'object' ? Object.entries(act.result) : [];
  return html`<article class="card card-span" data-testid="network-latency">
    <div class="card-head"><div class="card-title">Latency test</div></div>
    <p class="muted">Times a connection to three public servers ${SAMPLES} times each and shows how
      long it took and how often it failed. It sends no data and changes nothing.</p>
    <div class="choice">
      <button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="latency-run" onClick=${() => act.start()}>
        ${act.busy ? 'Measuring…' : act.result ? 'Run again' : 'Run the latency test'}</button>
    </div>
    ${act.busy ? html`<${Spinner} text=${`Measuring: about ${Math.ceil((SAMPLES * 3 * 0.05) + 1)} s or more on a slow connection…`} testid="latency-busy" />` : null}
    <${Refusal} error=${act.error} testid="latency-error" />
    ${rows.length
      ? html`<table class="table" data-testid="latency-table">
          <thead><tr><th>Server</th>${LATENCY_FIELDS.map(([, l]) => html`<th>${l}</th>`)}<th>Loss</th></tr></thead>
          <tbody>
            ${rows.map(([key, r]) =>
              r.error
                ? html`<tr data-testid="latency-row" data-target=${key}><td>${key}</td><td colspan=${LATENCY_FIELDS.length + 1} class="bad">${r.error}</td></tr>`
                : html`<tr data-testid="latency-row" data-target=${key}><td>${key}</td>
                    ${LATENCY_FIELDS.map(([k]) => html`<td data-field=${k}>${ms(r[k])}</td>`)}
                    <td data-field="loss_pct">${isNum(r.loss_pct) ? `${r.loss_pct.toFixed(1)} %` : '—'}</td></tr>`,
            )}
          </tbody>
        </table>
        <${LatencyPlot} rows=${rows} />`
      : null}
  </article>`;
}

function SpeedCard() {
  const act = useAction(() => getJson('/api/module/network/speedtest'));
  const text = act.result && typeof act.result.output === 'string' ? act.result.output : null;
  return html`<article class="card" data-testid="network-speed">
    <div class="card-head"><div class="card-title">Speed test</div></div>
    <p class="muted">The latency test's figures as one line per server.</p>
    <div class="choice">
      <button type="button" class="btn" disabled=${act.busy} data-testid="speed-run" onClick=${() => act.start()}>
        ${act.busy ? 'Measuring…' : 'Run the speed test'}</button>
    </div>
    ${act.busy ? html`<${Spinner} text="Measuring…" testid="speed-busy" />` : null}
    <${Refusal} error=${act.error} testid="speed-error" />
    ${text !== null ? html`<pre class="mono" data-testid="speed-output">${text}</pre>` : null}
  </article>`;
}

// ---- Multiplayer ----------------------------------------------------------------------

const STATUS = {
  ok: ['OK', 'ok', 'Nothing here gets in the way.'],
  attention: ['Attention', 'warn', 'This may stop games from connecting to each other.'],
  info: ['Info', 'info', 'Worth knowing; nothing to do.'],
  unknown: ['Unknown', 'quiet', 'Tavrin could not check this.'],
};

function StatusChip({ status }) {
  const [word, tone, meaning] = STATUS[status] || STATUS.unknown;
  return html`<${Chip} tone=${tone} testid="finding-status" title=${meaning}>${word}</${Chip}>`;
}

function Finding({ f, picked, onPick, busy }) {
  return html`<li class="finding" data-testid="finding" data-id=${f.id} data-status=${f.status}>
    <div class="finding-head">
      <${StatusChip} status=${f.status} />
      <span class="finding-title">${f.title}</span>
      ${f.by_tavrin === true ? html`<${Chip} tone="info" testid="finding-by-tavrin">Tavrin's own change</${Chip}>` : null}
    </div>
    ${f.found ? html`<p data-testid="finding-found">${f.found}</p>` : null}
    ${f.why ? html`<p class="muted" data-testid="finding-why">${f.why}</p>` : null}
    ${f.action ? html`<p data-testid="finding-action">${f.action}</p>` : null}
    ${f.repair
      ? html`<label class="check" data-testid="finding-repair">
          <input type="checkbox" checked=${picked} disabled=${busy} data-testid="finding-repair-box"
            onChange=${(e) => onPick(e.currentTarget.checked)} />
          <span>${f.repair.label}${f.repair.restart ? ' (after a restart)' : ''}</span>
        </label>`
      : null}
  </li>`;
}

function NatRow({ nat }) {
  return html`<div class="finding" data-testid="nat-result" data-nat=${nat.nat}>
    <div class="finding-head"><${StatusChip} status=${nat.status} /><span class="finding-title">${nat.title}</span>
      ${nat.nat ? html`<${Chip} tone="neutral" testid="nat-type">${String(nat.nat).replace(/_/g, ' ')}</${Chip}>` : null}</div>
    ${nat.found ? html`<p>${nat.found}</p>` : null}
    ${nat.why ? html`<p class="muted" data-testid="nat-why">${nat.why}</p>` : null}
    ${nat.action ? html`<p data-testid="nat-action">${nat.action}</p>` : null}
  </div>`;
}

const value = (v) => (v === null || v === undefined ? 'Windows\u2019 default' : typeof v === 'object' ? JSON.stringify(v) : String(v));

function MultiplayerCard() {
  const check = useAction(() => getJson('/api/network/multiplayer/check'));
  const repair = useAction((items) => postJson('/api/network/multiplayer/repair', { items }));
  const nat = useAction(() => postJson('/api/network/multiplayer/nat-test'));
  const [picked, setPicked] = useState([]);
  const [confirming, setConfirming] = useState(false);
  const result = check.result;
  const findings = result && Array.isArray(result.findings) ? result.findings : [];
  const chosen = findings.filter((f) => f.repair && picked.includes(f.repair.id));
  const pick = (id, on) => setPicked(on ? [...picked.filter((p) => p !== id), id] : picked.filter((p) => p !== id));
  const sendRepair = async () => {
    setConfirming(false);
    await repair.start(chosen.map((f) => f.repair.id));
    setPicked([]);
    check.start();
  };
  const answer = repair.result;
  return html`<article class="card card-span" data-testid="network-multiplayer">
    <div class="card-head"><div class="card-title">Multiplayer check</div></div>
    <p class="muted">Looks for Windows settings that stop games from connecting to each other (Teredo,
      IP Helper, IPv6, the hosts file) and asks your router whether it opens ports for games. It only reads.</p>
    <div class="choice">
      <button type="button" class="btn btn-primary" disabled=${check.busy} data-testid="multiplayer-run" onClick=${() => check.start()}>
        ${check.busy ? 'Checking…' : result ? 'Check again' : 'Run the multiplayer check'}</button>
      <button type="button" class="btn" disabled=${nat.busy} data-testid="nat-run" onClick=${() => nat.start()}>
        ${nat.busy ? 'Testing…' : 'Test the NAT type'}</button>
    </div>
    ${check.busy ? html`<${Spinner} text="Checking Windows and asking the router…" testid="multiplayer-busy" />` : null}
    <${Refusal} error=${check.error} testid="multiplayer-error" />
    ${result
      ? html`<p class="module-summary" data-testid="multiplayer-summary">${result.summary}</p>
          <ul class="plain-list findings" data-testid="multiplayer-findings">
            ${findings.map((f) => html`<${Finding} key=${f.id} f=${f} busy=${repair.busy}
              picked=${Boolean(f.repair && picked.includes(f.repair.id))} onPick=${(on) => pick(f.repair.id, on)} />`)}
          </ul>
          ${findings.some((f) => f.repair)
            ? html`<div class="choice">
                <button type="button" class="btn btn-primary" disabled=${repair.busy || !chosen.length} data-testid="multiplayer-repair"
                  onClick=${() => setConfirming(true)}>${repair.busy ? 'Repairing…' : 'Repair the chosen items…'}</button>
              </div>`
            : null}`
      : null}
    <${Refusal} error=${repair.error} testid="multiplayer-repair-error" />
    ${answer
      ? html`<div data-testid="multiplayer-repair-answer" data-ok=${String(answer.ok === true)}>
          <${TaggedLines} lines=${String(answer.message || '').split('\n').filter(Boolean)} testid="multiplayer-repair-lines" />
          ${answer.restart ? html`<p class="note note-warn" data-testid="multiplayer-restart">Restart Windows for the repair to take effect.</p>` : null}
        </div>`
      : null}
    ${nat.busy ? html`<${Spinner} text="Asking public STUN servers how your connection looks from outside…" testid="nat-busy" />` : null}
    <${Refusal} error=${nat.error} testid="nat-error" />
    ${nat.result ? html`<${NatRow} nat=${nat.result} />` : null}
    ${confirming
      ? html`<${ConfirmDialog} title="Repair these items?" confirmLabel="Repair" testid="multiplayer-repair-dialog"
          onCancel=${() => setConfirming(false)} onConfirm=${sendRepair}>
          <p>Tavrin puts Windows' default back for:</p>
          <ul class="plain-list" data-testid="multiplayer-repair-items">
            ${chosen.map((f) => html`<li data-id=${f.repair.id}>${f.repair.label}: ${value(f.repair.target)}${f.repair.restart ? ' (takes effect after a restart)' : ''}</li>`)}
          </ul>
          <p class="muted">Each value it changes is recorded, so Restore puts the earlier one back.</p>
        </${ConfirmDialog}>`
      : null}
  </article>`;
}

export function NetworkPage() {
  const modules = useRead('/api/modules');
  useEffect(() => {
    refreshActive();
  }, []);
  const info = modules.data && modules.data.network;
  return html`<section class="page" data-testid="page-network">
    <header class="page-head"><h1>Network</h1></header>
    <${Refusal} error=${modules.error} testid="network-module-error" />
    ${modules.status === 'loading' ? html`<${Spinner} text="Reading the network module…" />` : null}
    ${modules.data && !info ? html`<p class="muted" data-testid="network-module-missing">This build has no network module.</p>` : null}
    ${info ? html`<div class="modules"><${ModuleCard} id="network" info=${info} /></div>` : null}
    <div class="cards cards-two">
      <${AdapterCard} />
      <${InterruptCard} />
      <${LatencyCard} />
      <${SpeedCard} />
      <${MultiplayerCard} />
    </div>
  </section>`;
}
