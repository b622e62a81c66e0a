// The update banner of the home and settings pages: whether a newer Tavrin is
// published and, where this copy may update itself, Install with the
// update's progress followed only while it runs. Installing ends with Tavrin
// closing so that Setup can replace it; until then Cancel stops it.
import { html } from '../html.js';
import { Refusal } from '../components.js';
import { Bar, bytes, isNum, usePoll, usePost, useRead } from './parts.js';

// Why this copy cannot install an update itself.
const BLOCK_WORDS = {
  source_mode: 'Updates install only in the installed Tavrin: this copy runs from its source.',
  unconfigured: 'This build has no update source set up, so it cannot install updates.',
  needs_admin: 'Installing an update needs administrator rights: start Tavrin as administrator to install it.',
  not_installed: 'This copy is not the installed Tavrin in its protected folder, so it cannot update itself.',
};

const STATE_WORDS = {
  idle: 'Not started',
  checking: 'Checking the release…',
  downloading: 'Downloading…',
  verifying: 'Checking the download…',
  ready: 'Downloaded and checked, ready to install',
  waiting: 'Waiting before it installs',
  installing: 'Installing',
  failed: 'The update did not complete',
  cancelled: 'Cancelled',
};

const WAIT_WORDS = {
  game_running: 'Close your game to finish the update.',
  game_unknown: 'A program that may be a game is running: close it to finish the update.',
  busy: 'Another optimization is running: the update waits until it has finished.',
};

const RUNNING = new Set(['checking', 'downloading', 'verifying', 'ready', 'waiting', 'installing']);

const reasonText = (code) => WAIT_WORDS[code] || BLOCK_WORDS[code] || (code ? `Reason: ${String(code).replace(/_/g, ' ')}.` : '');

function Progress({ progress, act }) {
  const state = progress.state;
  const pct = isNum(progress.total) && progress.total > 0 ? (100 * progress.bytes) / progress.total : null;
  return html`<div class="update-progress" data-testid="update-progress" data-state=${state}>
    <p data-testid="update-state">${STATE_WORDS[state] || state}${progress.version ? ` (Tavrin ${progress.version})` : ''}</p>
    ${state === 'downloading' || state === 'verifying' || state === 'ready'
      ? html`<${Bar} pct=${pct} label="Download" testid="update-bar" />
          <p class="muted" data-testid="update-bytes">${bytes(progress.bytes) ?? '—'} of ${bytes(progress.total) ?? '—'}</p>`
      : null}
    ${state === 'waiting' || state === 'failed' || state === 'cancelled'
      ? progress.reason && progress.reason !== 'cancelled'
        ? html`<p data-testid="update-reason">${reasonText(progress.reason)}</p>`
        : null
      : null}
    ${state === 'installing' ? html`<p class="note note-warn" data-testid="update-closing">Tavrin is closing to install the update.</p>` : null}
    <div class="choice">
      ${state === 'waiting'
        ? html`<button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="update-apply"
            onClick=${() => act.send('/api/update/apply')}>Apply again</button>`
        : null}
      ${RUNNING.has(state) && state !== 'installing'
        ? html`<button type="button" class="btn" disabled=${act.busy} data-testid="update-cancel"
            onClick=${() => act.send('/api/update/cancel')}>Cancel</button>`
        : null}
    </div>
  </div>`;
}

export function UpdateBanner({ testid = 'update-banner' }) {
  const status = useRead('/api/update/status');
  const progress = useRead('/api/update/progress');
  const act = usePost(() => progress.reload());
  const s = status.data;
  const current = progress.data;
  const running = Boolean(current && RUNNING.has(current.state));
  usePoll(progress, running && current.state !== 'installing', 1000);
  // A refusal (409) carries the service's reason code, worded here when known.
  const refused = act.error && act.error.body && typeof act.error.body.reason === 'string' ? act.error.body.reason : null;
  const known = refused && (WAIT_WORDS[refused] || BLOCK_WORDS[refused]);
  if (!s || s.update_available !== true) return status.error ? html`<${Refusal} error=${status.error} testid=${`${testid}-error`} />` : null;
  return html`<div class="banner update-banner" role="status" data-testid=${testid}>
    <div class="banner-text">
      <strong data-testid="update-latest">Tavrin ${s.latest} is available</strong>
      <span class="muted-inline"> (this is ${s.current})</span>
    </div>
    ${s.can_install
      ? html`${!running
            ? html`<div class="choice"><button type="button" class="btn btn-primary" disabled=${act.busy} data-testid="update-install"
                onClick=${() => act.send('/api/update/start')}>Install</button></div>`
            : null}
          ${current && current.state !== 'idle' ? html`<${Progress} progress=${current} act=${act} />` : null}`
      : html`<p data-testid="update-blocked" data-reason=${s.install_block_reason}>${BLOCK_WORDS[s.install_block_reason] || reasonText(s.install_block_reason)}</p>`}
    ${known ? html`<p class="note note-bad" data-testid="update-refused">${known}</p>` : html`<${Refusal} error=${act.error} testid=${`${testid}-refusal`} />`}
  </div>`;
}
