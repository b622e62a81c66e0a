// Settings: the dashboard's appearance and the first-run walkthrough, kept by
// Tavrin itself (not by the browser) through /api/ui/preferences. A choice
// applies to this window at once; if Tavrin cannot save it, the page says so.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../html.js';
import { getJson, postJson } from '../api.js';
import { boot } from '../boot.js';

export const PREFERENCES_PATH = '/api/ui/preferences';
const LAST_STEP = 7;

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
    </div>
  </section>`;
}
