// Small pieces the tweak scan, hardware and storage pages share: a route read
// when the page is shown, a refusal in the server's own words, a button that
// sends once, usage bars and byte counts.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

// The server's own sentence for a refused request (the API client takes it
// from the answer's `message`, or a sentence under `error`).
export function refusalText(err) {
  return err && err.message ? err.message : String(err);
}

// One GET, asked when the page is shown and again only when the user asks.
// A refused read stays refused until then.
export function useRead(path) {
  const [state, setState] = useState({ status: 'loading', data: null, error: null });
  const seq = useRef(0);
  const load = useCallback(() => {
    const mine = ++seq.current;
    setState((s) => ({ ...s, status: 'loading', error: null }));
    getJson(path).then(
      (data) => mine === seq.current && setState({ status: 'ok', data, error: null }),
      (error) => mine === seq.current && setState({ status: 'error', data: null, error }),
    );
  }, [path]);
  useEffect(() => {
    load();
    return () => {
      seq.current++;
    };
  }, [load]);
  return { ...state, reload: load };
}

// An action that sends at most one request at a time: a second click while
// the first is on its way does nothing.
export function useAction(run) {
  const [state, setState] = useState({ busy: false, result: null, error: null });
  const inFlight = useRef(false);
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
  }, []);
  const start = useCallback(
    async (...args) => {
      if (inFlight.current) return;
      inFlight.current = true;
      setState((s) => ({ ...s, busy: true, error: null }));
      try {
        const result = await run(...args);
        if (alive.current) setState({ busy: false, result, error: null });
      } catch (error) {
        if (alive.current) setState({ busy: false, result: null, error });
      } finally {
        inFlight.current = false;
      }
    },
    [run],
  );
  const clear = useCallback(() => setState({ busy: false, result: null, error: null }), []);
  return { ...state, start, clear };
}

export function Spinner({ text, testid }) {
  return html`<div class="loading" role="status" aria-live="polite" data-testid=${testid}>
    <span class="spinner" aria-hidden="true"></span><span>${text}</span>
  </div>`;
}

export function Refusal({ error, testid }) {
  if (!error) return null;
  const text = refusalText(error);
  const code = error.status && !text.includes(`(${error.status})`) ? ` ${error.status}` : '';
  return html`<div class="note note-bad" role="alert" data-testid=${testid || 'refusal'} data-status=${error.status}>
    ${text}${code ? html`<span class="refusal-code">${code}</span>` : null}
  </div>`;
}

// A read's three states in one place: loading, refused with the server's
// message, or the content.
export function ReadView({ read, loading, testid, children }) {
  if (read.status === 'loading' && !read.data) return html`<${Spinner} text=${loading} testid=${testid && `${testid}-loading`} />`;
  if (read.status === 'error') return html`<${Refusal} error=${read.error} testid=${testid && `${testid}-refusal`} />`;
  const render = Array.isArray(children) ? children.find((c) => typeof c === 'function') : children;
  return render(read.data);
}

export function Chip({ tone = 'neutral', children, testid, title }) {
  return html`<span class=${`chip chip-${tone}`} data-testid=${testid} title=${title}>${children}</span>`;
}

// A horizontal bar of `pct` percent; `pct` null draws an empty track.
export function Bar({ pct, tone = 'accent', testid, label }) {
  const known = isNum(pct);
  const width = known ? Math.max(0, Math.min(100, pct)) : 0;
  return html`<div class="bar" role=${known ? 'progressbar' : undefined} aria-label=${label}
      aria-valuemin=${known ? 0 : undefined} aria-valuemax=${known ? 100 : undefined}
      aria-valuenow=${known ? Math.round(width) : undefined} data-testid=${testid} data-pct=${known ? String(width) : ''}>
    <div class=${`bar-fill bar-${tone}`} style=${{ width: `${width}%` }}></div>
  </div>`;
}

const UNITS = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];
// Bytes in decimal units with one decimal: 1536000000 -> "1.5 GB".
export function bytes(n) {
  if (!isNum(n)) return null;
  let v = n;
  let u = 0;
  while (Math.abs(v) >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  return `${u === 0 ? v.toFixed(0) : v.toFixed(1)} ${UNITS[u]}`;
}

export const count = (n) => (isNum(n) ? n.toLocaleString('en-US') : null);

// A labelled figure of a card; a missing figure shows its reason instead.
export function Fact({ label, value, reason, testid }) {
  const known = value !== null && value !== undefined && value !== '';
  return html`<div class="fact" data-testid=${testid}>
    <div class="fact-label">${label}</div>
    <div class=${known ? 'fact-value' : 'fact-value fact-unknown'}>${known ? value : '—'}</div>
    ${!known && reason ? html`<div class="fact-reason">${reason}</div>` : null}
  </div>`;
}

// An explicit yes before a destructive action: the dialog shows the system's
// own warnings and sends nothing until Confirm is clicked.
export function ConfirmDialog({ title, children, confirmLabel, busy, onConfirm, onCancel, testid }) {
  const cancel = useRef(null);
  // Cancel has the focus, and Escape cancels: a stray Enter deletes nothing.
  useEffect(() => {
    if (cancel.current) cancel.current.focus();
  }, []);
  const onKeyDown = (e) => {
    if (e.key === 'Escape' && !busy) onCancel();
  };
  return html`<div class="dialog-backdrop" onKeyDown=${onKeyDown}>
    <div class="dialog" role="dialog" aria-modal="true" aria-label=${title} data-testid=${testid}>
      <h2 class="dialog-title">${title}</h2>
      <div class="dialog-body">${children}</div>
      <div class="dialog-actions">
        <button type="button" class="btn" ref=${cancel} onClick=${onCancel} disabled=${busy} data-testid=${`${testid}-cancel`}>Cancel</button>
        <button type="button" class="btn btn-danger" onClick=${onConfirm} disabled=${busy} data-testid=${`${testid}-confirm`}>
          ${busy ? 'Working…' : confirmLabel}
        </button>
      </div>
    </div>
  </div>`;
}

// A result line's leading bracket tag ("[OK] …") as a chip, the rest as text.
const TAG_TONE = {
  OK: 'ok',
  INFO: 'neutral',
  KEPT: 'neutral',
  SKIPPED: 'muted',
  PARTIAL: 'warn',
  UNVERIFIED: 'warn',
  UNAVAILABLE: 'muted',
  'NEEDS ADMIN': 'warn',
  FAILED: 'bad',
  REFUSED: 'bad',
  BLOCKED: 'bad',
};
export function TaggedLines({ lines, testid }) {
  return html`<ul class="lines" data-testid=${testid}>
    ${(lines || []).map((line) => {
      const m = /^\[([A-Z ]+)\]\s*(.*)$/s.exec(String(line));
      return html`<li class="line">
        ${m ? html`<${Chip} tone=${TAG_TONE[m[1]] || 'neutral'}>${m[1]}<//>` : null}<span>${m ? m[2] : String(line)}</span>
      </li>`;
    })}
  </ul>`;
}
