// The panel's frame: page-error reports, platform wording, shared state and
// the helpers every area uses. The scripts of the page share one global scope.
'use strict';

const CADRE = window.__VRIX_CADRE__;
const invoke = (nom, args) => CADRE.invoke(nom, args ?? {});

// A report must never throw in turn: it would report itself again.
function signalerErreur(valeur) {
  try {
    Promise.resolve(invoke('erreur_panneau', { texte: String(valeur) })).catch(() => {});
  } catch {
    // swallowed
  }
}

window.onerror = (message, fichier, ligne) => {
  signalerErreur(`${message} (${fichier}:${ligne})`);
};
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  signalerErreur(r != null && r.stack ? r.stack : String(r));
});

const $ = (id) => document.getElementById(id);

const SUR_WINDOWS = navigator.userAgent.includes('Windows');
const CE_POSTE = SUR_WINDOWS ? 'ce PC' : 'ce Mac';
const FINDER = SUR_WINDOWS ? "l'Explorateur" : 'le Finder';
document.title = `Vrix, ${CE_POSTE}`;
$('poste').textContent = SUR_WINDOWS ? 'Ce PC' : 'Ce Mac';

let reseau = { en_ligne: true, coupe_depuis: null };
let session = { connecte: false, jeton_valide: false, courriel: null };
let derniere = [];
let effaceur = null;
const debuts = new Map();
const clesVues = new WeakMap();
let projetsCharges = false;

const estObjet = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Subscribes to an application event; the handler gets the payload.
function ecouter(nom, rappel) {
  return CADRE.event.listen(nom, (e) => rappel(e == null ? undefined : e.payload));
}

// ">" and the apostrophe stay: markup built with it quotes attributes with '"'.
function html(valeur) {
  return String(valeur ?? '').replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('"', '&quot;');
}

function ouvrirPanneau() {
  CADRE.fenetre.courante().setFocus();
}

function dire(texte, genre, reessayer) {
  const ligne = $('message');
  ligne.textContent = texte ?? '';
  ligne.className = genre ? `bandeau ${genre}` : 'bandeau';
  ligne.setAttribute('role', genre === 'grave' ? 'alert' : 'status');
  if (reessayer) {
    const bouton = document.createElement('button');
    bouton.type = 'button';
    bouton.className = 'mini';
    bouton.textContent = 'Réessayer';
    bouton.addEventListener('click', () => {
      dire('');
      reessayer();
    });
    ligne.appendChild(bouton);
  }
  ligne.hidden = !texte;
  accorderLesBandeaux();
  // A new message stays, even over a fade that has begun.
  clearTimeout(effaceur);
  effaceur = null;
  ligne.classList.remove('sort');
  if (texte && !reessayer) {
    effaceur = setTimeout(() => {
      effaceur = sortir(ligne, accorderLesBandeaux);
    }, 12000);
  }
}

function confirmer(texte) {
  dire(texte, 'ok');
}

const RESEAU_PERDU = /load failed|failed to fetch|networkerror|network connection was lost|offline/i;
const JARGON = /\b(error|failed|failure|invalid|violates|constraint|duplicate|null|relation|column|function|PGRST\d*|JWT|fetch|undefined|TypeError|Cannot|unexpected|exception|timeout|denied|forbidden|unauthorized|not\s+found|status\s+code)\b/i;
const ANGLAIS = /\b(the|should|already|your|please|user|password|registered|exceeded|must|allowed)\b/i;

// A technical or English text is never shown: it becomes a plain sentence.
function clair(echec) {
  const message = echec != null && echec.message != null ? String(echec.message) : '';
  const brut = (message !== '' ? message : echec == null ? '' : String(echec)).trim();
  const m = /\s*\((\d{3})\)(\s*\.?)$/.exec(brut);
  const statut = m ? Number(m[1]) : 0;
  const texte = m ? brut.slice(0, m.index) + m[2] : brut;
  if (RESEAU_PERDU.test(texte)) {
    return { texte: 'Pas de réseau. Vérifie ta connexion, puis réessaie.', deNotreCote: false, brut };
  }
  // A name between French quotes is no jargon.
  const phrase = texte.replace(/«[^»]*»/g, ' ');
  const humain = texte !== ''
    && !/[_{}<>[\]=]/.test(phrase)
    && !JARGON.test(phrase)
    && !/^\s*[a-z0-9_.:-]+\s*$/.test(texte)
    && !ANGLAIS.test(phrase);
  if (humain && statut < 500) return { texte, deNotreCote: false, brut };
  if (humain) return { texte: texte.endsWith('.') ? texte : `${texte}.`, deNotreCote: true, brut };
  return { texte: "Ça n'a pas marché.", deNotreCote: true, brut };
}

function direErreur(echec, reessayer) {
  const c = clair(echec);
  let texte = c.texte;
  if (c.deNotreCote) {
    signalerErreur(c.brut || 'erreur sans texte');
    texte += ' Le souci vient de chez nous, on a été prévenus.';
    if (!reessayer) texte += ' Réessaie dans un instant.';
  }
  dire(texte, 'grave', reessayer);
}

