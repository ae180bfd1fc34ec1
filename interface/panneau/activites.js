// The user's activities, the folder this computer follows for each, and the
// tree of the current one's projects. Every list, path, state and count is
// the application's; the page shows them and sends the gestures.
'use strict';

let activites = [];
let activiteCourante = null;
// Project id → automatic import; a project left out counts as on.
let importAuto = {};
let filtreEnAttente = null;
// Only the latest tree read paints: a slow answer must not show another
// activity or an older search under the current one.
let lectureArbre = 0;

// Maps, so that a state named like an object's own key finds nothing.
const classeEtat = new Map([
  ['suivi', 'ok'], ['envoye', 'ok'], ['a_envoyer', ''], ['a_recevoir', ''],
  ['modifie', 'vieux'], ['conflit', 'mal'], ['hors_site', 'mal'],
]);
const nomEtat = new Map([
  ['suivi', 'suivi'], ['envoye', 'envoyé'], ['a_envoyer', 'à envoyer'], ['a_recevoir', 'à recevoir'],
  ['modifie', 'modifié localement'], ['conflit', 'en conflit'], ['hors_site', 'plus chez Vrix'],
]);

const AUCUNE_ACTIVITE = "Aucune activité pour l'instant. Crée ou rejoins un studio ou une activité artiste sur le site.";

// A count the application did not write as a number counts for nothing.
const compte = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const renseigne = (v) => v != null && v !== '';
const aDossier = (a) => renseigne(a.dossier);
const s = (n) => (n > 1 ? 's' : '');

function chezMoi(c) {
  if (c == null) return '';
  return String(c).replace(/^\/(?:Users|home)\/[^/]+/, '~');
}

function accorder(n, nom) {
  const texte = String(nom);
  if (!(n > 1) || !/^(suivi|envoyé|modifié)/.test(texte)) return texte;
  const blanc = texte.indexOf(' ');
  return blanc < 0 ? `${texte}s` : `${texte.slice(0, blanc)}s${texte.slice(blanc)}`;
}

function rejouer(attribut, id) {
  return () => {
    const cible = [...$('arbre').querySelectorAll(`[${attribut}]`)].find((el) => el.getAttribute(attribut) === id);
    if (cible) cible.click();
  };
}

function peindreActivites() {
  $('activites').innerHTML = activites.map((a) => {
    const actif = a.org === activiteCourante ? ' actif' : '';
    const suivie = aDossier(a) ? ' · suivie' : '';
    return `<button type="button" class="mini${actif}" data-activite="${html(a.org)}">${html(a.nom)} <span class="sous">· ${html(a.genre_lisible)}${suivie}</span></button>`;
  }).join('');
  const bloc = $('activite-dossier');
  const courante = activiteCourante == null ? undefined : activites.find((a) => a.org === activiteCourante);
  if (!courante) {
    bloc.innerHTML = '';
    $('activite-filtre').hidden = true;
    return;
  }
  $('activite-filtre').hidden = false;
  const org = html(courante.org);
  if (aDossier(courante)) {
    bloc.innerHTML = `<span title="${html(courante.dossier)}">${html(chezMoi(courante.dossier))}</span>`
      + '<div class="boutons-dossier">'
      + `<button type="button" class="mini" data-finder="${org}">Ouvrir dans ${html(FINDER)}</button>`
      + `<button type="button" class="mini" data-choisir="${org}">Changer de dossier…</button>`
      + `<button type="button" class="mini" data-cesser-suivi="${org}">Ne plus suivre</button></div>`;
  } else {
    bloc.innerHTML = `Aucun dossier suivi pour cette activité sur ${html(CE_POSTE)}. Chaque sous-dossier qui contient de l'audio devient un projet ; rien n'est envoyé ni supprimé sans toi.`
      + `<div class="boutons-dossier"><button type="button" class="mini" data-choisir="${org}">Choisir le dossier…</button></div>`;
  }
}

