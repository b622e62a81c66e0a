// Home: is Tavrin's service healthy, and what is this PC doing right now.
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

function GameLine({ stats }) {
  const active = stats ? stats.game_active : undefined;
  const demand = stats && stats.demand && typeof stats.demand === 'object' ? stats.demand : null;
  let text = 'No game running.';
  if (active === null) text = 'Game detection did not answer this time.';
  else if (active === true) text = demand && demand.game ? `Playing ${demand.game}.` : 'A game is running.';
  else if (active === undefined) text = 'Waiting for the first reading…';
  return html`<p class="game-line" data-testid="game-line">${text}</p>`;
}

export function LiveStats({ compact = false }) {
  const s = useStore(live);
  const st = s.stats && typeof s.stats === 'object' ? s.stats : {};
  const cpu = st.cpu || {};
  const gpu = st.gpu || {};
  const ram = st.ram || {};
  const disk = st.disk || {};
  const waiting = s.status === 'live' ? 'Waiting for the first reading…' : 'No live data yet.';
  return html`<div class=${compact ? 'stats stats-compact' : 'stats'}>
    <${Stat} testid="stat-cpu" label="CPU load" value=${cpu.percent} unit="%" digits=${1}
      reason=${s.stats ? cpu.percent_reason : waiting}
      detail=${typeof cpu.freq_mhz === 'number' ? `${cpu.freq_mhz} MHz` : ''} />
    <${Stat} testid="stat-gpu" label="GPU load" value=${gpu.usage} unit="%"
      reason=${s.stats ? gpu.usage_reason : waiting} detail=${gpu.name || ''} />
    <${Stat} testid="stat-ram" label="Memory in use" value=${ram.used_gb} unit="GB" digits=${1}
      reason=${s.stats ? 'Memory could not be read.' : waiting}
      detail=${typeof ram.total_gb === 'number' ? `of ${ram.total_gb.toFixed(1)} GB (${(ram.percent ?? 0).toFixed(0)} %)` : ''} />
    <${Stat} testid="stat-temp" label="CPU temperature" value=${cpu.temp} unit="°C"
      reason=${s.stats ? cpu.temp_reason : waiting} detail=${cpu.temp_sensor || ''} />
    ${compact
      ? null
      : html`<${Stat} testid="stat-disk" label=${`Free on ${disk.drive || 'system drive'}`} value=${disk.free_gb} unit="GB" digits=${1}
          reason=${s.stats ? 'Disk space could not be read.' : waiting}
          detail=${typeof disk.total_gb === 'number' ? `of ${disk.total_gb.toFixed(0)} GB` : ''} />`}
  </div>`;
}

export function HomePage() {
  const health = useHealth();
  const s = useStore(live);
  const [title, detail] = HEALTH_TEXT[health.state];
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
        <div class="card-title">CPU and GPU load</div>
        <${LoadPlot} history=${s.history} />
      </div>
    </div>
  </section>`;
}