// Shows at once that the button works; the caller gives it back in every case.
function occupe(bouton, texte) {
  const avant = bouton.textContent;
  bouton.disabled = true;
  bouton.setAttribute('aria-busy', 'true');
  bouton.textContent = texte;
  return () => {
    bouton.disabled = false;
    bouton.removeAttribute('aria-busy');
    bouton.textContent = avant;
  };
}

// What leaves fades before it disappears. Gives the pending timer, so that a
// caller can cancel the departure.
function sortir(element, action) {
  element.classList.add('sort');
  return setTimeout(() => {
    element.hidden = true;
    element.classList.remove('sort');
    if (action) action();
  }, 180);
}

function squelette(n) {
  return '<div class="squelette-ligne"><div class="barre"></div><div class="barre"></div></div>'.repeat(n);
}

function tempsRestant(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0 || ms > 3600000) return '';
  const s = Math.ceil(ms / 1000);
  if (s < 60) return `encore ${Math.max(5, Math.ceil(s / 5) * 5)} s`;
  return `encore ${Math.ceil(s / 60)} min`;
}

// The remaining time comes from the rate observed since the first measure.
function avancement(cle, fait, total) {
  let fraction = total > 0 ? fait / total : 0;
  fraction = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  const maintenant = Date.now();
  let debut = debuts.get(cle);
  // A fraction falling back is a transfer that started over.
  if (!debut || fraction < debut.fraction) {
    debut = { temps: maintenant, fraction };
    debuts.set(cle, debut);
  }
  let reste = '';
  if (fraction > 0.05 && fraction < 1 && fraction > debut.fraction) {
    // Whole milliseconds: a rounding residue must not add a step of 5 s.
    reste = tempsRestant(Math.round(((maintenant - debut.temps) / (fraction - debut.fraction)) * (1 - fraction)));
  }
  const pct = Math.floor(fraction * 100);
  return { pct, texte: reste ? `${pct} % · ${reste}` : `${pct} %` };
}

function jauge(pct, label) {
  return `<div class="jauge" role="progressbar" aria-label="${html(label)}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${html(pct)}"><div style="transform: scaleX(${Number(pct) / 100})"></div></div>`;
}

function montrerAvancement(cle, label, fait, total) {
  const zone = $('avancement');
  let ligne = [...zone.children].find((e) => e.dataset.cle === cle);
  if (!total || fait >= total) {
    if (ligne) ligne.remove();
    debuts.delete(cle);
  } else {
    if (!ligne) {
      ligne = document.createElement('div');
      ligne.className = 'avance';
      ligne.dataset.cle = cle;
      zone.appendChild(ligne);
    }
    const a = avancement(cle, fait, total);
    ligne.innerHTML = `<div class="haut">${html(label)}<span class="pct">${html(a.texte)}</span></div>${jauge(a.pct, label)}`;
  }
  accorderLesBandeaux();
}

// Heights are measured, never guessed; a bottom padding never moves what
// stands above it.
function accorderLesBandeaux() {
  const pied = document.querySelector('footer');
  const zone = $('toasts');
  const principal = document.querySelector('main');
  if (!pied || !zone || !principal) return;
  document.documentElement.style.setProperty('--pied', `${pied.offsetHeight}px`);
  principal.style.paddingBottom = `${12 + zone.offsetHeight}px`;
}

function nb(n, un, plusieurs) {
  return `${n} ${n > 1 ? plusieurs : un}`;
}

const virgule = (x, decimales) => (Math.round(x * 10 ** decimales) / 10 ** decimales).toFixed(decimales).replace('.', ',');

function poids(octets) {
  if (octets < 1024) return `${octets} o`;
  if (octets < 1048576) return `${Math.round(octets / 1024)} ko`;
  if (octets < 1073741824) return `${virgule(octets / 1048576, 1)} Mo`;
  return `${virgule(octets / 1073741824, 2)} Go`;
}

function duree(secondes) {
  if (secondes < 90) return `${secondes} ${secondes > 1 ? 'secondes' : 'seconde'}`;
  if (secondes < 5400) return `${Math.round(secondes / 60)} minutes`;
  return `${Math.round(secondes / 3600)} heures`;
}

// The banner and the waiting times follow the current network and session.
function rafraichir() {
  peindre(derniere);
}

// Only a line shown for the first time in its list plays the arrival.
function cleDe(element) {
  let cle = element.dataset.cle;
  if (cle == null) {
    const premier = element.querySelector('.nom')?.firstChild;
    cle = premier ? premier.textContent : element.textContent;
  }
  return (cle ?? '').trim().slice(0, 80);
}

new MutationObserver((changements) => {
  for (const changement of changements) {
    for (const noeud of changement.addedNodes) {
      if (noeud.nodeType !== Node.ELEMENT_NODE) continue;
      if (noeud.tagName !== 'LI' && !noeud.classList.contains('ligne')) continue;
      let vues = clesVues.get(changement.target);
      if (!vues) {
        vues = new Set();
        clesVues.set(changement.target, vues);
      }
      const cle = cleDe(noeud);
      if (vues.has(cle)) continue;
      noeud.classList.add('neuf');
      vues.add(cle);
    }
  }
}).observe(document.body, { childList: true, subtree: true });
