// Storage: the drives with their measured usage and health, a folder-size
// scan followed while it runs (its progress is polled only then), its largest
// folders and files with Reveal, the temp and cache clean behind an explicit
// confirmation, and the disk benchmark.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { ConfirmDialog, Refusal, TaggedLines } from '../components.js';
import {
  Bar,
  bytes,
  Chip,
  count,
  Fact,
  isNum,
  ReadView,
  Spinner,
  useAction,
  useRead,
} from './parts.js';

const POLL_MS = 600;
const HEALTH_TONE = { Healthy: 'ok', Warning: 'warn', Unhealthy: 'bad' };

function DriveCard({ d }) {
  const u = d.usage;
  const pct = u && isNum(u.percent) ? u.percent : null;
  return html`<div class="card drive" data-testid="storage-drive" data-letter=${d.letter}>
    <div class="drive-head">
      <span class="drive-letter">${d.letter}</span>
      <span class="muted-inline">${d.fstype}</span>
      <${Chip} tone=${HEALTH_TONE[d.health] || 'muted'} testid="drive-health" title="Health of the physical disk">${d.health}<//>
    </div>
    <${Bar} pct=${pct} tone=${pct !== null && pct >= 90 ? 'bad' : pct !== null && pct >= 75 ? 'warn' : 'accent'}
      label=${`${d.letter} in use`} testid="drive-usage" />
    ${u
      ? html`<div class="drive-figures">
          <span><strong>${bytes(u.used)}</strong> used of ${bytes(u.total)}</span>
          <span>${bytes(u.free)} free · ${pct} %</span>
        </div>`
      : html`<div class="value-missing">Usage could not be read.</div>`}
  </div>`;
}

function Overview({ o }) {
  if (o.ok === false) return html`<div class="note note-bad" data-testid="overview-reason">${o.reason}</div>`;
  const drives = o.drives || [];
  return html`<div class="cards cards-drives" data-testid="storage-overview">
    ${drives.length ? drives.map((d) => html`<${DriveCard} d=${d} />`) : html`<p class="muted">No fixed drive was found.</p>`}
  </div>`;
}

const running = (p) => p && p.status === 'running';

// The scan's live counters, polled while it runs and read once when the page
// is shown (a scan started elsewhere, or one that finished while away).
function useScan() {
  const [progress, setProgress] = useState(null);
  const [results, setResults] = useState(null);
  const [error, setError] = useState(null);
  const timer = useRef(null);
  const alive = useRef(true);
  const fetchResults = useCallback(() => {
    getJson('/api/storage/scan/results').then(
      (r) => alive.current && setResults(r),
      (e) => alive.current && setError(e),
    );
  }, []);
  const poll = useCallback(() => {
    clearTimeout(timer.current);
    getJson('/api/storage/scan/progress').then(
      (p) => {
        if (!alive.current) return;
        setProgress(p);
        if (running(p)) timer.current = setTimeout(poll, POLL_MS);
        else if (p && p.status && p.status !== 'none') fetchResults();
      },
      (e) => alive.current && setError(e),
    );
  }, [fetchResults]);
  useEffect(() => {
    alive.current = true;
    poll();
    return () => {
      alive.current = false;
      clearTimeout(timer.current);
    };
  }, [poll]);
  const started = useCallback(() => {
    setResults(null);
    setError(null);
    poll();
  }, [poll]);
  return { progress, results, error, started, poll };
}

