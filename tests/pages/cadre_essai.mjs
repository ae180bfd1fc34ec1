// A stand-in of the desktop layer's page interface, `window.__VRIX_CADRE__`,
// for page tests. Installed with `addInitScript(cadreEssai, reponses)` before
// the page's own scripts. `reponses` maps a command name to its answer:
// a JSON value resolves, `rejet(texte)` rejects with that text, `attente()`
// holds the call until the test settles it. A name without an answer is
// rejected as the application rejects a command it does not have.
//
// In the page, `window.__essai` records and drives:
//   appels: [{ nom, args }], every call in order (listen and focus included);
//   ecoutes: the event names subscribed, in order;
//   focus: how many focus requests;
//   emettre(nom, charge): delivers an application event;
//   repondre(nom, reponse): changes a command's answer from now on;
//   liberer(nom, reponse, rang): settles the held calls of that command, or
//     only the one at `rang` among those still held (0 the oldest).

export const rejet = (texte) => ({ __rejet: texte });
export const attente = () => ({ __attente: true });

export function cadreEssai(reponsesInitiales = {}) {
  const reponses = new Map(Object.entries(reponsesInitiales ?? {}));
  const ecouteurs = new Map();
  const retenus = new Map();
  const copie = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const regler = (reponse, resoudre, rejeter) => {
    if (reponse !== null && typeof reponse === 'object' && '__rejet' in reponse) rejeter(reponse.__rejet);
    else resoudre(copie(reponse));
  };
  const essai = {
    appels: [],
    ecoutes: [],
    focus: 0,
    emettre(nom, charge) {
      for (const rappel of ecouteurs.get(nom) ?? []) rappel({ event: nom, payload: charge });
    },
    repondre(nom, reponse) {
      reponses.set(nom, reponse);
    },
    liberer(nom, reponse, rang) {
      const attentes = retenus.get(nom) ?? [];
      const choisies = rang === undefined ? attentes.splice(0) : attentes.splice(rang, 1);
      for (const [resoudre, rejeter] of choisies) regler(reponse, resoudre, rejeter);
    },
  };
  window.__essai = essai;

  function invoke(nom, args) {
    essai.appels.push({ nom, args: copie(args ?? {}) });
    return new Promise((resoudre, rejeter) => {
      if (!reponses.has(nom)) {
        rejeter(`la commande ${nom} n'est pas disponible`);
        return;
      }
      const reponse = reponses.get(nom);
      if (reponse !== null && typeof reponse === 'object' && reponse.__attente) {
        if (!retenus.has(nom)) retenus.set(nom, []);
        retenus.get(nom).push([resoudre, rejeter]);
        return;
      }
      regler(reponse, resoudre, rejeter);
    });
  }

  const event = {
    async listen(nom, rappel) {
      essai.appels.push({ nom: 'plugin:event|listen', args: { event: nom } });
      essai.ecoutes.push(nom);
      if (!ecouteurs.has(nom)) ecouteurs.set(nom, []);
      ecouteurs.get(nom).push(rappel);
      return () => {};
    },
    async unlisten() {},
  };

  const fenetre = {
    courante: () => ({
      setFocus: async () => {
        essai.focus += 1;
        essai.appels.push({ nom: 'plugin:window|set_focus', args: {} });
        return null;
      },
    }),
  };

  Object.defineProperty(window, '__VRIX_CADRE__', {
    value: { invoke, event, fenetre },
    writable: false,
    configurable: false,
  });
}
