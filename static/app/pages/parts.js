// Small pieces the tweak scan, hardware and storage pages share: a route read
// when the page is shown, an action that keeps its last answer, usage bars
// and byte counts.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { Refusal, useAction as useOneAtATime } from '../components.js';

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);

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

// An on/off switch. `on` null means the state is not known yet: the switch
// shows neither side and cannot be pressed. While `busy` it cannot be pressed
// either, so a second click never sends a second request.
export function Switch({ on, busy = false, label, onToggle, testid, disabled = false }) {
  const known = on === true || on === false;
  return html`<button type="button" role="switch" aria-checked=${known ? String(on) : 'mixed'} aria-label=${label}
      class=${on === true ? 'switch switch-on' : 'switch'} data-testid=${testid} data-on=${known ? String(on) : ''}
      data-busy=${String(busy)} disabled=${busy || disabled || !known} onClick=${() => onToggle(!on)}>
    <span class="switch-knob" aria-hidden="true"></span><span class="switch-text">${busy ? 'Saving…' : label}</span>
  </button>`;
}

// Asks `read` again every `ms` while `on` holds: a long job's status route is
// followed only while the job runs, never by idle polling.
export function usePoll(read, on, ms = 1000) {
  const latest = useRef(read);
  latest.current = read;
  useEffect(() => {
    if (!on) return undefined;
    const t = setInterval(() => latest.current.reload(), ms);
    return () => clearInterval(t);
  }, [on, ms]);
}

// One POST at a time; `answer` is the answer as it came, `error` a refusal.
export function usePost(after = () => {}) {
  const [busy, run] = useOneAtATime();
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