function ScanProgress({ p, onCancel, cancelling }) {
  const hint = isNum(p.total_hint_bytes) && p.total_hint_bytes > 0 ? p.total_hint_bytes : null;
  const pct = hint && isNum(p.bytes_seen) ? Math.min(100, (100 * p.bytes_seen) / hint) : null;
  const isRunning = running(p);
  return html`<div class="scan-progress" data-testid="scan-progress" data-status=${p.status}>
    <div class="scan-progress-head">
      <strong>${p.root}</strong>
      <${Chip} tone=${isRunning ? 'accent' : p.status === 'done' ? 'ok' : p.status === 'failed' ? 'bad' : 'muted'} testid="scan-status">${p.status}<//>
      ${isRunning
        ? html`<button type="button" class="btn" data-testid="scan-cancel" disabled=${cancelling || p.cancel_requested}
            onClick=${onCancel}>${p.cancel_requested || cancelling ? 'Cancelling…' : 'Cancel'}</button>`
        : null}
    </div>
    ${pct !== null
      ? html`<${Bar} pct=${pct} label="Scanned of the drive's used space" testid="scan-bar" />`
      : isRunning
        ? html`<div class="bar bar-indeterminate" data-testid="scan-bar" data-pct=""><div class="bar-fill bar-accent"></div></div>`
        : null}
    <div class="counters" data-testid="scan-counters">
      <${Fact} label="Scanned" value=${bytes(p.bytes_seen)} testid="scan-bytes" />
      ${hint ? html`<${Fact} label="Used on the drive" value=${bytes(hint)} />` : null}
      <${Fact} label="Folders" value=${count(p.dirs_visited)} />
      <${Fact} label="Files" value=${count(p.files_seen)} />
      <${Fact} label="Unreadable folders" value=${count(p.unreadable_dirs)} />
      <${Fact} label="Links skipped" value=${count(p.reparse_skipped)} />
      <${Fact} label="Errors" value=${count(p.errors)} />
      <${Fact} label="Time" value=${isNum(p.elapsed_s) ? `${p.elapsed_s.toFixed(1)} s` : null} />
    </div>
    ${isRunning && p.current_path ? html`<div class="current-path" data-testid="scan-current">${p.current_path}</div>` : null}
  </div>`;
}

function SizeList({ title, rows, reveal, testid }) {
  const top = rows.length && isNum(rows[0].bytes) && rows[0].bytes > 0 ? rows[0].bytes : null;
  return html`<div class="card">
    <div class="card-title">${title}</div>
    ${rows.length
      ? html`<ul class="size-list" data-testid=${testid}>
          ${rows.map(
            (r) => html`<li class="size-row" data-testid="size-row">
              <div class="size-path" title=${r.path}>${r.path}</div>
              <div class="size-figure">${bytes(r.bytes)}</div>
              <button type="button" class="btn btn-small" disabled=${reveal.busy} data-testid="reveal"
                onClick=${() => reveal.start(r.path)}>Reveal</button>
              <div class="size-bar"><${Bar} pct=${top ? (100 * r.bytes) / top : null} /></div>
            </li>`,
          )}
        </ul>`
      : html`<p class="muted">Nothing found.</p>`}
  </div>`;
}

function Categories({ categories }) {
  const list = Object.entries(categories || {}).map(([key, c]) => ({ key, ...c }));
  const top = Math.max(0, ...list.map((c) => (isNum(c.bytes) ? c.bytes : 0)));
  return html`<div class="card" data-testid="scan-categories">
    <div class="card-title">By kind of file</div>
    <div class="hbars">
      ${list.map(
        (c) => html`<div class="hbar" data-testid="category" data-key=${c.key}>
          <div class="hbar-label">${c.label}</div>
          <div class="hbar-track"><div class="hbar-fill" style=${{ width: `${top ? (100 * c.bytes) / top : 0}%` }}></div></div>
          <div class="hbar-value">${bytes(c.bytes)} <span class="muted-inline">${count(c.files)} files</span></div>
        </div>`,
      )}
    </div>
  </div>`;
}

function Results({ r, reveal }) {
  if (r.status === 'none' || r.status === 'running') return html`<p class="muted" data-testid="scan-results-note">${r.message}</p>`;
  return html`<div data-testid="scan-results" data-status=${r.status}>
    ${r.ok === false && r.error ? html`<div class="note note-bad">${r.error}</div>` : null}
    ${r.partial
      ? html`<div class="note note-warn" data-testid="scan-partial">
          <ul class="plain">${(r.partial_reasons || []).map((x) => html`<li>${x}</li>`)}</ul>
        </div>`
      : null}
    ${reveal.result ? html`<div class="note note-ok" data-testid="reveal-note">${reveal.result.message}</div>` : null}
    <${Refusal} error=${reveal.error} testid="reveal-refusal" />
    <div class="cards cards-two">
      <${SizeList} title="Largest folders" rows=${r.top_folders || []} reveal=${reveal} testid="top-folders" />
      <${SizeList} title="Largest files" rows=${r.top_files || []} reveal=${reveal} testid="top-files" />
      <div class="card-span"><${Categories} categories=${r.categories} /></div>
    </div>
  </div>`;
}