async function chargerActivites() {
  let liste;
  try {
    liste = await invoke('activites');
  } catch (e) {
    activites = [];
    activiteCourante = null;
    peindreActivites();
    lectureArbre += 1;
    erreurArbre(e);
    return;
  }
  activites = Array.isArray(liste) ? liste.filter(estObjet) : [];
  if (!activites.some((a) => a.org === activiteCourante)) {
    activiteCourante = (activites.find(aDossier) ?? activites[0])?.org ?? null;
  }
  peindreActivites();
  if (activiteCourante == null) {
    lectureArbre += 1;
    peindreArbre(AUCUNE_ACTIVITE);
    return;
  }
  await rechargerArbre(true);
}

async function rechargerArbre(forme = true) {
  if (activiteCourante == null) return;
  lectureArbre += 1;
  const numero = lectureArbre;
  const org = activiteCourante;
  if (forme) {
    $('arbre').innerHTML = squelette(3);
    $('arbre').setAttribute('aria-busy', 'true');
  }
  const recherche = $('activite-filtre').value.trim() || null;
  try {
    const reglages = await invoke('reglages_import');
    importAuto = estObjet(reglages) ? reglages : {};
  } catch {
    // The boxes keep the former settings.
  }
  let reponse;
  try {
    reponse = await invoke('activite_arbre', { org, recherche });
  } catch (e) {
    if (numero === lectureArbre) erreurArbre(e);
    return;
  }
  if (numero === lectureArbre) peindreArbre(reponse);
}

function resumeProjet(p) {
  if (p.present !== true) return html(`chez Vrix seulement · ${nb(compte(p.pistes_site), 'piste', 'pistes')}`);
  const fichiers = nb(Array.isArray(p.fichiers) ? p.fichiers.length : 0, 'fichier', 'fichiers');
  if (!renseigne(p.id)) return html(`sur le disque seulement · ${fichiers}`);
  const comptes = Object.entries(estObjet(p.comptes) ? p.comptes : {})
    .filter(([, n]) => compte(n) > 0)
    .map(([etat, n]) => `${n} ${accorder(n, nomEtat.get(etat) ?? etat)}`);
  const detail = comptes.length > 0 ? `<span class="comptes"> : ${html(comptes.join(', '))}</span>` : '';
  return `sur le disque · ${html(fichiers)}${detail}`;
}

function boutonsProjet(p) {
  const id = html(p.id);
  const present = p.present === true;
  const comptes = estObjet(p.comptes) ? p.comptes : {};
  let boutons = '';
  if (present) {
    const auto = importAuto[p.id] !== false ? ' checked' : '';
    const garde = p.garde === true ? ' checked' : '';
    boutons += '<div class="reglages-projet">'
      + '<label class="mini" title="Coupée : rien ne monte seul de ce projet ; un dépôt ou un enregistrement d\'une session ouverte depuis Vrix reste permis.">'
      + `<input type="checkbox" data-import="${id}"${auto}> Importation auto</label>`
      + `<label class="mini"><input type="checkbox" data-garder="${id}"${garde}> Garder sur ${html(CE_POSTE)}</label></div>`;
  }
  const aEnvoyer = compte(comptes.a_envoyer) + compte(comptes.modifie) + compte(comptes.conflit);
  if (aEnvoyer > 0) {
    boutons += `<button type="button" class="mini" data-monter="${id}">Envoyer ${nb(aEnvoyer, 'piste', 'pistes')}</button>`;
  }
  const aRecevoir = compte(comptes.a_recevoir);
  if (aRecevoir > 0) {
    boutons += `<button type="button" class="mini" data-recevoir="${id}">Recevoir ${nb(aRecevoir, 'piste', 'pistes')}</button>`;
  } else if (!present) {
    boutons += `<button type="button" class="mini" data-recevoir="${id}">Créer et recevoir</button>`;
  }
  const ouvrir = present ? `Ouvrir dans ${html(FINDER)}` : 'Créer et ouvrir';
  boutons += `<button type="button" class="mini" data-ouvrir="${id}" title="${html(p.chemin ?? '')}">${ouvrir}</button>`;
  return `<div class="boutons-projet">${boutons}</div>`;
}

function ligneFichier(f, page) {
  const sous = renseigne(f.sous_dossier) ? ` · <span class="sous">${html(f.sous_dossier)}</span>` : '';
  const classe = classeEtat.get(f.etat) ?? '';
  return `<div class="veille fichier" title="${html(renseigne(f.chemin) ? f.chemin : 'chez Vrix seulement')}"${page}>`
    + `<div class="nom">${html(f.nom)}${sous}</div><span class="etat${classe ? ` ${classe}` : ''}">${html(f.etat_lisible)}</span></div>`;
}

