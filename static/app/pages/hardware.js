// Hardware: the advisor's cards (what Tavrin detects but cannot change for
// you, each with the third-party band it rests on), the VBS trade-off card,
// and the sensors and drives. Every read is asked when the page is shown; a
// figure that was not measured shows its reason.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';
import { Bar, Chip, Fact, isNum, ReadView, useRead } from './parts.js';
import { gibText, mibFromMb } from '../units.js';

// Card titles by the advisor's card id; an id this page does not know shows as it is.
const TITLES = {
  xmp: 'Memory profile (XMP / EXPO)',
  ram: 'Memory',
  ram_channel: 'Memory channels',
  rebar: 'Resizable BAR',
  refresh: 'Display refresh rate',
  thermal: 'Thermals',
  apo: 'Intel Application Optimization',
  latency_reducers: 'Latency reducers',
  null_ultra: 'Low-latency mode',
};

const STATUS_TONE = {
  ok: 'ok',
  'n/a': 'muted',
  unknown: 'muted',
  available: 'accent',
  misconfigured: 'bad',
  warn: 'warn',
  measure: 'accent',
  minor: 'neutral',
  trade_off: 'warn',
};
const SEVERITY_TONE = { high: 'bad', medium: 'warn', low: 'neutral', info: 'muted' };