function ScanPanel({ drives }) {
  const scan = useScan();
  const [path, setPath] = useState('C');
  const start = useAction(useCallback((p) => postJson('/api/storage/scan/start', { path: p }), []));
  const cancel = useAction(useCallback(() => postJson('/api/storage/scan/cancel'), []));
  const reveal = useAction(useCallback((p) => postJson('/api/storage/explorer/start', { path: p }), []));
  const p = scan.progress;
  const isRunning = running(p);
  useEffect(() => {
    if (start.result && start.result.ok) {
      scan.started();
      start.clear();
    }
  }, [start.result]);
  useEffect(() => {
    if (cancel.result) {
      scan.poll();
      cancel.clear();
    }
  }, [cancel.result]);
  const letters = (drives || []).map((d) => d.letter).filter(Boolean);
  return html`<div class="card" data-testid="scan-panel">
    <div class="card-title">What takes the space</div>
    <form class="scan-form" onSubmit=${(e) => {
      e.preventDefault();
      if (!isRunning) start.start(path);
    }}>
      <label class="field">
        <span class="fact-label">Drive or folder</span>
        <input class="input" list="scan-drives" value=${path} onInput=${(e) => setPath(e.currentTarget.value)}
          data-testid="scan-path" />
        <datalist id="scan-drives">${letters.map((l) => html`<option value=${l}></option>`)}</datalist>
      </label>
      <button type="submit" class="btn btn-primary" disabled=${start.busy || isRunning} data-testid="scan-start">
        ${start.busy ? 'Starting…' : isRunning ? 'Scanning…' : 'Scan'}
      </button>
    </form>
    <${Refusal} error=${start.error} testid="scan-refusal" />
    <${Refusal} error=${cancel.error} testid="scan-cancel-refusal" />
    <${Refusal} error=${scan.error} testid="scan-read-refusal" />
    ${p && p.status && p.status !== 'none'
      ? html`<${ScanProgress} p=${p} cancelling=${cancel.busy} onCancel=${() => cancel.start()} />`
      : p
        ? html`<p class="muted">${p.message}</p>`
        : null}
    ${scan.results ? html`<${Results} r=${scan.results} reveal=${reveal} />` : null}
  </div>`;
}

// The temp and cache folders the clean would empty, as the cleaning preview
// lists them: only temp files, none of the other cleanup options.
const TEMP_ONLY = {
  temp_files: true,
  browser_cache: false,
  windows_update_cache: false,
  error_reports: false,
  recycle_bin: false,
  event_logs: false,
  disk_cleanup: false,
};

