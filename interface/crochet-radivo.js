// The main window's page script: runs at the start of every document of the
// window, before the site's own scripts, after the two bridge globals.
(() => {
  if (window.__VRIX_RADIVO__) return;

  // The site's origin, filled in by the application (https://host[:port]).
  const SITE = '%VRIX_SITE%';
  let HOTE = '';
  try {
    HOTE = new URL(SITE).hostname;
  } catch (e) {}

  const PAS_JOIGNABLE = 'Le bureau VRIX n\'est pas joignable sur cet ordinateur.';
  const ILLISIBLE = 'Le bureau VRIX a répondu de façon illisible.';
  const REFUSEE = 'Le bureau VRIX a refusé la demande.';
  const HORS_DU_RADIVO = ['/event', '/stage', '/gear', '/deals', '/go', '/app/outings', '/app/orders',
    '/app/referral', '/app/tastes'];
  const PROJETS = '/app/projects';
  const ID_VIDEO = /^[A-Za-z0-9_-]{11}$/;
  const HOTES_YOUTUBE = ['youtube.com', 'www.youtube.com', 'm.youtube.com', 'music.youtube.com'];

  const protocole = window.__VRIX_PONT_PROTOCOLE__ === true;
  const adresse = window.__VRIX_PONT_ADRESSE__ ? String(window.__VRIX_PONT_ADRESSE__) : 'vrix-bureau://';
  try {
    delete window.__VRIX_PONT_PROTOCOLE__;
  } catch (e) {}
  try {
    delete window.__VRIX_PONT_ADRESSE__;
  } catch (e) {}
  // Taken before any site script can replace it.
  const chercher = typeof window.fetch === 'function' ? window.fetch.bind(window) : null;
  let lecteurOuvert = null;

  function bonneOrigine() {
    try {
      return window.location.origin === SITE;
    } catch (e) {
      return false;
    }
  }

  function refusCode(phrase, corps) {
    const refus = { erreur: (corps && corps.code) || 'echec', message: phrase };
    if (corps && corps.proposer) refus.proposer = corps.proposer;
    // Pages written for plain-text refusals still read the sentence.
    refus.toString = () => phrase;
    return refus;
  }

  async function demander(chemin, corps, code) {
    const refuser = (phrase, reponse) => {
      throw code ? refusCode(phrase, reponse) : phrase;
    };
    if (!bonneOrigine()) refuser('Le pont VRIX n\'est offert qu\'à ' + HOTE + '.');
    if (!protocole || !chercher) refuser(PAS_JOIGNABLE);
    const options = corps === undefined ? undefined : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(corps),
    };
    let reponse;
    try {
      reponse = await chercher(adresse + chemin, options);
    } catch (e) {
      refuser(PAS_JOIGNABLE);
    }
    if (reponse.status === 204) return null;
    let valeur;
    try {
      valeur = JSON.parse(await reponse.text());
    } catch (e) {
      refuser(ILLISIBLE);
    }
    if (reponse.status >= 200 && reponse.status <= 299) return valeur;
    refuser((valeur && valeur.erreur) || REFUSEE, valeur);
  }
  const demanderCode = (chemin, corps) => demander(chemin, corps, true);
  const id = (valeur) => encodeURIComponent(String(valeur));
  const texte = (valeur) => (valeur ? String(valeur) : '');

  // The paint signal: only an https form of the bridge's address serves it.
  if (chercher && adresse.startsWith('https://') && typeof window.requestAnimationFrame === 'function') {
    const peindre = () => {
      window.requestAnimationFrame(() => {
        window.requestAnimationFrame(() => {
          try {
            chercher(adresse + 'peint', { mode: 'no-cors', cache: 'no-store' }).catch(() => {});
          } catch (e) {}
        });
      });
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', peindre, { once: true });
    else peindre();
  }

  const cadre = window.__VRIX_CADRE__;
  const ecouter = (nom, rappel) => {
    try {
      Promise.resolve(cadre.event.listen(nom, rappel)).catch(() => {});
    } catch (e) {}
  };
  const ecoute = !!(cadre && cadre.event && typeof cadre.event.listen === 'function');

  if (ecoute) {
    const relais = [
      ['vrix-bureau-etat', 'vrix-bureau:etat'],
      ['vrix-bureau-activites', 'vrix-bureau:activites'],
      ['vrix-bureau-envois', 'vrix-bureau:envois'],
      ['vrix-bureau-envoi-fini', 'vrix-bureau:envoi-fini'],
      ['vrix-bureau-depot', 'vrix-bureau:depot'],
      ['vrix-bureau-ouverture', 'vrix-bureau:ouverture'],
      ['vrix-bureau-export', 'vrix-bureau:export'],
      ['vrix-bureau-maj', 'vrix-bureau:maj'],
      ['vrix-bureau:rendus', 'vrix-bureau:rendus'],
    ];
    for (const [nom, page] of relais) {
      ecouter(nom, (evenement) => {
        const charge = evenement && evenement.payload;
        const detail = nom === 'vrix-bureau-activites' ? {} : charge || {};
        window.dispatchEvent(new CustomEvent(page, { detail }));
      });
    }

    // The drag veil lets pointer events through: the window takes the drop.
    ecouter('vrix-bureau-survol', (evenement) => {
      if (!bonneOrigine()) return;
      const charge = evenement && evenement.payload;
      const voile = document.getElementById('vrix-bureau-survol');
      if (!(charge && charge.dedans)) {
        if (voile) voile.remove();
        return;
      }
      if (voile || !document.body) return;
      const div = document.createElement('div');
      div.id = 'vrix-bureau-survol';
      div.textContent = 'Lâche pour envoyer dans VRIX';
      div.setAttribute('style', 'position:fixed;inset:12px;z-index:2147483646;display:flex;align-items:center;justify-content:center;pointer-events:none;background:rgba(8,9,11,.72);border:2px dashed #5b5d66;border-radius:16px;color:#f2f2f3;font:600 20px -apple-system,system-ui,sans-serif');
      document.body.appendChild(div);
    });
  }

  function resoudre(href) {
    try {
      return new URL(String(href), window.location.href);
    } catch (e) {
      return null;
    }
  }

  function lienDe(cible) {
    return cible && typeof cible.closest === 'function' ? cible.closest('a[href]') : null;
  }

  function idVideo(href) {
    const u = resoudre(href);
    if (!u || (u.protocol !== 'https:' && u.protocol !== 'http:')) return null;
    const segments = u.pathname.split('/').filter((s) => s !== '');
    let trouve = null;
    if (u.hostname === 'youtu.be') {
      trouve = segments[0];
    } else if (HOTES_YOUTUBE.includes(u.hostname)) {
      if (segments[0] === 'watch') trouve = u.searchParams.get('v');
      else if (segments[0] === 'shorts' || segments[0] === 'live') trouve = segments[1];
    }
    return typeof trouve === 'string' && ID_VIDEO.test(trouve) ? trouve : null;
  }

  function fermerLecteur() {
    const lecteur = lecteurOuvert;
    if (!lecteur) return;
    lecteurOuvert = null;
    document.removeEventListener('keydown', lecteur.touche, true);
    lecteur.racine.remove();
    try {
      if (lecteur.avant) lecteur.avant.focus();
    } catch (e) {}
  }

  function ouvrirLecteur(video) {
    if (!document.body) return false;
    fermerLecteur();
    try {
      window.dispatchEvent(new CustomEvent('vrix:audio-exclusif', { detail: 'clip' }));
    } catch (e) {}
    const racine = document.createElement('div');
    racine.setAttribute('role', 'dialog');
    racine.setAttribute('aria-modal', 'true');
    racine.setAttribute('aria-label', 'Lecteur vidéo');
    racine.setAttribute('data-vrix-lecteur-video', video);
    racine.setAttribute('style', 'position:fixed;inset:0;z-index:2147483000;display:flex;align-items:center;justify-content:center;padding:24px;background:rgba(8,9,11,.86);');
    const boite = document.createElement('div');
    boite.setAttribute('style', 'position:relative;width:min(100%,1120px);aspect-ratio:16/9;background:#000;border-radius:16px;overflow:hidden;box-shadow:0 24px 80px rgba(0,0,0,.6);');
    // Part of the page, the frame sends the site as referrer, which the video host requires.
    const iframe = document.createElement('iframe');
    iframe.setAttribute('title', 'Vidéo');
    iframe.setAttribute('src', 'https://www.youtube-nocookie.com/embed/' + video +
      '?autoplay=1&rel=0&playsinline=1&modestbranding=1&origin=' + encodeURIComponent(window.location.origin));
    iframe.setAttribute('referrerpolicy', 'strict-origin-when-cross-origin');
    iframe.setAttribute('allow', 'autoplay; encrypted-media; picture-in-picture; fullscreen');
    iframe.setAttribute('allowfullscreen', '');
    iframe.setAttribute('style', 'position:absolute;inset:0;width:100%;height:100%;border:0;');
    const fermer = document.createElement('button');
    fermer.setAttribute('type', 'button');
    fermer.textContent = 'Fermer';
    fermer.setAttribute('aria-label', 'Fermer le lecteur');
    fermer.setAttribute('style', 'position:absolute;top:12px;right:12px;z-index:1;padding:8px 14px;border-radius:999px;border:1px solid rgba(255,255,255,.25);background:rgba(8,9,11,.72);color:#e8e8ea;font:14px -apple-system,sans-serif;cursor:pointer;');
    boite.appendChild(iframe);
    boite.appendChild(fermer);
    racine.appendChild(boite);
    fermer.addEventListener('click', () => fermerLecteur());
    racine.addEventListener('click', (e) => {
      if (e.target === racine) fermerLecteur();
    });
    const touche = (e) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      fermerLecteur();
    };
    document.addEventListener('keydown', touche, true);
    lecteurOuvert = { racine, touche, avant: document.activeElement };
    document.body.appendChild(racine);
    try {
      fermer.focus();
    } catch (e) {}
    return true;
  }

  function lireVideo(identifiant, href) {
    const video = String(identifiant);
    if (!bonneOrigine() || !ID_VIDEO.test(video)) return false;
    const lien = idVideo(href) === video ? String(href) : 'https://www.youtube.com/watch?v=' + video;
    if (typeof window.vrixLireYoutube === 'function') {
      let joue = false;
      try {
        joue = window.vrixLireYoutube(lien) === true;
      } catch (e) {}
      if (joue) return true;
      // The site's player keeps the video it plays: this one goes to the browser.
      demander('navigateur', { url: lien }, false).catch(() => {});
      return true;
    }
    const demande = new CustomEvent('vrix-bureau:lire-video', { detail: { id: video }, cancelable: true });
    if (!window.dispatchEvent(demande)) return true;
    return ouvrirLecteur(video);
  }

  try {
    Object.defineProperty(window, '__VRIX_RADIVO_LIRE_VIDEO__', {
      value: lireVideo,
      enumerable: false,
      writable: false,
      configurable: false,
    });
  } catch (e) {}

  // Capture phase: some of the site's links stop the click before it bubbles.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    if (!bonneOrigine()) return;
    const lien = lienDe(e.target);
    if (!lien) return;
    const u = resoudre(lien.getAttribute('href'));
    const video = u && idVideo(u.href);
    if (!video) return;
    e.preventDefault();
    lireVideo(video, u.href);
  }, true);

  // A vertical wheel over a row scrolls the page, not the row.
  window.addEventListener('wheel', (e) => {
    if (!bonneOrigine() || e.ctrlKey || e.shiftKey) return;
    if (Math.abs(e.deltaY) < Math.abs(e.deltaX)) return;
    const cible = e.target;
    if (!cible || typeof cible.closest !== 'function' || !cible.closest('.ecouter-rangee')) return;
    e.stopImmediatePropagation();
  }, { capture: true, passive: true });

  const cache = (chemin) => HORS_DU_RADIVO.some((h) => chemin === h || chemin.startsWith(h + '/'));
  // The site changes pages without loading: the navigation policy never sees these moves.
  function verifierSection() {
    try {
      if (bonneOrigine() && cache(window.location.pathname)) window.location.replace(PROJETS);
    } catch (e) {}
  }
  document.addEventListener('click', (e) => {
    if (!bonneOrigine()) return;
    const lien = lienDe(e.target);
    if (!lien) return;
    const u = resoudre(lien.getAttribute('href'));
    if (!u || (u.hostname !== HOTE && u.hostname !== 'www.' + HOTE) || !cache(u.pathname)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    window.location.assign(PROJETS);
  }, true);
  for (const nom of ['pushState', 'replaceState']) {
    const propre = window.history[nom];
    if (typeof propre !== 'function') continue;
    window.history[nom] = function (...args) {
      const resultat = propre.apply(this, args);
      verifierSection();
      return resultat;
    };
  }
  window.addEventListener('popstate', verifierSection);
  verifierSection();

  // No engine menu on the page's background; fields, links and media keep theirs.
  document.addEventListener('contextmenu', (e) => {
    if (e.defaultPrevented) return;
    const cible = e.target;
    if (cible && typeof cible.closest === 'function' &&
        cible.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"], a[href], img, video, audio')) {
      return;
    }
    try {
      const selection = window.getSelection();
      if (selection && String(selection) !== '') return;
    } catch (err) {}
    e.preventDefault();
  });

  function barreHorsLigne(montrer) {
    const barre = document.getElementById('vrix-bureau-hors-ligne');
    if (!montrer) {
      if (barre) barre.remove();
      return;
    }
    if (barre || !document.body) return;
    const div = document.createElement('div');
    div.id = 'vrix-bureau-hors-ligne';
    div.setAttribute('role', 'status');
    div.textContent = 'Pas de connexion. VRIX reprend dès que la ligne revient.';
    div.setAttribute('style', 'position:fixed;left:50%;bottom:20px;transform:translateX(-50%);z-index:2147483647;background:#1c1d21;color:#f2f2f3;border:1px solid #33343a;border-radius:10px;padding:10px 16px;font:500 13px -apple-system,system-ui,sans-serif;box-shadow:0 6px 24px rgba(0,0,0,.5)');
    document.body.appendChild(div);
  }
  window.addEventListener('offline', () => {
    if (bonneOrigine()) barreHorsLigne(true);
  });
  window.addEventListener('online', () => barreHorsLigne(false));
  // Offline, a site link would only reach the engine's error page.
  document.addEventListener('click', (e) => {
    if (navigator.onLine !== false || !bonneOrigine()) return;
    const lien = lienDe(e.target);
    if (!lien) return;
    const u = resoudre(lien.getAttribute('href'));
    if (!u || u.origin !== SITE) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    barreHorsLigne(true);
  }, true);

  window.__VRIX_RADIVO__ = Object.freeze({
    version: protocole ? 8 : 1,
    ouvrir(url) {
      if (typeof url !== 'string' || !url.startsWith('https://')) return false;
      window.location.href = url;
      return true;
    },
    activites: () => demander('activites'),
    etat: (projet) => demander('etat/' + id(projet)),
    finder: (projet) => demander('finder/' + id(projet)).then(() => true),
    envois: () => demander('envois'),
    reglages: () => demander('reglages'),
    pause: () => demander('envois/pause', {}),
    reprise: () => demander('envois/reprise', {}),
    reessayer: (tache) => demander('envois/reessayer/' + id(tache), {}),
    ecrireReglages: (champs) => demander('reglages', champs || {}),
    choisirDossier: (pour) => demander('choisir-dossier', pour || {}),
    importer: (projet, titre) => demander('importer/' + id(projet), { titre: texte(titre) }),
    envoyerDepot: (depot, projet, titre) =>
      demander('depots/' + id(depot) + '/envoyer', { projet: String(projet), titre: texte(titre) }),
    ouvrirFichier: (fichier) => demander('ouvrir/' + id(fichier), {}),
    ouvrirProjet: (projet, options) =>
      demanderCode('ouvrir-projet/' + id(projet),
        options && options.logiciel ? { logiciel: String(options.logiciel) } : {}),
    logiciels: () => demanderCode('logiciels'),
    creerProjet(projet, titre, logiciel, modele) {
      const corps = { titre: texte(titre), logiciel: texte(logiciel) };
      if (modele) corps.modele = String(modele);
      return demanderCode('creer-projet/' + id(projet), corps);
    },
    creerProjetAbleton: (projet, titre) => demander('creer-projet-ableton/' + id(projet), { titre: texte(titre) }),
    miseAJour: () => demander('maj'),
    installerMiseAJour: () => demander('maj/installer', {}),
    rendus: () => demander('rendus'),
    rendre: (projet, options) => demander('rendus/' + id(projet), { stems: !!(options && options.stems) }),
    enAttente: () => demander('en-attente'),
    reessayerEnAttente: (projet) => demander('en-attente/' + id(projet), {}),
  });
})();
