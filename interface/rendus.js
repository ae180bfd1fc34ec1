// The renders page: the green light, the queue and its choices, the recent
// jobs, the late sessions and the render journal. It keeps nothing of its
// own but the late sessions it shows: everything is read from the
// application and repainted from its two events.
'use strict';

const CADRE = window.__VRIX_CADRE__;
const invoke = (nom, args) => CADRE.invoke(nom, args ?? {});
const $ = (id) => document.getElementById(id);
const estObjet = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const ETATS = {
  en_attente: 'en attente',
  en_cours: 'en cours',
  fini: 'fini',
  erreur: 'erreur',
  arretee: 'arrêtée',
  a_regarder: 'à regarder',
};
// The states a job can be put back in the queue from.
const A_RELANCER = new Set(['a_regarder', 'erreur', 'arretee']);
const RECENTES_MAX = 30;
const PLUGINS_MONTRES = 8;

// The last late sessions painted: the buttons name them by their index.
let retard = [];

// A report never throws in turn, or it would report itself again.
function signalerErreur(valeur) {
  try {
    invoke('erreur_panneau', { texte: String(valeur) }).catch(() => {});
  } catch {
    // dropped
  }
}

window.addEventListener('error', (e) => signalerErreur(`${e.message} (${e.filename}:${e.lineno})`));
window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  signalerErreur(r != null && r.stack ? r.stack : r);
});

function html(valeur) {
  return String(valeur ?? '')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;');
}

// The line is never hidden: a live region hidden while its text changes is
// not read out.
function dire(texte, grave = false) {
  const ligne = $('message');
  ligne.textContent = texte ?? '';
  ligne.className = grave ? 'sous grave' : 'sous';
}

// A refusal is shown as it comes.
const direErreur = (e) => dire(e instanceof Error ? e.message : String(e), true);

// A count that is not a positive number shows nothing.
function duree(s) {
  const n = Math.floor(Number(s));
  if (!Number.isFinite(n) || n <= 0) return '';
  const m = Math.floor(n / 60);
  return m >= 1 ? `${m} min ${String(n % 60).padStart(2, '0')} s` : `${n} s`;
}

function quand(s) {
  const n = Number(s);
  if (!s || !Number.isFinite(n)) return 'jamais';
  const d = new Date(n * 1000);
  const deux = (v) => String(v).padStart(2, '0');
  return `${deux(d.getDate())}/${deux(d.getMonth() + 1)}/${deux(d.getFullYear() % 100)} ${deux(d.getHours())}:${deux(d.getMinutes())}`;
}

const pluriel = (n, un, plusieurs) => `${n} ${n > 1 ? plusieurs : un}`;

function ligneMission(m) {
  const stems = m.stems === true;
  const d = duree(m.estime_s);
  const estime = d ? `<span class="sous">, environ ${d}</span>` : '';
  const message = m.message != null && m.message !== '' ? `<div class="sous">${html(m.message)}</div>` : '';
  const libelle = Object.hasOwn(ETATS, m.etat) ? ETATS[m.etat] : m.etat;
  let bouton = '';
  if (A_RELANCER.has(m.etat)) {
    const nom = `Réessayer ${m.titre ?? ''}${stems ? ' avec stems' : ''}`;
    bouton = `<button type="button" data-reessayer="${html(m.id)}" aria-label="${html(nom)}">Réessayer</button>`;
  }
  return `<li><div class="titre">${html(m.titre)}${stems ? ' (stems)' : ''}${estime}${message}</div>`
    + `<span class="etat ${html(m.etat)}">${html(libelle)}</span>${bouton}</li>`;
}

function peindre(etat) {
  const e = estObjet(etat) ? etat : {};
  $('feu-vert').checked = e.feu_vert === true;
  const missions = Array.isArray(e.missions) ? e.missions.filter(estObjet) : [];
  // Waiting jobs belong to the queue above.
  const recentes = missions.filter((m) => m.etat !== 'en_attente').reverse().slice(0, RECENTES_MAX);
  $('stop').hidden = !recentes.some((m) => m.etat === 'en_cours');
  $('vide').hidden = recentes.length > 0;
  $('missions').innerHTML = recentes.map(ligneMission).join('');
  // The event's state carries no journal: the journal stays as it was.
  if (Array.isArray(e.journal)) $('journal').textContent = e.journal.join('\n');
}