function blocProjet(p) {
  const present = p.present === true;
  const artiste = renseigne(p.artiste) ? ` · <span class="sous">${html(p.artiste)}</span>` : '';
  const page = renseigne(p.slug) ? ` data-page="${html(p.slug)}"` : '';
  const fichiers = (Array.isArray(p.fichiers) ? p.fichiers.filter(estObjet) : []).map((f) => ligneFichier(f, page));
  return `<details class="projet" data-projet="${html(renseigne(p.id) ? p.id : p.chemin)}"${present ? ' open' : ''}>`
    + `<summary class="veille"><div class="nom">${html(p.titre)}${artiste}<div class="sous">${resumeProjet(p)}</div></div>`
    + `${renseigne(p.id) ? boutonsProjet(p) : ''}</summary>${fichiers.join('')}</details>`;
}

function peindreArbre(reponse) {
  const arbre = $('arbre');
  arbre.removeAttribute('aria-busy');
  if (typeof reponse === 'string') {
    $('activite-ou').textContent = '';
    arbre.innerHTML = `<p class="sous">${html(reponse)}</p>`;
    return;
  }
  const projets = estObjet(reponse) && Array.isArray(reponse.projets) ? reponse.projets.filter(estObjet) : [];
  if (projets.length === 0) {
    $('activite-ou').textContent = '';
    arbre.innerHTML = `<p class="sous">Aucun projet pour l'instant.</p>`;
    return;
  }
  const surDisque = projets.filter((p) => p.present === true).length;
  const ailleurs = reponse.borne === true
    ? "plus de 1000 chez Vrix, les plus récents d'abord"
    : `${projets.length - surDisque} chez Vrix seulement`;
  $('activite-ou').textContent = `${nb(surDisque, 'projet', 'projets')} sur le disque, ${ailleurs}`;
  arbre.innerHTML = projets.map(blocProjet).join('');
}

// Not reported: the sentence is the application's, or the network's.
function erreurArbre(pourquoi) {
  const arbre = $('arbre');
  arbre.removeAttribute('aria-busy');
  $('activite-ou').textContent = '';
  arbre.innerHTML = `<p class="sous">${html(clair(pourquoi).texte)} <button type="button" class="mini" data-reessayer-arbre>Réessayer</button></p>`;
}

$('activites').addEventListener('click', (e) => {
  const puce = e.target instanceof Element ? e.target.closest('[data-activite]') : null;
  if (!puce) return;
  activiteCourante = puce.dataset.activite;
  $('activite-filtre').value = '';
  peindreActivites();
  rechargerArbre(true);
});

$('activite-filtre').addEventListener('input', () => {
  clearTimeout(filtreEnAttente);
  filtreEnAttente = setTimeout(() => rechargerArbre(false), 300);
});

// The system web view shows no confirmation box: the first click arms.
$('activite-dossier').addEventListener('click', async (e) => {
  const bouton = e.target instanceof Element ? e.target.closest('button') : null;
  if (!bouton) return;
  const d = bouton.dataset;
  try {
    if (d.choisir !== undefined) {
      const chemin = await invoke('activite_choisir', { org: d.choisir });
      if (typeof chemin === 'string') confirmer(`Dossier suivi : ${chezMoi(chemin)}. Rien n'est envoyé ni supprimé sans toi.`);
      chargerActivites();
    } else if (d.finder !== undefined) {
      await invoke('activite_finder', { org: d.finder });
    } else if (d.cesserSuivi !== undefined) {
      if (d.arme !== 'oui') {
        d.arme = 'oui';
        bouton.textContent = "Confirmer : ne plus suivre (rien n'est supprimé)";
        return;
      }
      await invoke('activite_oublier', { org: d.cesserSuivi });
      confirmer("Ce dossier n'est plus suivi. Rien n'a été supprimé, ni ici ni sur le site.");
      chargerActivites();
    }
  } catch (err) {
    direErreur(err);
  }
});

