(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.windowState = {
    saveWindowState: (flags) => c.invoke('plugin:window-state|save_window_state', { flags }),
    restoreStateCurrent: (flags) => c.invoke('plugin:window-state|restore_state', { flags }),
  };
})();