function Source({ c }) {
  return html`<div class="source">
    <div><span class="fact-label">Band</span> ${c.band}</div>
    <div class="source-line">
      <span>${c.source}</span>${c.source_date ? html`<span> · ${c.source_date}</span>` : null}
      ${c.tier ? html`<${Chip} tone="muted" title="Evidence tier">${c.tier}<//>` : null}
    </div>
  </div>`;
}

function AdviceCard({ c }) {
  const m = c.measured;
  return html`<article class="card advice" data-testid="advice-card" data-id=${c.id} data-status=${c.status}>
    <div class="advice-head">
      <h3>${TITLES[c.id] || c.id}</h3>
      <${Chip} tone=${STATUS_TONE[c.status] || 'neutral'} testid="advice-status">${c.status}<//>
      <${Chip} tone=${SEVERITY_TONE[c.severity] || 'neutral'} title="Severity">${c.severity}<//>
    </div>
    <p class="advice-message">${c.message}</p>
    <${Fact} label="Measured on this PC" testid="advice-measured"
      value=${m && m.label ? m.label : null} reason=${c.measured_reason || 'Not measured.'} />
    ${c.how ? html`<div class="how" data-testid="advice-how"><div class="fact-label">How to change it</div><p>${c.how}</p></div>` : null}
    <div class=${c.applies ? 'applies applies-yes' : 'applies'} data-testid="advice-applies">
      ${c.applies ? 'Applies to this PC.' : html`Does not apply: ${c.applies_reason}`}
    </div>
    ${c.measure && c.measure.label && c.measure.kind !== 'none'
      ? html`<div class="measure-hint">Next measurement: ${c.measure.label}</div>`
      : null}
    <details class="evidence"><summary>Evidence</summary>
      ${c.metric ? html`<div><span class="fact-label">Metric</span> ${c.metric}</div>` : null}
      <${Source} c=${c} />
    </details>
  </article>`;
}

function Summary({ a }) {
  const s = a.summary || {};
  const counts = s.counts || {};
  const next = s.next || {};
  return html`<div class="card summary-strip" data-testid="advice-summary">
    <div class="summary-figures">
      <${Fact} label="Cards" value=${counts.cards} />
      <${Fact} label="Actionable" value=${counts.actionable} />
      <${Fact} label="Measured" value=${counts.measured} />
      <${Fact} label="Waiting on a measurement" value=${counts.unmeasured} />
      <${Fact} label="Issues" value=${a.issue_count} />
    </div>
    <div class="summary-next">
      <div class="fact-label">Next step</div>
      <p data-testid="advice-next">${next.text}</p>
      <div class="muted-inline">${s.regime_label}</div>
    </div>
  </div>`;
}

function Advisor({ a }) {
  const cards = a.cards || [];
  return html`<div data-testid="advisor">
    <${Summary} a=${a} />
    <p class="honesty" data-testid="advice-honesty">${a.honesty}</p>
    <div class="cards cards-advice">${cards.map((c) => html`<${AdviceCard} c=${c} />`)}</div>
  </div>`;
}

const EFFICIENCY_LABEL = {
  near_theoretical: 'near the theoretical',
  typical_copy: 'typical for a copy',
  low: 'low',
  inconclusive: 'inconclusive',
  no_theoretical: 'no theoretical to compare',
};
const gbs = (v) => (isNum(v) ? `${v.toFixed(2)} GB/s` : null);

// "Measure memory bandwidth": one measurement at a time (a second click while
// one runs sends nothing); then the fingerprint and the refreshed memory cards.
function Bandwidth() {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState(null);
  const [result, setResult] = useState(null);
  const measure = async () => {
    if (busy) return;
    setBusy(true);
    setNote(null);
    try {
      setResult(await getJson('/api/hardware/bandwidth?run=1'));
    } catch (err) {
      setNote(
        err.status === 409
          ? 'Another memory bandwidth measurement is already running. Try again when it has finished.'
          : err.message,
      );
    } finally {
      setBusy(false);
    }
  };
  const f = result && result.fingerprint;
  return html`<div class="card" data-testid="bandwidth">
    <button type="button" class="btn btn-primary" data-testid="bandwidth-measure" disabled=${busy} aria-busy=${busy} onClick=${measure}>
      ${busy ? 'Measuring memory bandwidth…' : 'Measure memory bandwidth'}
    </button>
    ${note ? html`<p class="muted" data-testid="bandwidth-note">${note}</p>` : null}
    ${f
      ? html`<div data-testid="bandwidth-result">
          <${Fact} label="Copy rate" testid="bandwidth-copy" value=${gbs(f.copy_gbs)} reason="not measured" />
          <${Fact} label="Theoretical at the running speed" testid="bandwidth-running"
            value=${gbs(f.theoretical_running_gbs)} reason="no transfer rate reported" />
          <${Fact} label="Theoretical at the rated speed" testid="bandwidth-rated"
            value=${gbs(f.theoretical_rated_gbs)} reason="no transfer rate reported" />
          <${Fact} label="Efficiency" testid="bandwidth-efficiency"
            value=${EFFICIENCY_LABEL[f.efficiency] || f.efficiency} />
          <p class="muted" data-testid="bandwidth-band-note">${f.note}</p>
          <div class="cards cards-advice">${(result.cards || []).map((c) => html`<${AdviceCard} c=${c} />`)}</div>
        </div>`
      : null}
  </div>`;
}

function VbsCard({ v }) {
  const c = v.card || {};
  const o = v.overhead || {};
  const m = c.measured;
  const t = c.trade_off || {};
  return html`<article class="card advice" data-testid="vbs-card" data-status=${c.status}>
    <div class="advice-head">
      <h3>Virtualization-based security</h3>
      ${c.status ? html`<${Chip} tone=${STATUS_TONE[c.status] || 'neutral'}>${c.status.replace('_', '-')}<//>` : null}
      ${c.severity ? html`<${Chip} tone=${SEVERITY_TONE[c.severity] || 'neutral'}>${c.severity}<//>` : null}
    </div>
    <p class="advice-message">${c.message}</p>
    <${Fact} label="Hypervisor overhead now" testid="vbs-overhead"
      value=${m && m.label ? m.label : isNum(o.value_pct) ? `${o.value_pct} %` : null} reason=${o.reason} />
    ${t.performance || t.security
      ? html`<div class="trade-off">
          ${t.performance ? html`<div><div class="fact-label">Performance</div><p>${t.performance}</p></div>` : null}
          ${t.security ? html`<div><div class="fact-label">Security</div><p>${t.security}</p></div>` : null}
        </div>`
      : null}
    ${c.action ? html`<p class="applies">${c.action}</p>` : null}
    <details class="evidence"><summary>Evidence</summary><${Source} c=${c} /></details>
  </article>`;
}

const temp = (v, reason) => ({ value: isNum(v) ? `${v.toFixed(0)} °C` : null, reason });

function Sensors({ s }) {
  const cpu = s.cpu || {};
  const gpu = s.gpu || {};
  const ram = s.ram || {};
  const ct = temp(cpu.temp_c, cpu.temp_reason);
  const gt = temp(gpu.temp_c, gpu.temp_reason);
  const vramPct = isNum(gpu.vram_used_mb) && isNum(gpu.vram_total_mb) && gpu.vram_total_mb > 0
    ? (100 * gpu.vram_used_mb) / gpu.vram_total_mb : null;
  return html`<div class="cards cards-three" data-testid="sensors">
    <div class="card" data-testid="sensor-cpu">
      <div class="card-title">Processor</div>
      <div class="facts">
        <${Fact} label="Clock" value=${isNum(cpu.freq_mhz) ? `${cpu.freq_mhz} MHz${cpu.freq_is_live ? '' : ' (reported)'}` : null} />
        <${Fact} label="Maximum clock" value=${isNum(cpu.freq_max_mhz) ? `${cpu.freq_max_mhz} MHz` : null} />
        <${Fact} label="Cores / threads" value=${isNum(cpu.cores_phys) ? `${cpu.cores_phys} / ${cpu.cores_logic}` : null} />
        <${Fact} label="Temperature" value=${ct.value} reason=${ct.reason} testid="sensor-cpu-temp" />
      </div>
    </div>
    <div class="card" data-testid="sensor-gpu">
      <div class="card-title">Graphics</div>
      ${gpu.available === false
        ? html`<p class="muted">${gpu.reason}</p>`
        : html`<div class="sensor-name">${gpu.name}</div>
            <div class="facts">
              <${Fact} label="3D load" value=${isNum(gpu.usage_3d_pct) ? `${gpu.usage_3d_pct} %` : null} />
              <${Fact} label="Driver" value=${gpu.driver_ver} />
              <${Fact} label="Temperature" value=${gt.value} reason=${gt.reason} testid="sensor-gpu-temp" />
            </div>
            <div class="fact-label">Video memory</div>
            <${Bar} pct=${vramPct} label="Video memory in use" />
            <div class="muted-inline">${isNum(vramPct) ? `${mibFromMb(gpu.vram_used_mb).toFixed(0)} of ${mibFromMb(gpu.vram_total_mb).toFixed(0)} MiB in use` : '—'}</div>`}
    </div>
    <div class="card" data-testid="sensor-ram">
      <div class="card-title">Memory</div>
      <${Bar} pct=${ram.percent} label="Memory in use" />
      <div class="muted-inline">${isNum(ram.used_gb) ? `${gibText(ram.used_gb)} of ${gibText(ram.total_gb)} in use (${ram.percent} %)` : '—'}</div>
      ${ram.sticks_available === false
        ? html`<p class="muted">${ram.sticks_reason}</p>`
        : html`<ul class="plain sticks">${(ram.sticks || []).map(
            (k) => html`<li data-testid="ram-stick"><strong>${k.slot}</strong> ${gibText(k.capacity_gb, 0) || '—'} ${k.type} · ${k.speed_mhz} MT/s · ${k.manufacturer}</li>`,
          )}</ul>`}
    </div>
  </div>`;
}

function Drives({ drives }) {
  const list = Array.isArray(drives) ? drives : [];
  if (!list.length) return html`<p class="muted">No physical drive was found.</p>`;
  return html`<table class="table" data-testid="drives">
    <thead><tr><th>Drive</th><th>Bus</th><th>Size</th><th>Temperature</th><th>Firmware</th></tr></thead>
    <tbody>${list.map((d) => {
      const t = temp(d.temp_c, d.temp_reason);
      return html`<tr data-testid="drive-row">
        <td><strong>${d.model}</strong>${d.removable ? html` <${Chip} tone="muted">Removable<//>` : null}</td>
        <td>${d.bus_type}</td>
        <td>${isNum(d.size_gb) ? `${d.size_gb} GB` : '—'}</td>
        <td>${t.value || html`<span class="value-missing">${t.reason || '—'}</span>`}</td>
        <td>${d.firmware || '—'}</td>
      </tr>`;
    })}</tbody>
  </table>`;
}

export function HardwarePage() {
  const advise = useRead('/api/hardware/advise');
  const vbs = useRead('/api/advanced/vbs-card');
  const sensors = useRead('/api/sensors');
  const drives = useRead('/api/sensors/drives');
  return html`<section class="page" data-testid="page-hardware">
    <header class="page-head">
      <div>
        <h1>Hardware</h1>
        <p class="muted">What Tavrin can detect on this PC but not change for you, and what its sensors read.</p>
      </div>
    </header>
    <h2 class="section-title">Advisor</h2>
    <${ReadView} read=${advise} loading="Checking memory, graphics, display and thermals…" testid="advisor">
      ${(a) => html`<${Advisor} a=${a} />`}
    <//>
    <h2 class="section-title">Memory bandwidth</h2>
    <${Bandwidth} />
    <h2 class="section-title">Security trade-off</h2>
    <${ReadView} read=${vbs} loading="Sampling the hypervisor's share of processor time for a second…" testid="vbs">
      ${(v) => html`<${VbsCard} v=${v} />`}
    <//>
    <h2 class="section-title">Sensors</h2>
    <${ReadView} read=${sensors} loading="Reading the sensors…" testid="sensors">
      ${(s) => html`<${Sensors} s=${s} />`}
    <//>
    <h2 class="section-title">Drives</h2>
    <div class="card">
      <${ReadView} read=${drives} loading="Reading the drives…" testid="drives">
        ${(d) => html`<${Drives} drives=${d} />`}
      <//>
    </div>
  </section>`;
}