const TRANSFERTS = {
  monter: {
    occupe: 'Envoi…', commande: 'activite_monter', attribut: 'data-monter', cle: 'montee',
    pieces: (r) => [
      compte(r.nouveaux) > 0 ? `${r.nouveaux} piste${s(r.nouveaux)} envoyée${s(r.nouveaux)}` : '',
      compte(r.versions) > 0 ? `${r.versions} nouvelle${s(r.versions)} version${s(r.versions)}` : '',
    ],
    fin: '. À retrouver sur la page du projet.',
    rien: 'Rien à envoyer : tout est déjà chez Vrix.',
  },
  recevoir: {
    occupe: 'Réception…', commande: 'activite_descendre', attribut: 'data-recevoir', cle: 'descente',
    pieces: (r) => [
      compte(r.recus) > 0 ? `${r.recus} piste${s(r.recus)} reçue${s(r.recus)}` : '',
      compte(r.conflits) > 0 ? `${r.conflits} en conflit (mise${s(r.conflits)} à côté, rien d'écrasé)` : '',
      compte(r.sautes) > 0 ? `${r.sautes} déjà à jour` : '',
    ],
    fin: '. À retrouver dans le dossier du projet.',
    rien: 'Rien à recevoir : tout est déjà là.',
  },
};

async function transferer(bouton, t, projet) {
  const rendre = occupe(bouton, t.occupe);
  try {
    const bilan = await invoke(t.commande, { org: activiteCourante, projet });
    const pieces = t.pieces(estObjet(bilan) ? bilan : {}).filter((p) => p !== '');
    if (pieces.length > 0) confirmer(`${pieces.join(', ')}${t.fin}`);
    else dire(t.rien);
    // The busy button goes with the new painting.
    rechargerArbre(false);
  } catch (err) {
    rendre();
    direErreur(err, rejouer(t.attribut, projet));
  } finally {
    montrerAvancement(`${t.cle}-${projet}`, '', 0, 0);
  }
}

async function ouvrirProjet(bouton, projet) {
  const rendre = occupe(bouton, 'Ouverture…');
  try {
    await invoke('dossier_ouvrir', { projet });
    rechargerArbre(false);
  } catch (err) {
    direErreur(err, rejouer('data-ouvrir', projet));
  } finally {
    rendre();
  }
}

$('arbre').addEventListener('click', (e) => {
  if (!(e.target instanceof Element)) return;
  if (e.target.closest('[data-reessayer-arbre]')) {
    if (activiteCourante != null) rechargerArbre(true);
    else chargerActivites();
    return;
  }
  const bouton = e.target.closest('button[data-monter],button[data-recevoir],button[data-ouvrir]');
  if (bouton) {
    // A button in a summary must not fold its project.
    e.preventDefault();
    const d = bouton.dataset;
    if (d.monter !== undefined) transferer(bouton, TRANSFERTS.monter, d.monter);
    else if (d.recevoir !== undefined) transferer(bouton, TRANSFERTS.recevoir, d.recevoir);
    else ouvrirProjet(bouton, d.ouvrir);
    return;
  }
  const ligne = e.target.closest('.fichier[data-page]');
  if (ligne) invoke('ouvrir_lien', { lien: `/app/projects/${ligne.dataset.page}` }).catch((err) => direErreur(err));
});

document.addEventListener('change', async (e) => {
  const boite = e.target instanceof HTMLInputElement ? e.target : null;
  if (!boite || (boite.dataset.import === undefined && boite.dataset.garder === undefined)) return;
  const oui = boite.checked;
  const importer = boite.dataset.import !== undefined;
  const projet = importer ? boite.dataset.import : boite.dataset.garder;
  try {
    await invoke(importer ? 'regler_import' : 'garder_sur_le_mac', { projet, oui });
    if (importer) {
      importAuto[projet] = oui;
      confirmer(oui
        ? 'Importation automatique rétablie : ce qui attendait part maintenant.'
        : 'Importation automatique coupée : rien ne monte seul de ce projet.');
    } else {
      confirmer(oui
        ? `Gardé sur ${CE_POSTE} : tout descend, rien ne repart au nuage.`
        : 'Plus gardé : la règle de place s\'applique de nouveau.');
    }
  } catch (err) {
    boite.checked = !oui;
    direErreur(err);
  }
});
