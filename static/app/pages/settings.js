// Settings: the dashboard's appearance and the first-run walkthrough, kept by
// Tavrin itself (not by the browser) through /api/ui/preferences (a choice
// applies to this window at once; if Tavrin cannot save it, the page says
// so); Tavrin's mode; what Tavrin may do on its own, part by part
// (/api/automation/consent: nothing until the user answers); the choice on
// sharing results (/api/consent); and Windows' automatic download of device
// makers' apps, which is turned off only after the user confirmed what that
// does and does not do.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { boot } from '../boot.js';
import { openPage } from '../router.js';
import { RestartSetupCard } from './restart_setup.js';
import { UpdateBanner } from './update_banner.js';
import { ConfirmDialog, Refusal, transitionReason, useAction } from '../components.js';

export const PREFERENCES_PATH = '/api/ui/preferences';
const LAST_STEP = 7;

// A server record a card shows: read when the card opens and again by
// `load`; a failed read is the card's error.
function useRecord(path) {
  const [value, setValue] = useState(null);
  const [error, setError] = useState(null);
  const load = () => getJson(path).then(setValue).catch(setError);
  useEffect(() => {
    load();
  }, []);
  return { value, setValue, error, setError, load };
}

// ---- Mode ------------------------------------------------------------------------

const MODE_TEXT = {
  active: ['Active'],
  sentinel: ['Sentinel'],
  competitive: ['Competitive'],
};

function ModeCard() {
  const { value: mode, error, setError, load } = useRecord('/api/mode');
  const [answer, setAnswer] = useState(null);
  const [busy, run] = useAction();
  const choose = (m) =>
    run(async () => {
      setError(null);
      setAnswer(null);
      try {
        setAnswer(await postJson('/api/mode', { mode: m }));
      } catch (e) {
        setError(e);
      }
      await load();
    });
  const modes = mode && Array.isArray(mode.modes) ? mode.modes : [];
  const errors = mode && Array.isArray(mode.transition_errors) ? mode.transition_errors.map(transitionReason) : [];
  return html`<div class="card" data-testid="mode-card">
    <div class="card-title">Mode</div>
    ${mode
      ? html`<p>Now: <strong data-testid="mode-current">${(MODE_TEXT[mode.mode] || [mode.mode])[0]}</strong>
          ${mode.auto_mutations_allowed === false ? html` <span class="muted-inline">automatic changes are paused</span>` : null}</p>`
      : html`<p class="muted">Reading the mode…</p>`}
    <div class="choice" role="radiogroup" aria-label="Mode">
      ${modes.map(
        (m) => html`<button type="button" role="radio" aria-checked=${mode.mode === m}
            class=${mode.mode === m ? 'choice-item active' : 'choice-item'} disabled=${busy} data-testid=${`mode-${m}`}
            onClick=${() => choose(m)}>${(MODE_TEXT[m] || [m])[0]}</button>`,
      )}
    </div>
    ${answer && Array.isArray(answer.effects) && answer.effects.length
      ? html`<ul class="plain-list" data-testid="mode-effects">${answer.effects.map((e) => html`<li>${e}</li>`)}</ul>`
      : null}
    <${Refusal} error=${error} testid="mode-error" />
    ${!error && errors.length
      ? html`<div class="note note-warn" data-testid="mode-transition-errors"><ul class="plain-list">${errors.map((e) => html`<li>${e}</li>`)}</ul></div>`
      : null}
    ${mode && mode.store_problem ? html`<p class="text-bad">${typeof mode.store_problem === 'string' ? mode.store_problem : JSON.stringify(mode.store_problem)}</p>` : null}
  </div>`;
}

// ---- Automatic changes --------------------------------------------------------------

