(() => {
  const c = window.__VRIX_CADRE__;
  if (!c) return;
  c.notification = {
    isPermissionGranted: () => c.invoke('plugin:notification|is_permission_granted', {}),
    requestPermission: () => c.invoke('plugin:notification|request_permission', {}),
    sendNotification: (options) =>
      c.invoke('plugin:notification|notify', {
        options: typeof options === 'string' ? { title: options } : options,
      }),
  };
})();
