(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.opener = {
    openUrl: (url) => c.invoke('plugin:opener|open_url', { url }),
    revealItemInDir: (path) => c.invoke('plugin:opener|reveal_item_in_dir', { path }),
  };
})();