const AUTOMATION_PARTS = [
  ['game_presets', 'Game settings presets',
    "After a supported game closes, change graphics options in that game's own settings file. A backup is saved first; the restore is on the game's row of the game library."],
  ['launch_changes', 'Changes while a game runs',
    "While a game runs: its priority, the timer and multimedia scheduling profile, launch-time Windows settings, lowering busy background apps and pausing updater apps; re-applying a saved learned profile when Tavrin starts."],
  ['start_with_windows', 'Start with Windows', "Tavrin's own Windows logon task, which starts it with administrator rights."],
  ['startup_defaults', 'One-time Windows setup',
    'Four Windows changes, once: Memory Integrity (a Windows security protection) turned off where nothing on this PC depends on it, Windows Game Mode, optimizations for windowed games and reduced desktop transparency. Tavrin asks for a restart, and keeps the original settings so they can be put back.'],
];

function AutomationCard() {
  const { value: st, setValue: setSt, error, setError, load } = useRecord('/api/automation/consent');
  const [answer, setAnswer] = useState(null);
  const [turnedOff, setTurnedOff] = useState(false);
  const [busy, run] = useAction();
  const available = (part) => !!(st && st.available && st.available[part] && st.available[part].available);
  const offered = () => AUTOMATION_PARTS.map(([p]) => p).filter(available);
  const send = (parts) =>
    run(async () => {
      setError(null);
      setAnswer(null);
      try {
        const r = await postJson('/api/automation/consent', { parts, offered: offered() });
        setAnswer(r);
        setSt(r);
        setTurnedOff(Object.values(parts).includes(false) && Object.keys(parts).length === 1);
      } catch (e) {
        setError(e);
        await load();
      }
    });
  const keepAllOff = () => send(Object.fromEntries(offered().map((p) => [p, false])));
  return html`<div class="card" data-testid="automation-card">
    <div class="card-title">Automatic changes</div>
    <p class="muted">Tavrin changes nothing on its own until you say yes, part by part.</p>
    ${st && st.prompt
      ? html`<div class="note note-warn" data-testid="automation-prompt">Choose what Tavrin may do on its own. Until you answer, every part stays off.
          <div class="choice"><button type="button" class="choice-item" disabled=${busy} data-testid="automation-all-off" onClick=${keepAllOff}>Keep everything off</button></div></div>`
      : null}
    ${st && st.problem
      ? html`<p class="text-bad" data-testid="automation-problem">Tavrin could not read your earlier answer, so every part stays off until you answer again.</p>`
      : null}
    ${st
      ? html`<ul class="plain-list">
          ${AUTOMATION_PARTS.map(([part, label, does]) => {
            const on = !!(st.parts && st.parts[part]);
            const a = st.available && st.available[part];
            return html`<li data-testid=${`automation-${part}`} data-on=${on}>
              <label><input type="checkbox" role="switch" checked=${on} disabled=${busy || (!on && !available(part))}
                data-testid=${`automation-${part}-switch`} onChange=${(ev) => send({ [part]: ev.currentTarget.checked })} />
                <strong> ${label}</strong></label>
              <p class="muted">${does}</p>
              ${a && !a.available && a.reason ? html`<p class="muted" data-testid=${`automation-${part}-reason`}>${a.reason}</p>` : null}
            </li>`;
          })}
        </ul>`
      : error
        ? null
        : html`<p class="muted">Reading your answer…</p>`}
    ${turnedOff
      ? html`<p class="muted" data-testid="automation-off-note">This stops future automatic changes only. To undo earlier ones, use the matching restore.</p>`
      : null}
    ${answer && answer.startup && answer.startup.message
      ? html`<p class=${answer.startup.ok ? 'muted' : 'text-bad'} data-testid="automation-startup">${answer.startup.message}</p>`
      : null}
    <${Refusal} error=${error} testid="automation-error" />
  </div>`;
}

// ---- Sharing results ---------------------------------------------------------------

const SHARING_STATE = {
  granted: 'You agreed to share results.',
  declined: 'You chose not to share results. Nothing is sent.',
  unset: 'You have not answered. Nothing is sent until you agree.',
};

