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

// `data`: [x values, ...one array per series] (null is a gap).
// `series`: {label, color (a CSS variable), unit, digits, dash, points (draw
// markers), line (false: markers only), width}.
// `x`: {label, unit, digits, ticks (fixed tick values), tickLabel(v)}.
// `y`: {label, unit, digits, range: [min, max] or a function}.
// `table`: {head: [...], rows: [[...]]} — the text alternative.
export function Chart({ data, series, x = {}, y = {}, height = 220, testid, title, table }) {
  const box = useRef(null);
  const key = JSON.stringify([data, series.map((s) => s.label)]);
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
      values: (u, splits) => splits.map((v) => `${v}`),
    };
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
        series: [
          { label: x.label || 'x', value: x.tickLabel ? (u, v) => (v == null ? '—' : x.tickLabel(v)) : fmt(x.digits, x.unit) },
          ...series.map((s) => ({
            label: s.label,
            stroke: cssVar(s.color),
            width: s.width ?? 2,
            dash: s.dash,
            spanGaps: s.spanGaps ?? false,
            value: fmt(s.digits ?? y.digits, s.unit ?? y.unit),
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
