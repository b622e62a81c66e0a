// Plots of fixed data (a benchmark's timer series, a capture's frame-time
// ladder, the before-and-after windows): uPlot with its units on both axes, a
// legend whenever there is more than one series, and the same numbers as a
// table one click away, for anyone who would rather read than look. The
// plot is drawn again only when its data changes.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import { html } from './html.js';

function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// A "#rrggbb" colour with an opacity, for the canvas.
function withAlpha(hex, alpha) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) return hex;
  return `rgba(${parseInt(m[1], 16)}, ${parseInt(m[2], 16)}, ${parseInt(m[3], 16)}, ${alpha})`;
}

// `data`: [x values, ...one array per series] (null is a gap).
// `series`: {label, color (a CSS variable), unit, digits, dash, points (draw
// markers), line (false: markers only), width}.
// `x`: {label, unit, digits, ticks (fixed tick values), tickLabel(v)}.
// `y`: {label, unit, digits, range: [min, max] or a function, ticks (fixed
// tick values), tickLabel(v), size (the axis' width in pixels)}; a series'
// `valueText(v)` words its legend value (lanes of a timeline, say).
// `table`: {head: [...], rows: [[...]]} — the text alternative.
// `bands`: [{between: [upper, lower] (indexes into `series`), color (a CSS
// variable), alpha}] — the area between two series filled, such as a noise
// floor drawn as a band.
export function Chart({ data, series, x = {}, y = {}, height = 220, testid, title, table, bands = [] }) {
  const box = useRef(null);
  const key = JSON.stringify([data, series.map((s) => s.label), bands]);
  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    const grid = { stroke: cssVar('--grid'), width: 1 };
    const axis = { stroke: cssVar('--muted'), grid, ticks: grid, font: '12px system-ui, sans-serif', labelFont: '12px system-ui, sans-serif' };
    const fmt = (digits, unit) => (u, v) => (v == null ? '—' : `${isNum(v) ? v.toFixed(digits ?? 0) : v}${unit ? ` ${unit}` : ''}`);
    const xAxis = {
      ...axis,
      label: x.label ? `${x.label}${x.unit ? ` (${x.unit})` : ''}` : undefined,
      labelSize: x.label ? 24 : 0,
    };
    if (x.ticks) xAxis.splits = () => x.ticks;
    if (x.tickLabel) xAxis.values = (u, splits) => splits.map((v) => x.tickLabel(v));
    else xAxis.values = (u, splits) => splits.map((v) => `${v}`);
    const yAxis = {
      ...axis,
      size: 64,
      label: y.label ? `${y.label}${y.unit ? ` (${y.unit})` : ''}` : undefined,
      labelSize: y.label ? 24 : 0,
      values: (u, splits) => splits.map((v) => (y.tickLabel ? y.tickLabel(v) : `${v}`)),
    };
    if (y.ticks) yAxis.splits = () => y.ticks;
    if (y.size) yAxis.size = y.size;
    const scales = { x: { time: false } };
    if (x.range) scales.x.range = x.range;
    if (y.range) scales.y = { range: y.range };
    const plot = new uPlot(
      {
        width: Math.max(el.clientWidth, 240),
        height,
        legend: { show: series.length > 1, live: true },
        cursor: { drag: { x: false, y: false }, points: { size: 7 } },
        scales,
        axes: [xAxis, yAxis],
        bands: bands.map((b) => ({ series: [b.between[0] + 1, b.between[1] + 1], fill: withAlpha(cssVar(b.color), b.alpha ?? 0.16) })),
        series: [
          { label: x.label || 'x', value: x.tickLabel ? (u, v) => (v == null ? '—' : x.tickLabel(v)) : fmt(x.digits, x.unit) },
          ...series.map((s) => ({
            label: s.label,
            stroke: cssVar(s.color),
            width: s.width ?? 2,
            dash: s.dash,
            spanGaps: s.spanGaps ?? false,
            value: s.valueText ? (u, v) => (v == null ? '—' : s.valueText(v)) : fmt(s.digits ?? y.digits, s.unit ?? y.unit),
            paths: s.line === false ? () => null : undefined,
            points: s.points || s.line === false
              ? { show: true, size: s.size ?? 9, stroke: cssVar(s.color), fill: cssVar(s.fill || s.color), width: 1 }
              : { show: false },
          })),
        ],
      },
      data,
      el,
    );
    el.dataset.points = String(data[0] ? data[0].length : 0);
    const ro = new ResizeObserver(() => plot.setSize({ width: Math.max(el.clientWidth, 240), height }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.destroy();
    };
  }, [key, height]);
  return html`<figure class="chart" data-testid=${testid}>
    ${title ? html`<figcaption class="chart-title">${title}</figcaption>` : null}
    <div class="plot plot-static" ref=${box} role="img" aria-label=${title || 'plot'} data-points="0"></div>
    ${table ? html`<${NumbersTable} table=${table} testid=${testid && `${testid}-numbers`} />` : null}
  </figure>`;
}

