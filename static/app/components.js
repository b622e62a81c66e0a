// Small shared pieces of the dashboard: the connection indicator, the error
// banner, stat tiles and the load plot.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import { html } from './html.js';
import { lastError } from './api.js';
import { useStore } from './store.js';

const CONNECTION = {
  connecting: { label: 'Connecting…', hint: 'Opening the live channel to Tavrin.' },
  live: { label: 'Live', hint: 'Live data is arriving from Tavrin.' },
  reconnecting: { label: 'Reconnecting…', hint: 'The live channel dropped; trying again.' },
  refused: {
    label: 'Disconnected',
    hint: "Tavrin refused this page's live channel. Reopen Tavrin's window from its tray icon.",
  },
};

export function ConnectionIndicator({ status }) {
  const c = CONNECTION[status] || CONNECTION.connecting;
  return html`<div class="conn conn-${status}" role="status" aria-live="polite" title=${c.hint}
      data-testid="connection" data-status=${status}>
    <span class="conn-dot" aria-hidden="true"></span><span class="conn-label">${c.label}</span>
  </div>`;
}

export function ErrorBanner() {
  const err = useStore(lastError);
  if (!err) return null;
  return html`<div class="banner banner-error" role="alert" data-testid="error-banner">
    <span class="banner-text">${err.message}</span>
    <button class="banner-close" type="button" aria-label="Dismiss" onClick=${() => lastError.set(null)}>×</button>
  </div>`;
}

// A reason as a sentence: the monitor's reasons may start in lower case.
function sentence(text) {
  return typeof text === 'string' && text ? text[0].toUpperCase() + text.slice(1) : text;
}

// A value with its unit, or the reason it is missing: never a confident 0.
export function Stat({ label, value, unit, digits = 0, reason, detail, testid }) {
  const known = typeof value === 'number' && Number.isFinite(value);
  return html`<div class="stat" data-testid=${testid}>
    <div class="stat-label">${label}</div>
    ${known
      ? html`<div class="stat-value"><span class="stat-number">${value.toFixed(digits)}</span><span class="stat-unit">${unit}</span></div>`
      : html`<div class="stat-value stat-unknown">—</div>`}
    <div class="stat-detail">${known ? detail || '' : sentence(reason) || 'Not measured yet.'}</div>
  </div>`;
}

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// CPU load, and GPU load once a GPU figure has been seen, over the last few
// minutes of `stats` pushes.
export function LoadPlot({ history, showGpu = true }) {
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const el = box.current;
    const grid = { stroke: cssVar('--grid'), width: 1 };
    const axis = { stroke: cssVar('--muted'), grid, ticks: grid };
    plot.current = new uPlot(
      {
        width: Math.max(el.clientWidth, 200),
        height: 180,
        legend: { show: true },
        cursor: { drag: { x: false, y: false } },
        scales: { x: { time: true }, y: { range: [0, 100] } },
        axes: [axis, { ...axis, values: (u, v) => v.map((x) => `${x}%`) }],
        series: [
          {},
          { label: 'CPU', stroke: cssVar('--accent'), width: 2, value: (u, v) => (v == null ? '—' : `${v.toFixed(1)} %`) },
          { label: 'GPU', stroke: cssVar('--accent-2'), width: 2, value: (u, v) => (v == null ? '—' : `${v.toFixed(0)} %`) },
        ],
      },
      [[], [], []],
      el,
    );
    const ro = new ResizeObserver(() => plot.current && plot.current.setSize({ width: Math.max(el.clientWidth, 200), height: 180 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current.destroy();
      plot.current = null;
    };
  }, []);
  useEffect(() => {
    const p = plot.current;
    if (!p) return;
    if (p.series[2].show !== showGpu) p.setSeries(2, { show: showGpu });
    p.setData([history.t, history.cpu, history.gpu]);
  }, [history, showGpu]);
  return html`<div class="plot" ref=${box} data-testid="load-plot"></div>`;
}