function SharingCard() {
  const { value: st, error, setError, load } = useRecord('/api/consent');
  const [busy, run] = useAction();
  const choose = (granted) =>
    run(async () => {
      setError(null);
      try {
        await postJson('/api/consent', { granted });
      } catch (e) {
        setError(e);
      }
      await load();
    });
  return html`<div class="card" data-testid="sharing-card">
    <div class="card-title">Sharing results</div>
    ${st
      ? html`<p data-testid="sharing-state" data-state=${st.state}>${SHARING_STATE[st.state] || st.state}</p>
          ${st.available ? null : html`<p class="muted" data-testid="sharing-unavailable">${st.message}</p>`}
          <div class="choice">
            ${st.available && st.state !== 'granted'
              ? html`<button type="button" class="choice-item" disabled=${busy} data-testid="sharing-grant" onClick=${() => choose(true)}>Share results</button>`
              : null}
            ${st.state !== 'declined'
              ? html`<button type="button" class="choice-item" disabled=${busy} data-testid="sharing-decline" onClick=${() => choose(false)}>Do not share</button>`
              : null}
          </div>`
      : error
        ? null
        : html`<p class="muted">Reading your choice…</p>`}
    <${Refusal} error=${error} testid="sharing-error" />
  </div>`;
}

// ---- Device makers' apps -----------------------------------------------------------

function DeviceAppsCard() {
  const { value: st, error, setError, load } = useRecord('/api/device-apps');
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState(null);
  const [busy, run] = useAction();
  const send = (path, body) =>
    run(async () => {
      setError(null);
      setAnswer(null);
      try {
        setAnswer(await postJson(path, body));
      } catch (e) {
        setError(e);
      }
      await load();
    });
  return html`<div class="card" data-testid="device-apps">
    <div class="card-title">Device makers' apps</div>
    ${st
      ? html`<p><strong>${st.label}</strong></p>
          <p data-testid="device-apps-state" data-state=${st.state}>${st.message}</p>
          ${st.needs_admin ? html`<p class="muted">Changing it needs administrator rights.</p>` : null}
          <div class="choice">
            ${st.can_turn_off
              ? html`<button type="button" class="btn btn-primary" disabled=${busy} data-testid="device-apps-off" onClick=${() => setAsking(true)}>Turn off…</button>`
              : null}
            ${st.can_turn_back_on
              ? html`<button type="button" class="btn" disabled=${busy} data-testid="device-apps-on"
                  onClick=${() => send('/api/device-apps/restore')}>Turn back on</button>`
              : null}
          </div>`
      : error
        ? null
        : html`<p class="muted">Reading the setting…</p>`}
    ${answer && answer.message ? html`<p class=${answer.ok === false ? 'text-bad' : 'muted'} data-testid="device-apps-answer">${answer.message}</p>` : null}
    <${Refusal} error=${error} testid="device-apps-error" />
    ${asking && st
      ? html`<${ConfirmDialog} title=${st.label} confirmLabel="Turn off" onCancel=${() => setAsking(false)}
          onConfirm=${() => {
            setAsking(false);
            send('/api/device-apps/turn-off', { confirm: true });
          }}>
          <p class="dialog-label">What it does</p><p data-testid="device-apps-does">${st.does}</p>
          <p class="dialog-label">What it does not do</p><p data-testid="device-apps-does-not">${st.does_not}</p>
        </${ConfirmDialog}>`
      : null}
  </div>`;
}

function validTheme(t) {
  return t === 'day' ? 'day' : 'night';
}

export function applyTheme(theme) {
  document.documentElement.dataset.theme = validTheme(theme);
}

function normalise(p) {
  const prefs = p && typeof p === 'object' ? p : {};
  const j = prefs.journey && typeof prefs.journey === 'object' ? prefs.journey : {};
  return {
    theme: validTheme(prefs.theme),
    journey: { step: Number.isInteger(j.step) ? j.step : 0, done: j.done === true },
  };
}

