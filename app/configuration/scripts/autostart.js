(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.autostart = {
    enable: () => c.invoke('plugin:autostart|enable', {}),
    disable: () => c.invoke('plugin:autostart|disable', {}),
    isEnabled: () => c.invoke('plugin:autostart|is_enabled', {}),
  };
})();
