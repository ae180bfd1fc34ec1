(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.updater = {
    check: () => c.invoke('plugin:updater|check', {}),
  };
})();
