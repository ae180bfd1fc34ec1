// The desktop layer's page interface, given to every web view before the
// page's own scripts. Commands go to the native side as a POST to the local
// origin, so that the web view, not the page, tells who is calling. The
// header X-Vrix-Appel makes every call a request no plain tag or form can
// make: from another origin it is a CORS request, which carries its Origin.
(() => {
  if (window.__VRIX_CADRE__) return;
  const ADRESSE = 'vrix-local://localhost/__invoke/';
  const ecouteurs = new Map();
  let suivant = 1;

  async function invoke(nom, args) {
    const reponse = await fetch(ADRESSE + encodeURIComponent(nom), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Vrix-Appel': '1' },
      body: JSON.stringify(args ?? {}),
    });
    const texte = await reponse.text();
    let valeur = null;
    if (texte !== '') {
      try {
        valeur = JSON.parse(texte);
      } catch {
        valeur = texte;
      }
    }
    // Refusals and errors come as JSON strings: the promise rejects with that text.
    if (!reponse.ok) throw typeof valeur === 'string' ? valeur : texte;
    return valeur;
  }

  const event = {
    async listen(nom, rappel) {
      await invoke('plugin:event|listen', { event: nom });
      const id = suivant++;
      if (!ecouteurs.has(nom)) ecouteurs.set(nom, new Map());
      ecouteurs.get(nom).set(id, rappel);
      return () => event.unlisten(nom, id);
    },
    async unlisten(nom, id) {
      ecouteurs.get(nom)?.delete(id);
      await invoke('plugin:event|unlisten', { event: nom, id });
    },
  };

  // Called by the native side to deliver an event to this page.
  function recevoir(nom, charge) {
    for (const rappel of [...(ecouteurs.get(nom)?.values() ?? [])]) {
      try {
        rappel({ event: nom, payload: charge });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const fenetre = {
    courante: () => ({ setFocus: () => invoke('plugin:window|set_focus', {}) }),
  };

  Object.defineProperty(window, '__VRIX_CADRE__', {
    value: { invoke, event, fenetre, __recevoir: recevoir },
    writable: false,
    configurable: false,
  });
})();
