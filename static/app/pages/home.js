// Home: is Tavrin's service healthy, and what is this PC doing right now.
// Every figure comes with its unit; a figure that was not measured shows the
// reason the monitor gave, never a confident 0. The page itself renders once:
// the tiles, the badge and the plots follow the live pushes on their own.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';
import { live } from '../live.js';
import { useStore } from '../store.js';
import { LivePlot, Stat } from '../components.js';
import { gibFromGb } from '../units.js';
import { DemandPanel } from './demand.js';
import { UpdateBanner } from './update_banner.js';
import { UnseenReportsBadge } from './session_reports.js';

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

function GameLine() {
  const stats = useStore(live).stats;
  const active = stats ? stats.game_active : undefined;
  const demand = stats && stats.demand && typeof stats.demand === 'object' ? stats.demand : null;
  // A build without the game mode engine says so in its demand record (a
  // `reason` and no game); only an engine that exists and failed to answer
  // is a failure of game detection.
  const noEngine = active === null && demand && demand.game == null && typeof demand.reason === 'string';
  let text = 'No game running.';
  if (noEngine) text = 'Game detection comes with game mode, which this version of Tavrin does not have yet.';
  else if (active === null) text = 'Game detection did not answer this time.';
  else if (active === true) text = demand && demand.game ? `Playing ${demand.game}.` : 'A game is running.';
  else if (active === undefined) text = 'Waiting for the first reading…';
  return html`<p class="game-line" data-testid="game-line" data-state=${noEngine ? 'no-engine' : String(active)}>${text}</p>`;
}

function coresDetail(cpu) {
  return isNum(cpu.cores) && isNum(cpu.threads) ? `${cpu.cores} cores, ${cpu.threads} threads` : '';
}

// MB/s with a sensible number of digits.
function rateDigits(v) {
  return isNum(v) && Math.abs(v) < 10 ? 2 : 1;
}