const nomDeSession = (als) => String(als ?? '').split('/').pop().replace(/\.als$/i, '');

function peindreRetard(liste) {
  retard = Array.isArray(liste) ? liste : [];
  $('retard-vide').hidden = retard.length > 0;
  $('tout-rendre').hidden = retard.length === 0;
  $('retard').innerHTML = retard.map((s, i) => {
    const nom = nomDeSession(estObjet(s) ? s.als : '');
    return `<li><span class="titre">${html(nom)}</span>`
      + `<button type="button" data-rendre="${i}" aria-label="${html(`Rendre ${nom}`)}">Rendre</button>`
      + `<button type="button" data-stems="${i}" aria-label="${html(`Rendre ${nom} avec stems`)}">Avec stems</button></li>`;
  }).join('');
}

function ligneSession(s, projetCoche) {
  const retenue = s.retenue === true;
  const d = duree(s.estimeS);
  let details = `.als ${quand(s.alsModifieLe)} · export ${quand(s.dernierExportLe)} · ${d ? `environ ${d}` : 'durée inconnue'}`;
  if (!retenue) details += ` · ${html(s.raison)}`;
  return `<li class="session${retenue ? '' : ' ecartee'}"><label>`
    + `<input type="checkbox" data-session="${html(s.cle)}"${retenue ? ' checked' : ''}${projetCoche ? '' : ' disabled'}>`
    + `<span class="titre">${html(s.session)}</span></label><span class="details">${details}</span></li>`;
}

function blocProjet(p) {
  const sessions = Array.isArray(p.sessions) ? p.sessions.filter(estObjet) : [];
  const coche = p.coche === true;
  return `<div class="projet"><label>`
    + `<input type="checkbox" data-projet="${html(p.cle)}"${coche ? ' checked' : ''}>${html(p.titre)}`
    + `<span class="details">${pluriel(sessions.length, 'session', 'sessions')}</span></label>`
    + `<ul>${sessions.map((s) => ligneSession(s, coche)).join('')}</ul></div>`;
}

function peindreChoix(vue) {
  const v = estObjet(vue) ? vue : { total: 0, retenues: 0, retireesParLive: 0, projets: [] };
  const total = Number(v.total) || 0;
  $('rendre-live').checked = v.rendreLive === true;
  $('choix-resume').textContent = total !== 0
    ? `${pluriel(Number(v.retenues) || 0, 'session sera rendue', 'sessions seront rendues')} sur ${pluriel(total, 'en retard', 'en retard')}.`
    : 'Aucune session en retard.';
  $('choix-live').textContent = v.rendreLive === true
    ? 'Les versions live sont rendues comme les autres.'
    : `La règle « versions live » en retire ${pluriel(Number(v.retireesParLive) || 0, 'session', 'sessions')} (« live » dans le nom de la session ou d'un dossier du projet).`;
  const manquants = Array.isArray(v.pluginsManquants) ? v.pluginsManquants : [];
  const plugins = $('choix-plugins');
  plugins.hidden = manquants.length === 0;
  if (manquants.length > 0) {
    const noms = manquants.slice(0, PLUGINS_MONTRES).map((p) => {
      const q = estObjet(p) ? p : {};
      return `${q.nom ?? ''} (${pluriel(Number(q.sessions) || 0, 'session', 'sessions')})`;
    });
    plugins.textContent = `Plugins à installer pour rendre le reste : ${noms.join(', ')}. Cochez une session pour la rendre quand même.`;
  }
  const projets = Array.isArray(v.projets) ? v.projets.filter(estObjet) : [];
  $('choix-projets').innerHTML = projets.map(blocProjet).join('');
}

// Reads one command and paints its answer; a refusal is said and ends there.
async function lire(nom, peindreLa) {
  let reponse;
  try {
    reponse = await invoke(nom);
  } catch (e) {
    direErreur(e);
    return false;
  }
  peindreLa(reponse);
  return true;
}

function rafraichirChoix() {
  return lire('rendus_file', peindreChoix);
}

