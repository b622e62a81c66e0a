// The dashboard: the app shell of the full window (navigation, connection
// indicator, error banner, pages) and the compact view of the mini window.
import { render } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { lastError } from './api.js';
import { html } from './html.js';
import { boot, forgetLaunchAddress } from './boot.js';
import { connectLive, live } from './live.js';
import { openPage, route, startRouter } from './router.js';
import { useStore } from './store.js';
import { ConnectionIndicator, ErrorBanner, RestartedBanner } from './components.js';
import { BenchmarkPage } from './pages/benchmark.js';
import { CheckupPage } from './pages/checkup.js';
import { CleaningPage } from './pages/cleaning.js';
import { FpsPage } from './pages/fps.js';
import { GameModePage } from './pages/gamemode.js';
import { GamesPage } from './pages/games.js';
import { GraphicsPage } from './pages/graphics.js';
import { HardwarePage } from './pages/hardware.js';
import { HomePage, LiveStats } from './pages/home.js';
import { LaterPage } from './pages/later.js';
import { LearningPage } from './pages/learning.js';
import { MemoryPage } from './pages/memory.js';
import { NetworkPage } from './pages/network.js';
import { ModulesPage } from './pages/modules.js';
import { OptimizePage } from './pages/optimize.js';
import { ProcessesPage } from './pages/processes.js';
import { RestartBanner } from './pages/restart_setup.js';
import { RestorePage } from './pages/restore.js';
import { ScanPage } from './pages/scan.js';
import { SentinelPage } from './pages/sentinel.js';
import { SessionsPage } from './pages/sessions.js';
import { SituationalPage } from './pages/situational.js';
import { applyTheme, SettingsPage } from './pages/settings.js';
import { StoragePage } from './pages/storage.js';

// Pages of this build shown in the navigation; the router knows every page.
const NAV = [
  { page: 'dashboard', label: 'Dashboard' },
  { page: 'games', label: 'Games' },
  { page: 'modules', label: 'Modules' },
  { page: 'network', label: 'Network' },
  { page: 'cleaning', label: 'Cleaning' },
  { page: 'scan', label: 'Tweak scan' },
  { page: 'hardware', label: 'Hardware' },
  { page: 'graphics', label: 'Graphics' },
  { page: 'storage', label: 'Storage' },
  { page: 'benchmark', label: 'Benchmark' },
  { page: 'fps', label: 'Frame capture' },
  { page: 'sessions', label: 'Sessions' },
  { page: 'optimize', label: 'Optimize' },
  { page: 'gamemode', label: 'Game mode' },
  { page: 'learning', label: 'Learning' },
  // Situational learning: a page of this navigation only (not the shell's).
  { page: 'situational', label: 'Situational learning' },
  { page: 'processes', label: 'Processes' },
  { page: 'memory', label: 'Memory preparation' },
  { page: 'checkup', label: 'Checkup' },
  { page: 'sentinel', label: 'Sentinel' },
  { page: 'restore', label: 'Restore' },
  { page: 'settings', label: 'Settings' },
];
const PAGES = {
  dashboard: HomePage,
  games: GamesPage,
  modules: ModulesPage,
  network: NetworkPage,
  cleaning: CleaningPage,
  scan: ScanPage,
  hardware: HardwarePage,
  graphics: GraphicsPage,
  storage: StoragePage,
  benchmark: BenchmarkPage,
  fps: FpsPage,
  sessions: SessionsPage,
  optimize: OptimizePage,
  gamemode: GameModePage,
  learning: LearningPage,
  situational: SituationalPage,
  processes: ProcessesPage,
  memory: MemoryPage,
  settings: SettingsPage,
  restore: RestorePage,
  sentinel: SentinelPage,
  checkup: CheckupPage,
};

function Brand() {
  return html`<div class="brand"><span class="brand-mark" aria-hidden="true"></span><span>Tavrin</span></div>`;
}

function Shell() {
  const r = useStore(route);
  const s = useStore(live);
  // A refusal in the banner belongs to the page it happened on: once the
  // player moves on, it has been read, and the next page starts clean.
  const shownOn = useRef(r.page);
  useEffect(() => {
    if (shownOn.current === r.page) return;
    shownOn.current = r.page;
    lastError.set(null);
  }, [r.page]);
  const Page = PAGES[r.page] || LaterPage;
  return html`<div class="shell">
    <aside class="side">
      <${Brand} />
      <nav class="nav" aria-label="Pages">
        ${NAV.map(
          (n) => html`<a href=${`#/${n.page}`} class=${r.page === n.page ? 'nav-item active' : 'nav-item'}
              aria-current=${r.page === n.page ? 'page' : undefined} data-testid=${`nav-${n.page}`}
              onClick=${(e) => { e.preventDefault(); openPage(n.page); }}>${n.label}</a>`,
        )}
      </nav>
      <div class="side-foot"><${ConnectionIndicator} status=${s.status} /></div>
    </aside>
    <main class="main">
      <${RestartedBanner} status=${s.status} />
      <${RestartBanner} />
      <${ErrorBanner} />
      <${Page} page=${r.page} />
    </main>
  </div>`;
}

function Mini() {
  const s = useStore(live);
  return html`<div class="mini-shell" data-testid="mini">
    <header class="mini-head"><${Brand} /><${ConnectionIndicator} status=${s.status} /></header>
    <${RestartedBanner} status=${s.status} />
    <${ErrorBanner} />
    ${s.measuring ? html`<span class="badge badge-measuring" data-testid="measuring-badge">Measuring this PC</span>` : null}
    <${LiveStats} compact=${true} />
  </div>`;
}

applyTheme(boot.uiPreferences.theme);
forgetLaunchAddress();
startRouter(Object.keys(PAGES));
connectLive();
const root = document.getElementById('app');
root.classList.remove('app-loading');
render(boot.mini ? html`<${Mini} />` : html`<${Shell} />`, root);