function RatePair({ label, testid, a, aWhy, aLabel, b, bWhy, bLabel }) {
  const known = isNum(a) || isNum(b);
  const part = (v, why, name) => (isNum(v) ? `${name} ${v.toFixed(rateDigits(v))} MB/s` : `${name}: ${why || 'not measured'}`);
  return html`<${Stat} testid=${testid} label=${label} value=${isNum(a) ? a : null} unit="MB/s" digits=${rateDigits(a)}
    reason=${known ? part(a, aWhy, aLabel) : aWhy || bWhy} detail=${known ? `${aLabel} · ${part(b, bWhy, bLabel)}` : ''} />`;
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
  const r = s.rates || {};
  const have = Boolean(s.stats);
  const waiting = s.status === 'live' ? 'Waiting for the first reading…' : 'No live data yet.';
  const why = (text) => (have ? text : waiting);
  return html`<div class=${compact ? 'stats stats-compact' : 'stats'}>
    <${Stat} testid="stat-cpu" label="CPU load" value=${cpu.percent} unit="%" digits=${1}
      reason=${why(cpu.percent_reason || failed(errors, 'cpu', 'CPU load could not be read'))} detail=${coresDetail(cpu)} />
    <${Stat} testid="stat-gpu" label="GPU load" value=${gpu.usage} unit="%"
      reason=${why(gpu.usage_reason || failed(errors, 'gpu', 'GPU load could not be read'))}
      detail=${[gpu.name, gpu.usage_complete === false ? gpu.usage_reason : ''].filter(Boolean).join(' · ')} />
    <${Stat} testid="stat-ram" label="Memory in use" value=${gibFromGb(ram.used_gb)} unit="GiB" digits=${1}
      reason=${why(failed(errors, 'memory', 'Memory could not be read'))}
      detail=${isNum(ram.total_gb) ? `of ${gibFromGb(ram.total_gb).toFixed(1)} GiB${isNum(ram.percent) ? ` (${ram.percent.toFixed(0)} %)` : ''}` : ''} />
    <${Stat} testid="stat-temp" label="CPU temperature" value=${cpu.temp_available === true ? cpu.temp : null} unit="°C" digits=${1}
      reason=${why(cpu.temp_reason || 'CPU temperature could not be measured.')} detail=${cpu.temp_sensor || ''} />
    ${compact
      ? null
      : html`<${Stat} testid="stat-freq" label="CPU clock" value=${cpu.freq_mhz} unit="MHz"
          reason=${why(cpu.freq_reason || failed(errors, 'cpu_frequency', 'The processor clock could not be read'))}
          detail=${isNum(cpu.freq_max) ? `of ${cpu.freq_max} MHz` : ''} />
        <${RatePair} testid="stat-disk-io" label="Disk activity" a=${r.read} aWhy=${have ? r.readWhy : waiting} aLabel="read"
          b=${r.write} bWhy=${r.writeWhy} bLabel="write" />
        <${RatePair} testid="stat-net" label="Network" a=${r.recv} aWhy=${have ? r.recvWhy : waiting} aLabel="down"
          b=${r.sent} bWhy=${r.sentWhy} bLabel="up" />
        <${Stat} testid="stat-disk" label=${`Free on ${disk.drive || 'system drive'}`} value=${disk.free_gb} unit="GB" digits=${1}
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

function MeasuringBadge() {
  const measuring = useStore(live).measuring;
  return measuring
    ? html`<span class="badge badge-measuring" data-testid="measuring-badge">Measuring this PC — background work waits</span>`
    : null;
}

// The note under a plot: why a series has no line right now.
function PlotNote({ parts, testid }) {
  const s = useStore(live);
  const st = s.stats || {};
  const notes = parts(st, s).filter(Boolean);
  const paused = s.measuring ? 'Plots are paused while Tavrin measures this PC; they catch up when it ends.' : null;
  if (!notes.length && !paused) return null;
  return html`<div class="plot-notes" data-testid=${testid}>
    ${paused ? html`<p class="muted" data-testid="plot-paused">${paused}</p>` : null}
    ${notes.map((n) => html`<p class="muted">${n}</p>`)}
  </div>`;
}

const paused = (s) => s.measuring;
const seriesOf = (h, k) => ({ values: h[k], reasons: h[`${k}Why`] });

const LOAD_SERIES = [
  { label: 'CPU', color: '--accent', unit: '%', digits: 1 },
  { label: 'GPU', color: '--accent-2', unit: '%', digits: 0 },
  { label: 'Memory', color: '--warn', unit: '%', digits: 0 },
];
const selectLoad = (s) => ({ t: s.history.t, series: ['cpu', 'gpu', 'mem'].map((k) => seriesOf(s.history, k)) });

const IO_SERIES = [
  { label: 'Disk read', color: '--accent', unit: 'MB/s', digits: 2 },
  { label: 'Disk write', color: '--accent-2', unit: 'MB/s', digits: 2 },
  { label: 'Down', color: '--warn', unit: 'MB/s', digits: 2 },
  { label: 'Up', color: '--muted', unit: 'MB/s', digits: 2 },
];
const selectIo = (s) => ({
  t: s.history.t,
  series: ['diskRead', 'diskWrite', 'netRecv', 'netSent'].map((k) => seriesOf(s.history, k)),
});

const CLOCK_SERIES = [
  { label: 'Clock', color: '--accent', unit: 'MHz', digits: 0, scale: 'mhz' },
  { label: 'Temperature', color: '--bad', unit: '°C', digits: 1, scale: 'c' },
];
const selectClock = (s) => ({ t: s.history.t, series: ['freq', 'temp'].map((k) => seriesOf(s.history, k)) });

export function HomePage() {
  const health = useHealth();
  const [title, detail] = HEALTH_TEXT[health.state];
  return html`<section class="page" data-testid="page-dashboard">
    <header class="page-head">
      <h1>Dashboard</h1>
      <${MeasuringBadge} />
      <${UnseenReportsBadge} />
    </header>
    <${UpdateBanner} />
    <div class="cards">
      <div class="card card-health" data-testid="health" data-state=${health.state}>
        <div class="card-title">Tavrin service</div>
        <div class=${`health health-${health.state}`}><span class="health-dot" aria-hidden="true"></span>${title}</div>
        <p class="muted">${detail}</p>
        <${GameLine} />
        <div class="home-demand">
          <div class="card-title">Game session demand</div>
          <${DemandPanel} testid="home-demand" />
        </div>
      </div>
      <div class="card card-wide">
        <div class="card-title">Live</div>
        <${LiveStats} />
      </div>
      <div class="card card-wide">
        <div class="card-title">Load per processor</div>
        <${PerCore} />
      </div>
      <div class="card card-full">
        <div class="card-title">CPU, GPU and memory in use over the last minutes</div>
        <${LivePlot} testid="load-plot" store=${live} select=${selectLoad} series=${LOAD_SERIES}
          scales=${{ y: { range: [0, 100], unit: '%' } }} paused=${paused} />
        <${PlotNote} testid="load-plot-notes" parts=${(st) => [
          st.gpu && st.gpu.usage == null && st.gpu.usage_reason ? `GPU: ${st.gpu.usage_reason}` : null,
          st.cpu && st.cpu.percent == null && st.cpu.percent_reason ? `CPU: ${st.cpu.percent_reason}` : null,
        ]} />
      </div>
      <div class="card-pair">
      <div class="card">
        <div class="card-title">Disk and network, MB/s</div>
        <${LivePlot} testid="io-plot" store=${live} select=${selectIo} series=${IO_SERIES}
          scales=${{ y: { range: (u, min, max) => [0, Math.max(1, max || 0)], unit: '' } }} paused=${paused} />
        <${PlotNote} testid="io-plot-notes" parts=${(st, s) => [
          s.rates && s.rates.read == null ? `Disk: ${s.rates.readWhy}` : null,
          s.rates && s.rates.recv == null ? `Network: ${s.rates.recvWhy}` : null,
        ]} />
      </div>
      <div class="card">
        <div class="card-title">CPU clock (MHz) and temperature (°C)</div>
        <${LivePlot} testid="clock-plot" store=${live} select=${selectClock} series=${CLOCK_SERIES}
          scales=${{ mhz: { unit: '' }, c: { unit: '°' } }} paused=${paused} />
        <${PlotNote} testid="clock-plot-notes" parts=${(st) => [
          st.cpu && st.cpu.freq_mhz == null && st.cpu.freq_reason ? `Clock: ${st.cpu.freq_reason}` : null,
          st.cpu && st.cpu.temp_available !== true && st.cpu.temp_reason ? `Temperature: ${st.cpu.temp_reason}` : null,
        ]} />
      </div>
      </div>
    </div>
  </section>`;
}
