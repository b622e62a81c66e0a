// Upscaling and frame-generation advice for this card and display: advice,
// never a measurement unless the running game's answer says it measured.
import { html } from '../html.js';
import { Card, ReadProblem } from './graphics_parts.js';
import { useRead } from './parts.js';

function Running({ r }) {
  if (!r) return null;
  if (!r.game_running) return html`<p class="muted" data-testid="upscaling-running">No game advice now: ${r.reason}.</p>`;
  return html`<div data-testid="upscaling-running">
    <p><strong>${r.title || r.exe}</strong> <span class="chip chip-info">${r.status}</span></p>
    ${r.message ? html`<p>${r.message}</p>` : null}
    ${r.how_to_try ? html`<p class="muted">${r.how_to_try}</p>` : null}
    ${r.measured ? html`<p class="muted">Measured: ${typeof r.measured === 'string' ? r.measured : JSON.stringify(r.measured)}</p>` : r.not_measured ? html`<p class="muted">${r.not_measured}</p>` : null}
    ${r.frame_generation ? html`<p class="muted">${r.frame_generation.hint || r.frame_generation.message || ''}</p>` : null}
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
