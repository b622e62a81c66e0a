// Home: is Tavrin's service healthy, and what is this PC doing right now.
// Every figure comes with its unit; a figure that was not measured shows the
// reason the monitor gave, never a confident 0.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';
import { live } from '../live.js';
import { useStore } from '../store.js';
import { LoadPlot, Stat } from '../components.js';

function useHealth() {
  const [health, setHealth] = useState({ state: 'checking' });
  useEffect(() => {
    let gone = false;
    const check = () =>
      getJson('/api/health')
        .then((h) => !gone && setHealth({ state: h && h.ok === true ? 'ok' : 'bad' }))
        .catch(() => !gone && setHealth({ state: 'bad' }));
    check();
    const timer = setInterval(check, 30000);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);
  return health;
}

const HEALTH_TEXT = {
  checking: ['Checking…', 'Asking Tavrin whether its service is up.'],
  ok: ['Running', "Tavrin's service is up and answering."],
  bad: ['Not answering', 'Tavrin did not answer its health check. It may be starting or closing.'],
};

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// The reason a reading failed, from the snapshot's `errors`, or a fallback.
function failed(errors, key, fallback) {
  const e = errors && typeof errors === 'object' ? errors[key] : null;
  return typeof e === 'string' && e ? `${fallback}: ${e}` : `${fallback}.`;
}

function GameLine({ stats }) {
  const active = stats ? stats.game_active : undefined;
  const demand = stats && stats.demand && typeof stats.demand === 'object' ? stats.demand : null;
  let text = 'No game running.';
  if (active === null) text = 'Game detection did not answer this time.';
  else if (active === true) text = demand && demand.game ? `Playing ${demand.game}.` : 'A game is running.';
  else if (active === undefined) text = 'Waiting for the first reading…';
  return html`<p class="game-line" data-testid="game-line">${text}</p>`;
}

function cpuDetail(cpu) {
  const parts = [];
  if (isNum(cpu.freq_mhz)) parts.push(isNum(cpu.freq_max) ? `${cpu.freq_mhz} of ${cpu.freq_max} MHz` : `${cpu.freq_mhz} MHz`);
  else if (cpu.freq_reason) parts.push(`Clock not read: ${cpu.freq_reason}`);
  if (isNum(cpu.cores) && isNum(cpu.threads)) parts.push(`${cpu.cores} cores, ${cpu.threads} threads`);
  return parts.join(' · ');
}

export function LiveStats({ compact = false }) {
  const s = useStore(live);
  const st = s.stats && typeof s.stats === 'object' ? s.stats : {};
  const cpu = st.cpu || {};
  const gpu = st.gpu || {};
  const ram = st.ram || {};
  const disk = st.disk || {};
  const sys = st.system || {};
  const errors = st.errors || {};
  const have = Boolean(s.stats);
  const waiting = s.status === 'live' ? 'Waiting for the first reading…' : 'No live data yet.';
  const why = (text) => (have ? text : waiting);
  return html`<div class=${compact ? 'stats stats-compact' : 'stats'}>
    <${Stat} testid="stat-cpu" label="CPU load" value=${cpu.percent} unit="%" digits=${1}
      reason=${why(cpu.percent_reason || failed(errors, 'cpu', 'CPU load could not be read'))} detail=${cpuDetail(cpu)} />
    <${Stat} testid="stat-gpu" label="GPU load" value=${gpu.usage} unit="%"
      reason=${why(gpu.usage_reason || failed(errors, 'gpu', 'GPU load could not be read'))}
      detail=${[gpu.name, gpu.usage_complete === false ? gpu.usage_reason : ''].filter(Boolean).join(' · ')} />
    <${Stat} testid="stat-ram" label="Memory in use" value=${ram.used_gb} unit="GB" digits=${1}
      reason=${why(failed(errors, 'memory', 'Memory could not be read'))}
      detail=${isNum(ram.total_gb) ? `of ${ram.total_gb.toFixed(1)} GB${isNum(ram.percent) ? ` (${ram.percent.toFixed(0)} %)` : ''}` : ''} />
    <${Stat} testid="stat-temp" label="CPU temperature" value=${cpu.temp_available === true ? cpu.temp : null} unit="°C" digits=${1}
      reason=${why(cpu.temp_reason || 'CPU temperature could not be measured.')} detail=${cpu.temp_sensor || ''} />
    ${compact
      ? null
      : html`<${Stat} testid="stat-disk" label=${`Free on ${disk.drive || 'system drive'}`} value=${disk.free_gb} unit="GB" digits=${1}
          reason=${why(failed(errors, 'disk', 'Disk space could not be read'))}
          detail=${isNum(disk.total_gb) ? `of ${disk.total_gb.toFixed(0)} GB${isNum(disk.percent) ? ` (${disk.percent.toFixed(0)} % used)` : ''}` : ''} />
        <${Stat} testid="stat-uptime" label="Uptime" value=${sys.uptime_h} unit="h" digits=${1}
          reason=${why('The boot time could not be read.')} detail=${sys.os ? `Windows ${sys.os}` : ''} />
        <${Stat} testid="stat-processes" label="Processes" value=${sys.processes} unit="running"
          reason=${why(failed(errors, 'processes', 'The process list could not be read'))} />`}
  </div>`;
}

// One bar per logical processor, or why there is no per-processor reading.
function PerCore() {
  const s = useStore(live);
  const cpu = (s.stats && s.stats.cpu) || {};
  const cores = Array.isArray(cpu.per_core) && cpu.per_core.length ? cpu.per_core : null;
  if (!cores) {
    const reason = !s.stats
      ? 'Waiting for the first reading…'
      : cpu.percent_reason || 'The processor count changed between two readings; the next one has every processor.';
    return html`<p class="muted" data-testid="per-core-reason">${reason}</p>`;
  }
  return html`<div class="cores" data-testid="per-core">
    ${cores.map(
      (v, i) => html`<div class="core" data-testid="core" title=${`Processor ${i}: ${isNum(v) ? v.toFixed(1) : '—'} %`}>
        <div class="core-bar"><div class="core-fill" style=${`height: ${isNum(v) ? Math.min(100, Math.max(0, v)) : 0}%`}></div></div>
        <div class="core-value">${isNum(v) ? v.toFixed(0) : '—'}<span class="stat-unit">%</span></div>
      </div>`,
    )}
  </div>`;
}

export function HomePage() {
  const health = useHealth();
  const s = useStore(live);
  const [title, detail] = HEALTH_TEXT[health.state];
  const gpuSeen = s.history.gpu.some(isNum);
  const gpu = (s.stats && s.stats.gpu) || {};
  return html`<section class="page" data-testid="page-dashboard">
    <header class="page-head">
      <h1>Dashboard</h1>
      ${s.measuring
        ? html`<span class="badge badge-measuring" data-testid="measuring-badge">Measuring this PC — background work waits</span>`
        : null}
    </header>
    <div class="cards">
      <div class="card card-health" data-testid="health" data-state=${health.state}>
        <div class="card-title">Tavrin service</div>
        <div class=${`health health-${health.state}`}><span class="health-dot" aria-hidden="true"></span>${title}</div>
        <p class="muted">${detail}</p>
        <${GameLine} stats=${s.stats} />
      </div>
      <div class="card card-wide">
        <div class="card-title">Live</div>
        <${LiveStats} />
      </div>
      <div class="card card-wide">
        <div class="card-title">Load per processor</div>
        <${PerCore} />
      </div>
      <div class="card card-wide">
        <div class="card-title">${gpuSeen ? 'CPU and GPU load' : 'CPU load'} over the last minutes</div>
        <${LoadPlot} history=${s.history} showGpu=${gpuSeen} />
        ${gpuSeen || !gpu.usage_reason ? null : html`<p class="muted" data-testid="plot-gpu-reason">GPU not plotted: ${gpu.usage_reason}</p>`}
      </div>
    </div>
  </section>`;
}
