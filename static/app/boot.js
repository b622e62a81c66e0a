// The values the server rendered into the page: the session's CSRF token,
// which window this is, whether routing is offered and the stored UI preferences.
function readBoot() {
  const el = document.getElementById('tavrin-boot');
  try {
    const v = JSON.parse(el ? el.textContent : '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

const raw = readBoot();

export const boot = Object.freeze({
  csrfToken: typeof raw.csrf_token === 'string' ? raw.csrf_token : '',
  mini: raw.window === 'mini',
  routingVisible: raw.routing_visible === true,
  uiPreferences: raw.ui_preferences && typeof raw.ui_preferences === 'object' ? raw.ui_preferences : {},
});

// The launch capability is good for one use: keep it out of the address bar
// and the history, so a reload asks for "/" with the session instead.
export function forgetLaunchAddress() {
  const url = new URL(window.location.href);
  if (!url.searchParams.has('launch')) return;
  url.searchParams.delete('launch');
  window.history.replaceState(null, '', url.pathname + url.search + url.hash);
}
