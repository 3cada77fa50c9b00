// Halvex Toolbox page: one document for every window. It asks the host which window it is in
// ("getState"), keeps its state in three plain objects, renders one page at a time from text
// templates into #app, and reacts to the events the host pushes (window.onProgress, ...).
//
// Plain script, no framework. The host is reached only through window.halvex.call (callHost).
// Every text that comes from the host or the user goes through escapeHtml / escapeAttr before it
// becomes markup; only the page's own fixed markup is inserted as markup.
//
// Pages register themselves in `pages` (registerPage): { render() → markup, bind(root) → wires
// the rendered elements; optional refreshAssets(), refreshAsset(name) for host status events }.
'use strict';

// ---------------------------------------------------------------------------------------------
// State

const hostState = {
  mode: 'install',
  existingInstall: false,
  installDir: '',
  currentVersion: '',
  hasAutoStart: false,
  toolboxInstalled: false,
  toolboxInstallDir: '',
  toolboxAllUsers: false,
  regionSet: false,
  region: 'global',
  appVersion: '1.0.0',
  targetAssetName: '',
};

const installChoices = {
  installDir: '',
  autoStart: true,
  toolboxMode: false,
  allUsers: false,
  createStartMenu: true,
};

const uiState = {
  currentPage: 'region',
  logLines: [],
  progressState: null,
  installError: '',
  toolboxAssets: [],
  assetDownloadProgress: {},
  suppressNextAnimation: false,
  isToolboxMode: false,
  outcomeKind: 'none',
  toolboxUpdate: { current: '', latest: '', needsUpdate: false, error: '' },
  agentRootPassword: '',
  agentLogAssetName: 'HalvexAgent',
};

const MAX_LOG_LINES = 500;
const WIZARD_STEPS = [
  { page: 'welcome', label: 'Welcome' },
  { page: 'options', label: 'Options' },
  { page: 'review', label: 'Review' },
  { page: 'progress', label: 'Install' },
  { page: 'finish', label: 'Finish' },
];
const WIZARD_OUTCOMES = ['agent-install', 'agent-repair', 'agent-modify', 'agent-uninstall', 'toolbox-setup'];
const FINISH_OUTCOMES = WIZARD_OUTCOMES.concat(['toolbox-repair']);
// Pages an app-install window never shows: asking for one closes the window.
const APP_INSTALL_CLOSES_ON = ['mode-choice', 'service-select', 'welcome', 'options', 'review', 'toolbox-setup'];
const DEFAULT_AGENT_DIR = 'C:\\Program Files\\Tessor Software GmbH\\Halvex\\Agent';
const AGENT_ACCESS_URL = 'https://localhost:8090';

// ---------------------------------------------------------------------------------------------
// Shared routines

function escapeHtml(text) {
  return String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function escapeAttr(text) {
  return escapeHtml(text).replace(/"/g, '&quot;');
}

function formatBytes(count) {
  const n = Number(count);
  if (!Number.isFinite(n) || n < 0) return '?';
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}

// -1, 0 or 1: dotted decimal parts, one leading "v" dropped, a part that is no number counts 0.
function compareVersions(a, b) {
  const parts = (v) => {
    let s = String(v ?? '').trim();
    if (s.startsWith('v') || s.startsWith('V')) s = s.slice(1);
    return s.split('.').map((p) => (/^\d+$/.test(p.trim()) ? parseInt(p.trim(), 10) : 0));
  };
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d !== 0) return d > 0 ? 1 : -1;
  }
  return 0;
}

