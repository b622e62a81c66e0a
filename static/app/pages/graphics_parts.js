// What the Graphics page's cards share: an answer's own words, the card
// frame and a read's own problem.
import { html } from '../html.js';
import { Refusal } from '../components.js';

// An answer's own words: its note, message or reason, in that order; an
// answer with `ok` false reads as a refusal.
export function AnswerLine({ act, testid }) {
  const a = act.answer;
  const text = a && (a.note || a.message || a.reason);
  return html`${text
    ? html`<p class=${a.ok === false ? 'note note-bad' : 'muted'} data-testid=${testid} data-ok=${String(a.ok !== false)}>${text}</p>`
    : null}<${Refusal} error=${act.error} testid=${`${testid}-error`} />`;
}

export const Card = ({ title, testid, children, span = false }) =>
  html`<div class=${span ? 'card card-span' : 'card'} data-testid=${testid}>
    <div class="card-head"><div class="card-title">${title}</div></div>${children}</div>`;

export function ReadProblem({ read }) {
  if (read.error) return html`<${Refusal} error=${read.error} />`;
  if (!read.data) return html`<p class="muted">Reading…</p>`;
  return null;
}
