// The dashboard's router. The desktop shell changes page through the global
// TavrinRouter.navigate(page), which answers false while the dashboard is not
// ready to change page (the shell then asks the user to choose it there).
import { createStore } from './store.js';

// The pages of the full window the shell may ask for.
export const FULL_PAGES = ['dashboard', 'games', 'learning', 'sentinel', 'settings', 'changes', 'restore', 'checkup'];

export const route = createStore({ page: 'dashboard', ready: false });

// Pages of the dashboard's own navigation, reached by their hash routes; the
// shell's navigate() still knows only FULL_PAGES.
const webPages = new Set();
const known = (p) => FULL_PAGES.includes(p) || webPages.has(p);

function pageFromHash() {
  const p = window.location.hash.replace(/^#\/?/, '');
  return known(p) ? p : 'dashboard';
}

// A navigation entry was chosen: any page the router knows.
export function openPage(page) {
  if (!known(page)) return false;
  if (FULL_PAGES.includes(page)) return navigate(page);
  if (window.location.hash !== `#/${page}`) window.location.hash = `#/${page}`;
  else route.set((r) => ({ ...r, page }));
  return true;
}

// Opens a page and brings one of its controls into view once it is drawn
// (a note on one page pointing at a switch on another). Gives up quietly
// after a few seconds: the page is open either way.
export function openPageAt(page, testid) {
  if (!openPage(page)) return false;
  const started = Date.now();
  const look = () => {
    const el = document.querySelector(`[data-testid="${testid}"]`);
    const control = el && (el.matches('input, button') ? el : el.querySelector('input:not(:disabled), button:not(:disabled)'));
    // The control may come a moment after its card, once its state is read.
    if (el && (control || Date.now() - started >= 5000)) {
      el.scrollIntoView({ block: 'center' });
      if (control) control.focus({ preventScroll: true });
      el.classList.add('pointed-at');
      setTimeout(() => el.classList.remove('pointed-at'), 2500);
    } else if (Date.now() - started < 5000) {
      setTimeout(look, 50);
    }
  };
  setTimeout(look, 0);
  return true;
}

export function navigate(page) {
  if (!route.get().ready || !FULL_PAGES.includes(page)) return false;
  if (window.location.hash !== `#/${page}`) {
    window.history.replaceState(null, '', `${window.location.pathname}${window.location.search}#/${page}`);
  }
  route.set((r) => ({ ...r, page }));
  return true;
}

export function startRouter(pages = []) {
  for (const p of pages) if (!FULL_PAGES.includes(p)) webPages.add(p);
  window.addEventListener('hashchange', () => route.set((r) => ({ ...r, page: pageFromHash() })));
  route.set({ page: pageFromHash(), ready: true });
}

window.TavrinRouter = Object.freeze({
  navigate,
  get page() {
    return route.get().page;
  },
  get ready() {
    return route.get().ready;
  },
});
