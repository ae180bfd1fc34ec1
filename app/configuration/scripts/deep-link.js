(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.deepLink = {
    getCurrent: () => c.invoke('plugin:deep-link|get_current', {}),
    onOpenUrl: (rappel) => c.event.listen('deep-link://new-url', (e) => rappel(e.payload)),
  };
})();
