// A page the desktop shell may open that this build does not have yet.
import { html } from '../html.js';

const TITLES = {
  changes: 'Changes',
};

export function LaterPage({ page }) {
  return html`<section class="page" data-testid=${`page-${page}`}>
    <header class="page-head"><h1>${TITLES[page] || page}</h1></header>
    <div class="card"><p class="muted">This page is not part of this build of Tavrin yet.</p></div>
  </section>`;
}
