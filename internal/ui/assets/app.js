// Placeholder page: shows the window's state and every host event it receives, so the window,
// the bridge and the events can be seen working before the real page exists.
(() => {
  const app = document.getElementById('app');
  const list = document.createElement('div');
  list.id = 'events';
  const heading = document.createElement('h1');
  heading.textContent = 'Halvex Toolbox';
  app.append(heading, list);

  window.hostEvents = [];
  const record = (name) => (payload) => {
    window.hostEvents.push({ name, payload });
    const line = document.createElement('div');
    line.className = 'event';
    line.textContent = name + ' ' + JSON.stringify(payload === undefined ? null : payload);
    list.append(line);
  };
  for (const name of ['onProgress', 'onLog', 'onError', 'onAssetsUpdate', 'onAssetDownloadProgress',
    'onToolboxUpdateAvailable', 'onAgentLogStream', 'onNavigateHome']) {
    window[name] = record(name);
  }

  const start = async () => {
    try {
      const state = await window.halvex.call('getState');
      heading.textContent = 'Halvex Toolbox ' + (state && state.appVersion ? state.appVersion : '');
      document.body.dataset.mode = state && state.mode ? state.mode : '';
    } catch (e) {
      document.body.dataset.stateError = String(e && e.message);
    }
    window.halvex.call('splashDone').catch(() => {});
    const splash = document.getElementById('splash');
    splash.classList.add('splash-fade-out');
    setTimeout(() => splash.remove(), 200);
    document.body.dataset.ready = 'true';
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
