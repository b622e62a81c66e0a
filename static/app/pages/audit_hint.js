// Beside a run's refusal while a game runs: where the switch is that lets
// the run measure real frames instead. The refusal keeps its own words; this
// line names the switch by its label on the Game mode page and opens it.
// Shown only while the program's own state says so (a game is active and the
// audit is off), never by reading the refusal's text.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson } from '../api.js';
import { openPageAt } from '../router.js';
import { isNum } from './parts.js';

export const AUDIT_LABEL = 'In-game frame audit';

export function AuditHint({ error, testid }) {
  const [show, setShow] = useState(false);
  useEffect(() => {
    setShow(false);
    // A refusal because a game runs is a conflict (409); the run's own refusals are 403.
    if (!error || error.status !== 409) return undefined;
    let gone = false;
    Promise.all([getJson('/api/gamemode/status'), getJson('/api/fps-audit/optin')]).then(
      ([status, audit]) => !gone && setShow(isNum(status && status.active_game_pid) && !(audit && audit.enabled === true)),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [error]);
  if (!show) return null;
  return html`<div class="note note-warn" role="status" data-testid=${testid}>
    The switch is "${AUDIT_LABEL}" on the Game mode page. With it on, the run measures the game's real frames.
    <div class="note-actions"><button type="button" class="btn btn-small" data-testid=${`${testid}-open`}
      onClick=${() => openPageAt('gamemode', 'gm-audit')}>Open ${AUDIT_LABEL}</button></div>
  </div>`;
}