// The plot's numbers as a table, folded away until asked for.
export function NumbersTable({ table, testid, summary = 'The numbers' }) {
  return html`<details class="numbers" data-testid=${testid}>
    <summary>${summary}</summary>
    <table class="table table-compact">
      <thead><tr>${table.head.map((h) => html`<th scope="col">${h}</th>`)}</tr></thead>
      <tbody>${table.rows.map((r) => html`<tr>${r.map((c) => html`<td>${c ?? '—'}</td>`)}</tr>`)}</tbody>
    </table>
  </details>`;
}

// ---- Intervals against a band ------------------------------------------------------

// The shared scale of several interval tracks: symmetric around zero, on a
// round step, wide enough for every value and a few times the band. With
// `clip` an interval far wider than the values is left to run off the scale
// (its track shows an arrow) rather than squeeze every other row to a dot.
export function intervalDomain(items, band = 0, { floor = 2, clip = true } = {}) {
  const values = items.filter((it) => isNum(it.value));
  const base = Math.max(floor, 3 * Math.abs(band), 1.5 * Math.max(0, ...values.map((it) => Math.abs(it.value))));
  let far = base;
  for (const it of values) {
    const reach = Math.abs(it.value) + (isNum(it.half) ? Math.abs(it.half) : 0);
    if (!clip || reach <= 2 * base) far = Math.max(far, reach);
  }
  const steps = [1, 2, 5, 10, 20, 25, 50, 100, 200, 500, 1000];
  const top = steps.find((st) => st >= far * 1.1) ?? Math.ceil(far * 1.1);
  return [-top, top];
}

// One measured value with its interval (the value ± `half`) on a track whose
// shaded band is what the measurement cannot tell apart from nothing (a noise
// floor, an A/A half-width, a threshold): a dot and its whiskers, clipped at
// the track's ends with an arrow. `half` null draws the dot alone; `value`
// null draws the band alone. Its words are its text alternative.
export function IntervalTrack({ value, half, band, domain, unit = '%', digits = 2, tone = 'plain', testid, label, bandLabel = 'noise floor' }) {
  const [lo, hi] = domain;
  const at = (v) => Math.max(0, Math.min(100, ((v - lo) / (hi - lo)) * 100));
  const known = isNum(value);
  const hasHalf = known && isNum(half);
  const text = (v) => `${v > 0 ? '+' : v < 0 ? '−' : '±'}${Math.abs(v).toFixed(digits)} ${unit}`;
  const words = known
    ? `${label ? `${label}: ` : ''}${text(value)}${hasHalf ? ` ± ${half.toFixed(digits)} ${unit} (95 %)` : ''}${isNum(band) ? `, ${bandLabel} ± ${band} ${unit}` : ''}`
    : `${label ? `${label}: ` : ''}no measured value`;
  const left = hasHalf ? value - half : value;
  const right = hasHalf ? value + half : value;
  return html`<div class="interval" role="img" aria-label=${words} title=${words} data-testid=${testid}
      data-value=${known ? String(value) : ''} data-half=${hasHalf ? String(half) : ''}
      data-clipped=${String(known && (left < lo || right > hi))}>
    ${isNum(band) ? html`<div class="interval-band" data-testid="interval-band" style=${{ left: `${at(-band)}%`, width: `${at(band) - at(-band)}%` }}></div>` : null}
    <div class="interval-zero" style=${{ left: `${at(0)}%` }}></div>
    ${hasHalf
      ? html`<div class=${`interval-whisker interval-${tone}`} data-testid="interval-whisker" style=${{ left: `${at(left)}%`, width: `${at(right) - at(left)}%` }}>
          ${left < lo ? html`<span class="interval-clip interval-clip-left" aria-hidden="true"></span>` : null}
          ${right > hi ? html`<span class="interval-clip interval-clip-right" aria-hidden="true"></span>` : null}
        </div>`
      : null}
    ${known ? html`<div class=${`interval-dot interval-${tone}`} data-testid="interval-dot" style=${{ left: `${at(value)}%` }}></div>` : null}
  </div>`;
}

// The scale under a column of interval tracks: its ends, zero and the band's edges.
export function IntervalAxis({ domain, band, unit = '%', testid }) {
  const [lo, hi] = domain;
  const at = (v) => ((v - lo) / (hi - lo)) * 100;
  // The band's edges only where they do not crowd zero's label.
  const roomy = isNum(band) && band > 0 && band < hi && band / (hi - lo) >= 0.08;
  const ticks = [lo, ...(roomy ? [-band, band] : []), 0, hi].sort((a, b) => a - b);
  const label = (v) => `${v > 0 ? '+' : v < 0 ? '−' : ''}${Math.abs(v)}${v === hi || v === lo ? ` ${unit}` : ''}`;
  return html`<div class="interval-axis" data-testid=${testid} aria-hidden="true">
    ${ticks.map((v) => html`<span class="interval-tick" style=${{ left: `${at(v)}%` }}>${label(v)}</span>`)}
  </div>`;
}
