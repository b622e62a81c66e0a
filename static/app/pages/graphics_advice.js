// Upscaling and frame-generation advice for this card and display: advice,
// never a measurement unless the running game's answer says it measured.
import { html } from '../html.js';
import { Card, ReadProblem } from './graphics_parts.js';
import { useRead } from './parts.js';

const words = (v) => (typeof v === 'string' ? v : v && typeof v === 'object' ? v.message || v.text || v.label || '' : '');

function Running({ r }) {
  if (!r) return null;
  if (!r.game_running) return html`<p class="muted" data-testid="upscaling-running">No game advice now: ${r.reason}.</p>`;
  const fg = r.frame_gen && typeof r.frame_gen === 'object' ? r.frame_gen : null;
  return html`<div data-testid="upscaling-running">
    <p><strong>${r.title || r.exe}</strong>${r.regime && r.regime.label ? html` <span class="chip chip-info">${r.regime.label}</span>` : null}</p>
    ${(r.ladder || []).length ? html`<p>Try ${r.ladder.join(', then ')}. <span class="muted">${r.band}</span></p>` : null}
    ${words(r.measure) ? html`<p class="muted">${words(r.measure)}</p>` : null}
    <p class="muted" data-testid="upscaling-measured">${r.measured && r.measured.label ? `Measured: ${r.measured.label}` : `Not measured: ${r.measured_reason || 'no capture'}.`}</p>
    ${fg ? html`<p data-testid="upscaling-framegen"><span class="chip chip-neutral">${String(fg.status || '').replace(/_/g, ' ')}</span> ${fg.message}</p>
      ${fg.base_fps_caveat ? html`<p class="muted">${fg.base_fps_caveat}</p>` : null}${words(fg.note) ? html`<p class="muted">${words(fg.note)}</p>` : null}` : null}
  </div>`;
}

export function UpscalingCard() {
  const read = useRead('/api/gpu/upscaling');
  const s = read.data;
  const cap = s && s.gpu_capability;
  const res = s && s.resolution;
  return html`<${Card} title="Upscaling advice" testid="upscaling" span=${true}>
    <${ReadProblem} read=${read} />
    ${cap ? html`<p data-testid="upscaling-card"><strong>${cap.generation}</strong> — ${cap.note}</p>
      <p class="muted">In order of preference: ${(cap.preferred || []).join(', ') || 'none'}</p>` : null}
    ${res ? html`<p data-testid="upscaling-band">${res.width}×${res.height} (${res.band}): try ${(res.ladder || []).join(', then ')}. <span class="muted">${res.effect_band}</span></p>` : null}
    ${s ? html`<${Running} r=${s.running} />` : null}
    ${s && Array.isArray(s.catalog)
      ? html`<table class="table" data-testid="upscaling-catalog"><thead><tr><th>Game</th><th>Advice</th><th>Upscalers</th></tr></thead>
          <tbody>${s.catalog.map((g) => html`<tr data-testid="upscaling-title"><td>${g.title}</td><td>${g.status}</td><td>${(g.usable || []).join(', ')}</td></tr>`)}</tbody></table>`
      : null}
    ${s && s.honesty ? html`<p class="muted" data-testid="upscaling-honesty">${s.honesty}</p>` : null}
  </${Card}>`;
}