async function rafraichir() {
  if (!(await lire('rendus_etat', peindre))) return;
  if (!(await lire('rendus_en_retard', peindreRetard))) return;
  rafraichirChoix();
}

// Lighting is set aside: the light is confirmed only as the stored state
// holds it, never on the answer alone.
async function confirmerFeuVert() {
  const lu = await lire('rendus_etat', (etat) => {
    peindre(etat);
    dire(estObjet(etat) && etat.feu_vert === true
      ? 'Feu vert allumé : les rendus partiront au calme.'
      : 'Le feu vert reste éteint : les rendus automatiques sont mis de côté.');
  });
  if (!lu) $('feu-vert').checked = false;
}

// Sends a box's new state; on a refusal the box goes back and the refusal is said.
async function envoyerCase(boite, nom, args) {
  const cochee = boite.checked;
  try {
    await invoke(nom, args(cochee));
    return true;
  } catch (e) {
    boite.checked = !cochee;
    direErreur(e);
    return false;
  }
}

$('feu-vert').addEventListener('change', async () => {
  const boite = $('feu-vert');
  const oui = boite.checked;
  if (!(await envoyerCase(boite, 'rendus_feu_vert', (v) => ({ oui: v })))) return;
  if (oui) await confirmerFeuVert();
  else dire('Feu vert éteint.');
});

$('stop').addEventListener('click', async () => {
  try {
    await invoke('rendus_stop');
    dire("Arrêt demandé : la mission s'arrête proprement, le feu vert est éteint.");
  } catch (e) {
    direErreur(e);
  }
});

$('missions').addEventListener('click', async (e) => {
  const bouton = e.target instanceof Element ? e.target.closest('[data-reessayer]') : null;
  if (!bouton) return;
  try {
    await invoke('rendus_reessayer', { id: bouton.dataset.reessayer });
  } catch (err) {
    direErreur(err);
    return;
  }
  dire('Relancé : il partira au prochain moment calme, feu vert allumé.');
  rafraichir();
});

const demandeDe = (s, stems) => {
  const q = estObjet(s) ? s : {};
  return { als: q.als, projet: q.projectId ? q.projectId : null, stems };
};

async function rendre(i, stems) {
  try {
    await invoke('rendus_ajouter', demandeDe(retard[i], stems));
  } catch (e) {
    direErreur(e);
    return;
  }
  dire('En file.');
  rafraichir();
}

$('retard').addEventListener('click', (e) => {
  const bouton = e.target instanceof Element ? e.target.closest('button') : null;
  if (!bouton) return;
  const i = Number(bouton.dataset.rendre ?? bouton.dataset.stems);
  rendre(i, bouton.dataset.rendre === undefined);
});

$('tout-rendre').addEventListener('click', async () => {
  const liste = retard;
  try {
    for (const s of liste) await invoke('rendus_ajouter', demandeDe(s, false));
  } catch (e) {
    direErreur(e);
    return;
  }
  dire(`${liste.length} rendu${liste.length > 1 ? 's' : ''} en file.`);
  rafraichir();
});

$('choix-projets').addEventListener('change', async (e) => {
  const boite = e.target;
  if (!(boite instanceof HTMLInputElement)) return;
  const genre = boite.dataset.projet !== undefined ? 'projet' : 'session';
  const cle = genre === 'projet' ? boite.dataset.projet : boite.dataset.session;
  if (cle === undefined) return;
  const rendreLa = boite.checked;
  if (!(await envoyerCase(boite, 'rendus_choisir', (v) => ({ genre, cle, rendre: v })))) return;
  if (rendreLa) dire('À rendre.');
  else if (genre === 'projet') dire("Projet décoché : il n'entrera plus dans la file.");
  else dire('Ne sera pas rendue, même si elle change.');
  rafraichirChoix();
});

$('rendre-live').addEventListener('change', async () => {
  if (await envoyerCase($('rendre-live'), 'rendus_live', (v) => ({ oui: v }))) rafraichirChoix();
});

CADRE.event.listen('rendus', (e) => peindre(e?.payload));
CADRE.event.listen('rendus-journal', () => rafraichir());
rafraichir();
