// The dashboard's router. The desktop shell changes page through the global
// TavrinRouter.navigate(page), which answers false while the dashboard is not
// ready to change page (the shell then asks the user to choose it there).
import { createStore } from './store.js';

// The pages of the full window the shell may ask for.
export const FULL_PAGES = ['dashboard', 'games', 'learning', 'sentinel', 'settings', 'changes', 'restore', 'checkup'];

export const route = createStore({ page: 'dashboard', ready: false });

function pageFromHash() {
  const p = window.location.hash.replace(/^#\/?/, '');
  return FULL_PAGES.includes(p) ? p : 'dashboard';
}

export function navigate(page) {
  if (!route.get().ready || !FULL_PAGES.includes(page)) return false;
  if (window.location.hash !== `#/${page}`) {
    window.history.replaceState(null, '', `${window.location.pathname}${window.location.search}#/${page}`);
  }
  route.set((r) => ({ ...r, page }));
  return true;
}

export function startRouter() {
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