function isNewerVersion(a, b) {
  return compareVersions(a, b) > 0;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// "14:07:09  message", the time in local 24-hour form; the message alone without a time.
function formatLogLine(entry) {
  const msg = String(entry?.msg ?? '');
  const t = entry?.time ? new Date(entry.time) : null;
  if (!t || Number.isNaN(t.getTime())) return msg;
  return pad2(t.getHours()) + ':' + pad2(t.getMinutes()) + ':' + pad2(t.getSeconds()) + '  ' + msg;
}

function logLineMarkup(entry) {
  const level = String(entry?.level ?? 'info').toLowerCase();
  return '<div class="log-entry log-' + escapeAttr(level) + '">' + escapeHtml(formatLogLine(entry)) + '</div>';
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function callHost(method, args) {
  return window.halvex.call(method, args);
}

function findAsset(name) {
  return uiState.toolboxAssets.find((a) => a && a.name === name) || null;
}

function isToolboxInstallRunning() {
  return installChoices.toolboxMode || uiState.outcomeKind === 'toolbox-setup';
}

// ---------------------------------------------------------------------------------------------
// Icons and small pieces of markup (fixed markup only)

const ICONS = {
  refresh: '<svg viewBox="0 0 20 20" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M16 10a6 6 0 1 1-1.8-4.3"/><path d="M16 3.5v3.8h-3.8"/></svg>',
  settings: '<svg viewBox="0 0 20 20" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.6"><circle cx="10" cy="10" r="2.6"/><path d="M10 2.5v2M10 15.5v2M2.5 10h2M15.5 10h2M4.7 4.7l1.4 1.4M13.9 13.9l1.4 1.4M4.7 15.3l1.4-1.4M13.9 6.1l1.4-1.4"/></svg>',
  close: '<svg viewBox="0 0 20 20" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"><path d="M5 5l10 10M15 5 5 15"/></svg>',
  globe: '<svg viewBox="0 0 24 24" width="26" height="26" fill="none" stroke="currentColor" stroke-width="1.5"><circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3Z"/></svg>',
  flagRussia: '<svg viewBox="0 0 30 20" width="30" height="20"><rect width="30" height="20" rx="2" fill="#fff"/><rect y="6.67" width="30" height="6.67" fill="#1c57a5"/><rect y="13.33" width="30" height="6.67" rx="0" fill="#d52b1e"/></svg>',
  check: '<svg viewBox="0 0 20 20" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"><path d="M4.5 10.5l3.5 3.5 7.5-8"/></svg>',
  cross: '<svg viewBox="0 0 20 20" width="14" height="14" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"><path d="M5.5 5.5l9 9M14.5 5.5l-9 9"/></svg>',
  toolbox: '<svg viewBox="0 0 24 24" width="26" height="26" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><rect x="3" y="7" width="18" height="12" rx="2"/><path d="M9 7V5h6v2M3 12h18M10 12v2h4v-2"/></svg>',
  server: '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="1.5"><rect x="4" y="4" width="16" height="7" rx="1.5"/><rect x="4" y="13" width="16" height="7" rx="1.5"/><path d="M8 7.5h.01M8 16.5h.01" stroke-width="2.4" stroke-linecap="round"/></svg>',
  desktop: '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M9 20h6M12 16v4"/></svg>',
};

function logoMarkup(extraClass) {
  return (
    '<svg class="' + (extraClass || 'h-6') + ' w-auto" viewBox="0 0 188 36" role="img" aria-label="Halvex">' +
    '<path d="M18 1 33 9.5v17L18 35 3 26.5v-17Z" fill="none" stroke="#fff" stroke-width="3"/>' +
    '<path d="M12 11v14M24 11v14M12 18h12" stroke="#fff" stroke-width="3" stroke-linecap="round"/>' +
    '<text x="44" y="27" fill="#fff" font-size="24" font-weight="700" letter-spacing="5" ' +
    'font-family="Segoe UI Variable, Segoe UI, system-ui, sans-serif">HALVEX</text></svg>'
  );
}

function installedBadge() {
  return '<span class="badge badge-installed">' + ICONS.check + 'Already Installed</span>';
}

// ---------------------------------------------------------------------------------------------
// Pages and router

const pages = {};

function registerPage(id, page) {
  pages[id] = page;
}

function currentPageDef() {
  return pages[uiState.currentPage] || null;
}

function navigate(pageId) {
  if (hostState.mode === 'app-install' && APP_INSTALL_CLOSES_ON.includes(pageId)) {
    callHost('exit').catch(() => {});
    return;
  }
  if (uiState.currentPage === 'agent-logs' && pageId !== 'agent-logs') {
    callHost('stopAgentLogStream').catch(() => {});
  }
  uiState.currentPage = pageId;
  render();
}

function pageContent() {
  const page = currentPageDef();
  if (!page) {
    return '<div class="flex h-full items-center justify-center text-slate-400" data-unknown-page>Unknown page</div>';
  }
  return page.render();
}

function render() {
  const app = document.getElementById('app');
  if (!app) return;
  app.innerHTML = uiState.isToolboxMode ? trayLayout(pageContent()) : wizardLayout(pageContent());
  bindLayout(app);
  const page = currentPageDef();
  const area = app.querySelector('[data-page-area]');
  if (page && page.bind && area) page.bind(area);
}

function showsStepIndicator() {
  return (
    WIZARD_STEPS.some((s) => s.page === uiState.currentPage) &&
    !hostState.existingInstall &&
    !installChoices.toolboxMode
  );
}

function stepIndicator() {
  const current = WIZARD_STEPS.findIndex((s) => s.page === uiState.currentPage);
  let row = '';
  WIZARD_STEPS.forEach((step, i) => {
    if (i > 0) row += '<div class="step-line' + (i <= current ? ' step-line-done' : '') + '"></div>';
    const state = i < current ? 'step-done' : i === current ? 'step-current' : 'step-later';
    row += '<div class="step-dot ' + state + '">' + (i < current ? ICONS.check : String(i + 1)) + '</div>';
  });
  return (
    '<div class="flex flex-col items-center gap-2 pb-2 pt-1" data-step-indicator>' +
    '<div class="flex items-center gap-2">' + row + '</div>' +
    '<div class="text-xs font-medium text-slate-400">' + escapeHtml(WIZARD_STEPS[current].label) + '</div></div>'
  );
}

function wizardLayout(content) {
  return (
    '<div class="flex h-full flex-col" data-layout="wizard">' +
    '<header class="flex items-center justify-between border-b border-slate-800/80 px-8 py-4">' +
    logoMarkup('h-6') +
    '<span class="text-xs text-slate-500">Toolbox ' + escapeHtml(hostState.appVersion) + '</span></header>' +
    (showsStepIndicator() ? stepIndicator() : '') +
    '<main class="page-enter flex-1 overflow-y-auto px-8 py-6" data-page-area>' + content + '</main></div>'
  );
}

function trayLayout(content) {
  const animate = !uiState.suppressNextAnimation;
  uiState.suppressNextAnimation = false;
  const updateDot = uiState.toolboxUpdate.needsUpdate
    ? '<span class="absolute right-1 top-1 h-1.5 w-1.5 rounded-full bg-blue-500" data-update-dot></span>'
    : '';
  return (
    '<div class="flex h-full flex-col ring-1 ring-inset ring-white/5" data-layout="tray">' +
    '<header class="drag-region flex items-center justify-between border-b border-slate-800/80 px-4 py-3">' +
    '<div class="no-drag">' + logoMarkup('h-5') + '</div>' +
    '<div class="no-drag flex items-center gap-1">' +
    '<button class="icon-btn" title="Refresh" aria-label="Refresh" data-tray="refresh">' + ICONS.refresh + '</button>' +
    '<button class="icon-btn relative" title="Settings" aria-label="Settings" data-tray="settings">' +
    ICONS.settings + updateDot + '</button>' +
    '<button class="icon-btn" title="Close" aria-label="Close" data-tray="close">' + ICONS.close + '</button>' +
    '</div></header>' +
    '<main class="' + (animate ? 'page-enter ' : '') + 'flex-1 overflow-y-auto px-4 py-4" data-page-area>' +
    content + '</main></div>'
  );
}

function bindLayout(root) {
  const on = (name, fn) => {
    const el = root.querySelector('[data-tray="' + name + '"]');
    if (el) el.addEventListener('click', fn);
  };
  on('refresh', async () => {
    uiState.toolboxAssets = [];
    navigate('toolbox');
    try {
      const list = await callHost('getAssets');
      if (Array.isArray(list) && list.length > 0) {
        uiState.toolboxAssets = list;
        navigate('toolbox');
      }
    } catch (e) {
      // the hub shows the empty list until the next status push
    }
  });
  on('settings', () => navigate('toolbox-settings'));
  on('close', () => callHost('exit').catch(() => {}));
}

// The page after the region was chosen, and (except for the region itself) the first page.
function nextPageAfterRegion() {
  if (uiState.isToolboxMode) return 'toolbox';
  switch (hostState.mode) {
    case 'app-install':
      return appInstallPage();
    case 'service-install':
      return 'service-select';
    case 'hub':
    case 'repair':
    case 'uninstall':
      return 'hub';
    default:
      return 'mode-choice';
  }
}

function appInstallPage() {
  installChoices.toolboxMode = false;
  return hostState.targetAssetName === 'HalvexManager' ? 'manager-install' : 'agent-download';
}

// ---------------------------------------------------------------------------------------------
// Region page

registerPage('region', {
  selected: null,
  render() {
    const hosts = hostState.regionHosts || {};
    this.selected = this.selected || (hostState.region === 'russia' ? 'russia' : 'global');
    const card = (value, name, icon) =>
      '<button type="button" class="card card-selectable flex w-64 flex-col items-center gap-3 px-6 py-6 text-center' +
      (this.selected === value ? ' card-selected' : '') + '" data-region="' + value + '" aria-pressed="' +
      (this.selected === value) + '">' +
      '<span class="flex h-7 items-center text-blue-400">' + icon + '</span>' +
      '<span class="text-base font-semibold text-slate-100">' + name + '</span>' +
      '<span class="font-mono text-xs text-slate-400" data-region-host>' + escapeHtml(hosts[value] || '') + '</span>' +
      '</button>';
    return (
      '<div class="mx-auto flex max-w-2xl flex-col items-center gap-6 pt-10 text-center" data-page="region">' +
      '<div><h1 class="text-2xl font-semibold text-slate-50">Where are you located?</h1>' +
      '<p class="mt-2 text-slate-400">Your choice selects the fastest download servers for Halvex. ' +
      'You can change it later.</p></div>' +
      '<div class="flex gap-4">' + card('global', 'Global', ICONS.globe) + card('russia', 'Russia', ICONS.flagRussia) +
      '</div>' +
      '<button class="btn btn-primary min-w-[10rem]" data-continue>Continue →</button>' +
      '<p class="min-h-[1.25rem] text-sm text-red-400" data-region-error></p></div>'
    );
  },
  bind(root) {
    root.querySelectorAll('[data-region]').forEach((el) =>
      el.addEventListener('click', () => {
        this.selected = el.dataset.region;
        root.querySelectorAll('[data-region]').forEach((c) => {
          const on = c.dataset.region === this.selected;
          c.classList.toggle('card-selected', on);
          c.setAttribute('aria-pressed', String(on));
        });
      }),
    );
    const button = root.querySelector('[data-continue]');
    const error = root.querySelector('[data-region-error]');
    button.addEventListener('click', async () => {
      const label = button.textContent;
      button.disabled = true;
      button.textContent = 'Saving…';
      error.textContent = '';
      try {
        await callHost('setRegion', { region: this.selected });
        hostState.region = this.selected;
        hostState.regionSet = true;
        navigate(nextPageAfterRegion());
      } catch (e) {
        error.textContent = 'Could not save region: ' + (e && e.message ? e.message : String(e));
        button.disabled = false;
        button.textContent = label;
      }
    });
  },
});

// ---------------------------------------------------------------------------------------------
// Mode choice

registerPage('mode-choice', {
  render() {
    const agent = findAsset('HalvexAgent');
    const manager = findAsset('HalvexManager');
    let agentBadge = '';
    if (agent && agent.installed) agentBadge = installedBadge();
    else if (agent && agent.needsReconfigure) agentBadge = '<span class="badge badge-warning">Needs reconfigure</span>';
    const managerBadge = manager && manager.installed ? installedBadge() : '';
    const quick = (id, icon, title, text, tag, badge) =>
      '<button type="button" class="card card-selectable flex items-start gap-4 p-5 text-left" data-choice="' + id + '">' +
      '<span class="mt-0.5 text-slate-300">' + icon + '</span><span class="flex-1">' +
      '<span class="flex flex-wrap items-center gap-2"><span class="font-semibold text-slate-100">' + title + '</span>' +
      (tag ? '<span class="badge badge-missing">' + tag + '</span>' : '') + badge + '</span>' +
      '<span class="mt-1 block text-xs text-slate-400">' + text + '</span></span></button>';
    return (
      '<div class="mx-auto flex max-w-2xl flex-col gap-5 pt-6" data-page="mode-choice">' +
      '<div class="text-center"><h1 class="text-2xl font-semibold text-slate-50">What would you like to install?</h1>' +
      '<p class="mt-2 text-slate-400">Install the full Toolbox, or use Quick Install for a single component ' +
      'that leaves no persistent residue.</p></div>' +
      '<button type="button" class="card card-selectable card-selected flex items-start gap-4 p-6 text-left" data-choice="toolbox">' +
      '<span class="mt-0.5 text-blue-400">' + ICONS.toolbox + '</span><span class="flex-1">' +
      '<span class="flex items-center gap-2"><span class="text-lg font-semibold text-slate-50">Install Toolbox</span>' +
      '<span class="badge badge-info">Recommended</span></span>' +
      '<span class="mt-1 block text-sm text-slate-400">Installs the Halvex Agent service and sets up the Toolbox ' +
      'in the system tray.</span></span></button>' +
      '<div class="flex items-center gap-3 text-xs font-semibold uppercase tracking-wider text-slate-500">' +
      '<span class="h-px flex-1 bg-slate-800"></span>Quick Install<span class="h-px flex-1 bg-slate-800"></span></div>' +
      '<div class="grid grid-cols-2 gap-4">' +
      quick('agent', ICONS.server, 'Halvex Agent',
        'Tessor Halvex Agent. Deploy and automate game servers on your own machines.', 'For Servers', agentBadge) +
      quick('manager', ICONS.desktop, 'Halvex Manager', 'Desktop app for managing Halvex environments.', '',
        managerBadge) +
      '</div>' +
      '<div class="text-center"><button class="btn btn-ghost btn-sm" data-change-region>← Change region</button></div>' +
      '</div>'
    );
  },
  bind(root) {
    const on = (sel, fn) => root.querySelector(sel)?.addEventListener('click', fn);
    on('[data-choice="toolbox"]', () => {
      installChoices.toolboxMode = true;
      navigate('toolbox-setup');
    });
    on('[data-choice="agent"]', () => {
      installChoices.toolboxMode = false;
      navigate('agent-download');
    });
    on('[data-choice="manager"]', () => {
      installChoices.toolboxMode = false;
      navigate('manager-install');
    });
    on('[data-change-region]', () => navigate('region'));
  },
  refreshAssets() {
    render();
  },
});

// ---------------------------------------------------------------------------------------------
// Progress and finish (shared by every Agent and Toolbox operation)

function progressHeading() {
  const byOutcome = {
    'agent-uninstall': 'Uninstalling…',
    'agent-repair': 'Repairing…',
    'agent-modify': 'Modifying…',
    'agent-install': 'Installing…',
  };
  const byMode = {
    uninstall: 'Uninstalling…',
    repair: 'Repairing…',
    modify: 'Modifying…',
    install: 'Installing…',
    'agent-install': 'Installing…',
  };
  return byOutcome[uiState.outcomeKind] || byMode[hostState.mode] || 'Working…';
}

function byteLine(p) {
  return p && p.downloading && Number(p.bytesTotal) > 0
    ? formatBytes(p.bytesDone) + ' / ' + formatBytes(p.bytesTotal)
    : '';
}

registerPage('progress', {
  detailsHidden: false,
  render() {
    const p = uiState.progressState;
    if (installChoices.toolboxMode) {
      return (
        '<div class="mx-auto flex max-w-xl flex-col gap-5 pt-10" data-page="progress">' +
        '<div class="text-center"><h1 class="text-2xl font-semibold">Installing Halvex Toolbox…</h1>' +
        '<p class="mt-2 text-slate-400">Please wait while the installation completes.</p></div>' +
        '<div class="card flex items-center gap-3 p-5"><span class="spinner"></span>' +
        '<span class="text-slate-200" data-toolbox-status>' + escapeHtml((p && p.message) || 'Preparing…') + '</span>' +
        '</div></div>'
      );
    }
    const pct = p ? Number(p.pct) || 0 : 0;
    const lines = uiState.logLines.slice(-120).map(logLineMarkup).join('');
    return (
      '<div class="mx-auto flex max-w-3xl flex-col gap-5 pt-4" data-page="progress">' +
      '<div class="text-center"><h1 class="text-2xl font-semibold">' + escapeHtml(progressHeading()) + '</h1>' +
      '<p class="mt-2 text-slate-400">Please wait while the operation completes.</p></div>' +
      '<div class="card flex flex-col gap-3 p-5">' +
      '<div class="flex items-baseline justify-between gap-4">' +
      '<span class="text-slate-200" data-progress-message>' + escapeHtml((p && p.message) || 'Preparing…') + '</span>' +
      '<span class="font-semibold tabular-nums text-blue-400" data-progress-pct>' + Math.round(pct) + '%</span></div>' +
      '<div class="progress-track"><div class="progress-fill" data-progress-bar style="width:' +
      Math.max(0, Math.min(100, pct)) + '%"></div></div>' +
      '<div class="text-xs tabular-nums text-slate-500" data-progress-bytes>' + escapeHtml(byteLine(p)) + '</div></div>' +
      '<div class="flex items-center justify-between"><span class="label">Details</span>' +
      '<button class="btn btn-ghost btn-sm" data-toggle-details>' + (this.detailsHidden ? 'Show' : 'Hide') + '</button></div>' +
      '<div class="log-panel h-64' + (this.detailsHidden ? ' hidden' : '') + '" data-log-panel>' + lines + '</div></div>'
    );
  },
  bind(root) {
    const toggle = root.querySelector('[data-toggle-details]');
    const panel = root.querySelector('[data-log-panel]');
    if (toggle && panel) {
      toggle.addEventListener('click', () => {
        this.detailsHidden = !this.detailsHidden;
        panel.classList.toggle('hidden', this.detailsHidden);
        toggle.textContent = this.detailsHidden ? 'Show' : 'Hide';
      });
      setTimeout(() => {
        panel.scrollTop = panel.scrollHeight;
      }, 50);
    }
  },
});

function agentAccessMarkup() {
  let html =
    '<p class="text-slate-300">Halvex Agent is running. Access at <strong class="font-semibold text-blue-400">' +
    escapeHtml(AGENT_ACCESS_URL) + '</strong></p>';
  if (uiState.agentRootPassword) {
    html +=
      '<div class="mt-4 flex flex-col items-center gap-2"><span class="label">Root password:</span>' +
      '<code class="selectable-all rounded-lg border border-amber-500/30 bg-amber-500/10 px-4 py-2 font-mono text-amber-300" data-root-password>' +
      escapeHtml(uiState.agentRootPassword) + '</code>' +
      '<span class="text-xs text-slate-500">Also saved in root.txt in the install directory.</span></div>';
  } else {
    html += '<p class="mt-2 text-xs text-slate-500" data-credentials-note>Loading root credentials…</p>';
  }
  return html;
}

registerPage('finish', {
  render() {
    const ok = !uiState.installError;
    const kind = uiState.outcomeKind;
    let title = 'Installation Complete!';
    let text = agentAccessMarkup();
    if (!ok) {
      title = 'Operation Failed';
      text = '<p class="whitespace-pre-wrap text-red-400" data-finish-error>' + escapeHtml(uiState.installError) + '</p>';
    } else if (kind === 'agent-uninstall') {
      title = 'Uninstallation Complete';
      text = '<p class="text-slate-300">Halvex Agent has been removed. Data files were preserved.</p>';
    } else if (kind === 'agent-repair') {
      title = 'Repair Complete';
    } else if (kind === 'agent-modify') {
      title = 'Changes Applied';
    } else if (kind === 'toolbox-setup') {
      title = 'Toolbox Installed!';
      text = '<p class="text-slate-300">Halvex Toolbox is now running in the system tray.</p>' +
        '<p class="mt-1 text-xs text-slate-500">Opening Toolbox…</p>';
    } else if (kind === 'toolbox-repair') {
      title = 'Toolbox Repaired';
      text = '<p class="text-slate-300">Halvex Toolbox was repaired successfully.</p>';
    }
    const icon = ok
      ? '<div class="flex h-14 w-14 items-center justify-center rounded-full bg-emerald-500/15 text-emerald-400 [&>svg]:h-7 [&>svg]:w-7">' + ICONS.check + '</div>'
      : '<div class="flex h-14 w-14 items-center justify-center rounded-full bg-red-500/15 text-red-400 [&>svg]:h-7 [&>svg]:w-7">' + ICONS.cross + '</div>';
    const tail = !ok && kind !== 'toolbox-setup'
      ? '<div class="log-panel mt-4 max-h-48 w-full text-left" data-finish-log>' +
        uiState.logLines.slice(-20).map(logLineMarkup).join('') + '</div>'
      : '';
    const close = ok && kind === 'toolbox-setup' ? '' : '<button class="btn btn-secondary mt-6" data-close>Close</button>';
    return (
      '<div class="mx-auto flex max-w-2xl flex-col items-center pt-10 text-center" data-page="finish">' + icon +
      '<h1 class="mt-4 text-2xl font-semibold" data-finish-title>' + escapeHtml(title) + '</h1>' +
      '<div class="mt-3 w-full" data-finish-text>' + text + '</div>' + tail + close + '</div>'
    );
  },
  bind(root) {
    root.querySelector('[data-close]')?.addEventListener('click', () => callHost('exit').catch(() => {}));
    const log = root.querySelector('[data-finish-log]');
    if (log) log.scrollTop = log.scrollHeight;
    const wantsPassword =
      !uiState.installError &&
      ['agent-install', 'agent-repair', 'agent-modify', 'none'].includes(uiState.outcomeKind) &&
      !uiState.agentRootPassword;
    if (!wantsPassword) return;
    const fallback = () => {
      const note = document.querySelector('[data-credentials-note]');
      if (note && note.textContent.includes('Loading root credentials')) {
        note.textContent = 'Root password is in root.txt in the install directory.';
      }
    };
    callHost('getAgentRootPassword', { installDir: hostState.installDir || '' }).then(
      (reply) => {
        if (reply && reply.password) {
          uiState.agentRootPassword = String(reply.password);
          if (uiState.currentPage === 'finish') render();
        } else {
          fallback();
        }
      },
      fallback,
    );
  },
});

// ---------------------------------------------------------------------------------------------
// Host events

window.onProgress = (payload) => {
  const p = payload || {};
  uiState.progressState = p;
  if (p.rootPassword) uiState.agentRootPassword = String(p.rootPassword);
  if (p.step === 'done') {
    uiState.installError = '';
    if (WIZARD_OUTCOMES.includes(uiState.outcomeKind)) {
      setTimeout(() => navigate('finish'), 400);
      if (uiState.outcomeKind === 'toolbox-setup') {
        setTimeout(() => callHost('restartInToolbox').catch(() => {}), 1500);
      }
    }
    return;
  }
  if (uiState.currentPage !== 'progress') return;
  if (isToolboxInstallRunning()) {
    const status = document.querySelector('[data-toolbox-status]');
    if (status) status.textContent = String(p.message ?? '');
    return;
  }
  const pct = Number(p.pct) || 0;
  const bar = document.querySelector('[data-progress-bar]');
  if (bar) bar.style.width = Math.max(0, Math.min(100, pct)) + '%';
  const message = document.querySelector('[data-progress-message]');
  if (message) message.textContent = String(p.message ?? '');
  const pctText = document.querySelector('[data-progress-pct]');
  if (pctText) pctText.textContent = Math.round(pct) + '%';
  const bytes = document.querySelector('[data-progress-bytes]');
  if (bytes) bytes.textContent = byteLine(p);
};

window.onLog = (entry) => {
  if (!entry || String(entry.level ?? '').toUpperCase() === 'DEBUG') return;
  uiState.logLines.push({ time: entry.time, level: entry.level, msg: entry.msg });
  if (uiState.logLines.length > MAX_LOG_LINES) uiState.logLines.splice(0, uiState.logLines.length - MAX_LOG_LINES);
  if (isToolboxInstallRunning() || uiState.currentPage !== 'progress') return;
  const panel = document.querySelector('[data-log-panel]');
  if (!panel) return;
  const nearEnd = panel.scrollHeight - panel.scrollTop - panel.clientHeight <= 80;
  panel.insertAdjacentHTML('beforeend', logLineMarkup(entry));
  if (nearEnd) panel.scrollTop = panel.scrollHeight;
};

window.onError = (message) => {
  uiState.installError = String(message ?? '');
  if (FINISH_OUTCOMES.includes(uiState.outcomeKind)) {
    navigate('finish');
    return;
  }
  if (uiState.outcomeKind === 'tray-asset' || uiState.isToolboxMode) {
    callHost('alert', { title: 'Operation Failed', message: uiState.installError }).catch(() => {});
  }
};

window.onNavigateHome = () => {
  uiState.installError = '';
  uiState.outcomeKind = 'none';
  if (uiState.isToolboxMode) navigate('toolbox');
};

window.onAssetsUpdate = (list) => {
  if (!Array.isArray(list)) return;
  const merged = list.map((incoming) => {
    const stored = findAsset(incoming && incoming.name);
    if (!stored) return incoming;
    const m = Object.assign({}, incoming);
    if (!m.latestVersion) m.latestVersion = stored.latestVersion || '';
    m.available = Boolean(incoming.available || stored.available);
    if (m.installed && m.latestVersion && m.installedVersion) {
      m.needsUpdate = isNewerVersion(m.latestVersion, m.installedVersion);
    }
    return m;
  });
  uiState.toolboxAssets = merged;
  const page = currentPageDef();
  if (page && page.refreshAssets) page.refreshAssets();
};

window.onToolboxUpdateAvailable = (info) => {
  const i = info || {};
  uiState.toolboxUpdate = {
    current: i.current || uiState.toolboxUpdate.current,
    latest: i.latest || '',
    needsUpdate: Boolean(i.needsUpdate),
    error: i.error || '',
  };
  if (uiState.currentPage === 'toolbox' || uiState.currentPage === 'toolbox-settings') render();
};

// The default download-progress handler; the Agent download and Manager pages put their own in
// place while they are shown.
function defaultAssetDownloadProgress(payload) {
  const p = payload || {};
  const name = String(p.name ?? '');
  const pct = Number(p.pct);
  if (pct < 0) {
    delete uiState.assetDownloadProgress[name];
  } else {
    uiState.assetDownloadProgress[name] = { pct: pct, done: Number(p.done) || 0, total: Number(p.total) || 0 };
    if (pct >= 100) {
      setTimeout(() => {
        delete uiState.assetDownloadProgress[name];
        currentPageDef()?.refreshAsset?.(name);
      }, 800);
    }
  }
  currentPageDef()?.refreshAsset?.(name);
}
window.onAssetDownloadProgress = defaultAssetDownloadProgress;

// ---------------------------------------------------------------------------------------------
// Start-up

async function startUp() {
  const timer = delay(600);
  const state = callHost('getState').catch(() => null);
  const assets =
    uiState.toolboxAssets.length === 0
      ? callHost('getAssets').then(
          (list) => {
            if (Array.isArray(list) && list.length > 0) uiState.toolboxAssets = list;
          },
          () => {},
        )
      : Promise.resolve();

  const [, reply] = await Promise.all([timer, state]);
  if (reply && typeof reply === 'object') {
    Object.assign(hostState, reply);
    installChoices.installDir = hostState.installDir || '';
    installChoices.autoStart = Boolean(hostState.hasAutoStart);
    uiState.isToolboxMode = hostState.mode === 'toolbox';
  }
  if (!uiState.isToolboxMode) {
    await delay(700);
    await assets;
  }

  let first;
  if (!hostState.regionSet) {
    first = 'region';
  } else if (uiState.isToolboxMode) {
    first = 'toolbox';
  } else if (hostState.mode === 'app-install') {
    first = appInstallPage();
  } else if (hostState.mode === 'agent-install') {
    installChoices.toolboxMode = false;
    uiState.outcomeKind = 'agent-install';
    const pending = await callHost('checkAndStartPendingInstall').catch(() => null);
    first = pending && pending.started === true ? 'progress' : 'agent-download';
  } else if (hostState.mode === 'service-install') {
    installChoices.toolboxMode = false;
    first = 'service-select';
  } else if (hostState.mode === 'repair-toolbox') {
    uiState.isToolboxMode = true;
    first = 'toolbox-settings';
  } else if (['hub', 'repair', 'uninstall'].includes(hostState.mode)) {
    first = 'hub';
  } else {
    first = 'mode-choice';
  }
  uiState.currentPage = first;

  callHost('splashDone').catch(() => {});
  const splash = document.getElementById('splash');
  if (splash) {
    splash.classList.add('splash-fade-out');
    setTimeout(() => splash.remove(), 200);
  }
  render();
  document.body.dataset.ready = 'true';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp);
else startUp();
