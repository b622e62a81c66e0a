// What the Graphics page's cards share: a POST whose answer or refusal is
// kept as it came, the card frame and a read's own problem.
import { useState } from 'preact/hooks';
import { html } from '../html.js';
import { postJson } from '../api.js';
import { Refusal, useAction } from '../components.js';

// One POST at a time; `answer` is the answer as it came, `error` a refusal.
export function usePost(after = () => {}) {
  const [busy, run] = useAction();
  const [answer, setAnswer] = useState(null);
  const [error, setError] = useState(null);
  const send = (path, body = {}) =>
    run(async () => {
      setAnswer(null);
      setError(null);
      try {
        const a = await postJson(path, body);
        setAnswer(a);
        return a;
      } catch (e) {
        setError(e);
        return null;
      } finally {
        after();
      }
    });
  return { busy, answer, error, send };
}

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