function TempCache() {
  const preview = useAction(useCallback(() => postJson('/api/cleaning/preview', TEMP_ONLY), []));
  const clean = useAction(useCallback((paths) => postJson('/api/storage/temp-cache/apply', { paths }), []));
  const [open, setOpen] = useState(false);
  const shown = preview.result;
  const warnings = shown ? [...(shown.warnings || []), ...(shown.permanent_warnings || [])] : [];
  return html`<div class="card" data-testid="temp-cache">
    <div class="card-title">Temp & cache clean</div>
    <p class="muted">Empties Windows' temporary and cache folders. You see the folders and the warnings before anything is deleted.</p>
    <button type="button" class="btn" disabled=${preview.busy || clean.busy} data-testid="temp-cache-open"
      onClick=${async () => {
        clean.clear();
        await preview.start();
        setOpen(true);
      }}>${preview.busy ? 'Checking…' : 'Clean temp & cache…'}</button>
    <${Refusal} error=${preview.error} testid="temp-cache-refusal" />
    <${Refusal} error=${clean.error} testid="temp-cache-apply-refusal" />
    ${clean.result
      ? html`<div class="clean-result" data-testid="temp-cache-result">
          <div><strong>${bytes(clean.result.freed_bytes)}</strong> freed</div>
          <${TaggedLines} lines=${clean.result.lines} />
        </div>`
      : null}
    ${open && shown
      ? html`<${ConfirmDialog} title="Delete temporary and cache files?" confirmLabel="Delete files" danger=${true} busy=${clean.busy}
          testid="temp-cache-dialog"
          onCancel=${() => setOpen(false)}
          onConfirm=${async () => {
            await clean.start(shown.paths || []);
            setOpen(false);
          }}>
          <p>${shown.message}</p>
          ${warnings.length ? html`<ul class="warnings">${warnings.map((w) => html`<li>${w}</li>`)}</ul>` : null}
          <div class="fact-label">Folders</div>
          <ul class="plain paths">${(shown.paths || []).map((x) => html`<li><code>${x}</code></li>`)}</ul>
        <//>`
      : null}
  </div>`;
}

const SIZES = [64, 128, 256, 512, 1024];

function BenchBar({ label, value, max, unit, digits = 0 }) {
  return html`<div class="hbar">
    <div class="hbar-label">${label}</div>
    <div class="hbar-track"><div class="hbar-fill" style=${{ width: `${max > 0 ? (100 * value) / max : 0}%` }}></div></div>
    <div class="hbar-value"><strong>${value.toFixed(digits)}</strong> ${unit}</div>
  </div>`;
}

function Benchmark({ drives }) {
  const letters = (drives || []).map((d) => d.letter).filter((l) => /^[A-Z]$/.test(l));
  const [drive, setDrive] = useState('C');
  const [size, setSize] = useState(128);
  const run = useAction(useCallback((d, s) => postJson('/api/storage/benchmark', { drive: d, size_mb: s }), []));
  const r = run.result;
  return html`<div class="card" data-testid="benchmark">
    <div class="card-title">Disk benchmark</div>
    <div class="scan-form">
      <label class="field"><span class="fact-label">Drive</span>
        <select class="input" value=${drive} onChange=${(e) => setDrive(e.currentTarget.value)} data-testid="bench-drive">
          ${(letters.length ? letters : ['C']).map((l) => html`<option value=${l}>${l}:</option>`)}
        </select></label>
      <label class="field"><span class="fact-label">Test file</span>
        <select class="input" value=${size} onChange=${(e) => setSize(Number(e.currentTarget.value))} data-testid="bench-size">
          ${SIZES.map((s) => html`<option value=${s}>${s} MB</option>`)}
        </select></label>
      <button type="button" class="btn btn-primary" disabled=${run.busy} data-testid="bench-run"
        onClick=${() => run.start(drive, size)}>${run.busy ? 'Measuring…' : 'Run benchmark'}</button>
    </div>
    ${run.busy ? html`<${Spinner} text=${`Writing and reading a ${size} MB test file on ${drive}:…`} testid="bench-busy" />` : null}
    <${Refusal} error=${run.error} testid="bench-refusal" />
    ${r
      ? r.ok
        ? html`<div class="bench-result" data-testid="bench-result">
            <div class="hbars">
              <${BenchBar} label="Sequential read" value=${r.seq_read_mb_s} max=${Math.max(r.seq_read_mb_s, r.seq_write_mb_s)} unit="MB/s" />
              <${BenchBar} label="Sequential write" value=${r.seq_write_mb_s} max=${Math.max(r.seq_read_mb_s, r.seq_write_mb_s)} unit="MB/s" />
              <${BenchBar} label="Random 4 KiB read" value=${r.rand_read_iops} max=${Math.max(r.rand_read_iops, r.rand_write_iops)} unit="IOPS" />
              <${BenchBar} label="Random 4 KiB write" value=${r.rand_write_iops} max=${Math.max(r.rand_read_iops, r.rand_write_iops)} unit="IOPS" />
            </div>
            <p class="muted">${r.drive}: · ${r.test_size_mb} MB test file. ${r.measurement_note}</p>
          </div>`
        : html`<div class="note note-bad" data-testid="bench-failed">${r.error}</div>`
      : null}
  </div>`;
}

export function StoragePage() {
  const overview = useRead('/api/storage/overview');
  const drives = overview.data && Array.isArray(overview.data.drives) ? overview.data.drives : [];
  return html`<section class="page" data-testid="page-storage">
    <header class="page-head">
      <div>
        <h1>Storage</h1>
        <p class="muted">How full each drive is, what fills it, and how fast it is.</p>
      </div>
    </header>
    <${ReadView} read=${overview} loading="Reading the drives…" testid="overview">
      ${(o) => html`<${Overview} o=${o} />`}
    <//>
    <div class="gap"></div>
    <${ScanPanel} drives=${drives} />
    <div class="gap"></div>
    <div class="cards cards-two">
      <${TempCache} />
      <${Benchmark} drives=${drives} />
    </div>
  </section>`;
}