export function SettingsPage() {
  const [prefs, setPrefs] = useState(() => normalise(boot.uiPreferences));
  const [note, setNote] = useState(null); // { kind: 'ok' | 'warn' | 'bad', text }
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let gone = false;
    getJson(PREFERENCES_PATH)
      .then((r) => !gone && r && r.ok && setPrefs(normalise(r.preferences)))
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);

  async function save(patch) {
    const before = prefs;
    const wanted = normalise({ ...prefs, ...patch });
    setPrefs(wanted);
    if (patch.theme) applyTheme(wanted.theme);
    setBusy(true);
    setNote(null);
    try {
      const r = await postJson(PREFERENCES_PATH, patch);
      const saved = normalise(r.preferences);
      setPrefs(saved);
      applyTheme(saved.theme);
      setNote({ kind: 'ok', text: 'Saved.' });
    } catch (e) {
      const body = e && e.body;
      if (body && body.reason === 'preferences_not_saved') {
        // Kept for this window only; the banner carries Tavrin's message.
        setNote({ kind: 'warn', text: 'Kept for this window only: Tavrin could not save it for next time.' });
      } else {
        setPrefs(before);
        applyTheme(before.theme);
        setNote({ kind: 'bad', text: 'Not changed. The page shows what Tavrin has saved; the message above says why.' });
      }
    } finally {
      setBusy(false);
    }
  }

  const j = prefs.journey;
  const journeyText = j.done
    ? 'You have finished the walkthrough.'
    : j.step === 0
      ? 'You have not started the walkthrough yet.'
      : `You are at step ${j.step} of ${LAST_STEP}.`;
  return html`<section class="page" data-testid="page-settings">
    <header class="page-head"><h1>Settings</h1></header>
    <${UpdateBanner} testid="settings-update-banner" />
    ${note
      ? html`<div class=${`note note-${note.kind}`} role=${note.kind === 'ok' ? 'status' : 'alert'} data-testid="settings-note">${note.text}</div>`
      : null}
    <div class="cards cards-settings">
      <div class="card">
        <div class="card-title">Appearance</div>
        <p class="muted">Night is the calm dark theme; Day is light.</p>
        <div class="choice" role="radiogroup" aria-label="Theme">
          ${['night', 'day'].map(
            (t) => html`<button type="button" role="radio" aria-checked=${prefs.theme === t}
                class=${prefs.theme === t ? 'choice-item active' : 'choice-item'} disabled=${busy}
                data-testid=${`theme-${t}`} onClick=${() => prefs.theme !== t && save({ theme: t })}>
              ${t === 'night' ? 'Night' : 'Day'}</button>`,
          )}
        </div>
      </div>
      <div class="card">
        <div class="card-title">Walkthrough</div>
        <p data-testid="journey-text">${journeyText}</p>
        <div class="choice">
          <button type="button" class="choice-item" disabled=${busy || j.done} data-testid="journey-done"
            onClick=${() => save({ journey: { step: LAST_STEP, done: true } })}>Mark as finished</button>
          <button type="button" class="choice-item" disabled=${busy || (j.step === 0 && !j.done)} data-testid="journey-restart"
            onClick=${() => save({ journey: { step: 0, done: false } })}>Start again</button>
        </div>
      </div>
      <${ModeCard} />
      <${AutomationCard} />
      <${RestartSetupCard} />
      <${SharingCard} />
      <${DeviceAppsCard} />
      <div class="card">
        <div class="card-title">Saved changes</div>
        <p data-testid="settings-saved-changes">Tavrin keeps a record of every change it makes, so you can put them all
          back. <a href="#/restore" data-testid="settings-restore-link" onClick=${(e) => { e.preventDefault(); openPage('restore'); }}>Open Restore</a></p>
      </div>
    </div>
  </section>`;
}
