(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.dialog = {
    open: (options) => c.invoke('plugin:dialog|open', { options: options ?? {} }),
  };
})();
