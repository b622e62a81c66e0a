// Optimize: the runs that change this PC and measure whether a change helps.
// Smart Optimize (one click: keeps only what measurably helps), the A/B test
// (measures every group without keeping anything), the learning phase and
// the learned profile it leaves, each in a module of its own.
import { html } from '../html.js';
import { SmartOptimizeCard } from './optimize_smart.js';
import { AbTestCard } from './optimize_abtest.js';
import { LearningPhaseCard } from './optimize_phase.js';
import { ProfileCard } from './optimize_profile.js';

export function OptimizePage() {
  return html`<section class="page" data-testid="page-optimize">
    <header class="page-head">
      <div>
        <h1>Optimize</h1>
        <p class="muted">Change this PC one group of settings at a time, and keep only what measurably helps.</p>
      </div>
    </header>
    <div class="cards cards-two optimize-cards">
      <${SmartOptimizeCard} />
      <${AbTestCard} />
      <${LearningPhaseCard} />
      <${ProfileCard} />
    </div>
  </section>`;
}
