// Folder import, file versions and the project list. The plan lives on the
// native side: the page paints the last plan it received and sends the
// user's corrections, which come back as a whole new plan.
'use strict';

let projetsConnus = [];
let planCourant = null;
let versionsDe = null;

const texteNonVide = (v) => typeof v === 'string' && v !== '';

async function chargerProjets() {
  if (projetsCharges) return;
  const choix = $('projets');
  let reponse;
  try {
    reponse = await invoke('liste_projets');
  } catch (e) {
    choix.innerHTML = `<option value="">${html(clair(e).texte)}</option>`;
    return;
  }
  const projets = Array.isArray(reponse) ? reponse.filter(estObjet) : [];
  if (projets.length === 0) {
    choix.innerHTML = '<option value="">Aucun projet trouvé</option>';
    return;
  }
  // A title that comes back ("Freestyle" at nine artists) needs its folder,
  // or the lines cannot be told apart.
  const porteurs = new Map();
  for (const p of projets) porteurs.set(p.titre, (porteurs.get(p.titre) ?? 0) + 1);
  projetsConnus = projets.map((p) => {
    const titre = String(p.titre ?? '');
    const partage = porteurs.get(p.titre) > 1 && texteNonVide(p.dossier);
    return { ...p, nom: partage ? `${titre} · ${p.dossier}` : titre };
  });
  choix.innerHTML = '<option value="">Choisis un projet…</option>'
    + projetsConnus.map((p) => `<option value="${html(p.id)}">${html(p.nom)}</option>`).join('');
  // Nothing preselected: a careless click must not send a folder into the
  // first project of the list.
  choix.value = '';
  projetsCharges = true;
}

function nomDeDossier(chemin) {
  const texte = String(chemin ?? '');
  const morceaux = texte.split(/[/\\]/).filter((m) => m !== '');
  return morceaux.length > 0 ? morceaux.at(-1) : texte;
}

const lotsDe = (plan) => (plan && Array.isArray(plan.lots) ? plan.lots.filter(estObjet) : []);
const neufsDe = (lot) => (Array.isArray(lot.fichiers) ? lot.fichiers : []).filter((f) => estObjet(f) && f.sort === 'neuf');
const octetsDe = (fichiers) => fichiers.reduce((s, f) => s + (Number(f.taille) || 0), 0);

function cibleDuLot(lot) {
  if (texteNonVide(lot.projet_titre)) return `→ ${html(lot.projet_titre)}`;
  if (lot.a_creer === true) return '<span class="etat neuf">projet à créer</span>';
  return '<span class="etat vieux">aucun projet ne correspond</span>';
}

function ligneLot(lot) {
  const id = html(lot.id);
  const aProjet = texteNonVide(lot.projet);
  const neufs = neufsDe(lot);
  const octets = octetsDe(neufs);
  const detail = [nb(neufs.length, 'fichier', 'fichiers')];
  if (octets !== 0) detail.push(poids(octets));
  if (texteNonVide(lot.artiste)) detail.push(`artiste : ${lot.artiste}`);
  const options = [
    '<option value="">Choisir</option>',
    `<option value="+"${lot.a_creer === true ? ' selected' : ''}>+ créer ce projet</option>`,
    ...projetsConnus.map((p) => {
      const choisi = aProjet && p.id === lot.projet ? ' selected' : '';
      return `<option value="${html(p.id)}"${choisi}>${html(p.nom)}</option>`;
    }),
  ];
  const coche = lot.retenu === true ? ' checked' : '';
  const bloque = !aProjet && lot.a_creer !== true ? ' disabled' : '';
  return `<div class="veille"><input type="checkbox" data-lot="${id}"${coche}${bloque}>`
    + `<div class="nom">${html(lot.titre)} ${cibleDuLot(lot)}<div class="sous">${html(detail.join(' · '))}</div></div>`
    + `<select class="cible" data-cible="${id}">${options.join('')}</select></div>`;
}

function resumeDuPlan(plan, lots, retenus) {
  const neufs = retenus.flatMap(neufsDe);
  const n = neufs.length;
  const comptes = [
    [plan.deja_envoyes, (c) => nb(c, 'déjà envoyé', 'déjà envoyés')],
    [plan.doublons, (c) => nb(c, 'doublon', 'doublons')],
    [plan.sessions, (c) => nb(c, 'session non importée', 'sessions non importées')],
    [plan.sans_projet, (c) => `${c} sans projet`],
  ].filter(([c]) => Number(c) > 0)
    .map(([c, texte]) => ` · <span class="insecable">${html(texte(Number(c)))}</span>`)
    .join('');
  const L = lots.length;
  return `<div><b>${L}</b> ${L > 1 ? 'dossiers lus' : 'dossier lu'} dans ${html(plan.racine)}</div>`
    + `<div><b>${n}</b> ${n > 1 ? 'fichiers' : 'fichier'} à envoyer (${html(poids(octetsDe(neufs)))})${comptes}</div>`;
}

function peindrePlan(plan) {
  planCourant = estObjet(plan) ? plan : null;
  if (planCourant === null) {
    $('import-resume').innerHTML = '';
    $('import-lots').innerHTML = '';
    $('import-exclusions').textContent = '';
    $('import-valider').hidden = true;
    return;
  }
  const lots = lotsDe(planCourant);
  const retenus = lots.filter((l) => l.retenu === true);
  $('import-resume').innerHTML = resumeDuPlan(planCourant, lots, retenus);
  $('import-lots').innerHTML = lots.map(ligneLot).join('');
  const ecartes = Array.isArray(planCourant.exclusions) ? planCourant.exclusions.map((e) => String(e ?? '')) : [];
  $('import-exclusions').textContent = ecartes.length === 0
    ? ''
    : `Écarté : ${ecartes.slice(0, 6).join(' · ')}${ecartes.length > 6 ? ' …' : ''}`;
  // Plan-only mode never offers to write: unticking the box is the only way.
  $('import-valider').hidden = $('import-lecture-seule').checked || retenus.length === 0;
}

async function lirePlan(chemin) {
  const rendre = occupe($('import-choisir'), 'Lecture…');
  dire("Lecture de l'arborescence, rien n'est écrit.");
  try {
    peindrePlan(await invoke('import_lire', { racine: chemin }));
    confirmer('Plan prêt. Relis-le avant de valider.');
  } catch (e) {
    direErreur(e, () => lirePlan(chemin));
  } finally {
    rendre();
  }
}

function retenusDuPlan() {
  return lotsDe(planCourant).filter((l) => l.retenu === true && texteNonVide(l.projet));
}

// Watching is a choice made folder by folder, never a consequence of importing.
function proposerSurveillance(lots) {
  const liste = Array.isArray(lots) ? lots.filter(estObjet) : [];
  $('section-surveiller').hidden = liste.length === 0;
  $('surveillables').innerHTML = liste.map((l) => `<div class="veille"><input type="checkbox" data-surveiller="${html(l.id)}">`
    + `<div class="nom">${html(l.titre)}<div class="sous">vers ${html(l.projet_titre)}</div></div></div>`).join('');
}

function surveillerLot(boite) {
  const lot = lotsDe(planCourant).find((l) => String(l.id) === boite.dataset.surveiller);
  if (!lot || !boite.checked) return;
  boite.disabled = true;
  invoke('surveiller_import', { dossier: lot.dossier, projet: lot.projet, titre: lot.projet_titre }).then(
    () => confirmer(`« ${lot.titre} » est veillé. Ce qui s'y ajoute sera proposé ici.`),
    (e) => {
      boite.checked = false;
      boite.disabled = false;
      direErreur(e);
    },
  );
}

function confirmationImport(reponse) {
  const r = estObjet(reponse) ? reponse : {};
  const [mis, deja, crees] = [r.mis, r.deja, r.crees].map((v) => Number(v) || 0);
  const morceaux = [];
  if (crees !== 0) morceaux.push(nb(crees, 'projet créé', 'projets créés'));
  morceaux.push(mis !== 0 ? `${nb(mis, 'fichier mis', 'fichiers mis')} en file. L'envoi commence.` : 'Rien à envoyer.');
  // Always told: it explains why an import of 40 GB sends nothing after a
  // change of computer.
  if (deja !== 0) morceaux.push(`${deja} déjà chez Vrix, ${deja > 1 ? 'non renvoyés' : 'non renvoyé'}.`);
  return morceaux.join(' · ');
}

function peindreVersions(reponse) {
  versionsDe = estObjet(reponse) ? reponse : null;
  const zone = $('versions-liste');
  if (versionsDe === null) {
    zone.innerHTML = '';
    return;
  }
  const versions = Array.isArray(versionsDe.versions) ? versionsDe.versions.filter(estObjet) : [];
  const lignes = versions.map((v) => {
    const actuelle = v.courante === true;
    const texte = `Version ${html(v.no)} · ${html(v.quand)} · ${html(poids(Number(v.taille) || 0))}${actuelle ? ' · actuelle' : ''}`;
    const bouton = actuelle ? '' : `<button type="button" class="mini" data-restaurer="${html(v.no)}">Reposer à côté</button>`;
    return `<div class="version"><span>${texte}</span>${bouton}</div>`;
  });
  zone.innerHTML = `<p class="sous">${html(versionsDe.nom)} · ${nb(versions.length, 'version', 'versions')} sur Vrix</p>${lignes.join('')}`;
}

async function choisirVersions() {
  const rendre = occupe($('versions-choisir'), 'Lecture…');
  try {
    const reponse = await invoke('versions_choisir');
    if (reponse != null) {
      peindreVersions(reponse);
      const combien = estObjet(reponse) && Array.isArray(reponse.versions) ? reponse.versions.length : 0;
      if (combien < 2) dire("Ce fichier n'a qu'une version sur Vrix.");
    }
  } catch (e) {
    direErreur(e, choisirVersions);
  } finally {
    rendre();
  }
}

async function restaurerVersion(bouton) {
  const chemin = versionsDe.chemin;
  const no = Number(bouton.dataset.restaurer);
  const rendre = occupe(bouton, 'Récupération…');
  try {
    const copie = await invoke('version_restaurer', { chemin, no });
    // The copy's folder and name: enough to find it, short enough to read.
    confirmer(`Version ${no} posée à côté : ${String(copie ?? '').split('/').slice(-2).join('/')}`);
  } catch (e) {
    direErreur(e);
  } finally {
    rendre();
  }
}

$('import-choisir').addEventListener('click', async () => {
  // A refusal of the picker is left to the page-wide report.
  const chemin = await invoke('import_choisir');
  if (chemin != null) await lirePlan(chemin);
});

$('import-lecture-seule').addEventListener('change', () => peindrePlan(planCourant));

$('import-valider').addEventListener('click', async () => {
  const bouton = $('import-valider');
  const rendre = occupe(bouton, 'Envoi…');
  try {
    confirmer(confirmationImport(await invoke('import_valider')));
    proposerSurveillance(retenusDuPlan());
  } catch (e) {
    direErreur(e, () => bouton.click());
  } finally {
    rendre();
  }
});

$('versions-choisir').addEventListener('click', () => choisirVersions());

$('versions-liste').addEventListener('click', (e) => {
  const bouton = e.target instanceof Element ? e.target.closest('[data-restaurer]') : null;
  if (!bouton || versionsDe === null) return;
  restaurerVersion(bouton);
});

document.addEventListener('click', (e) => {
  const boite = e.target instanceof Element ? e.target.closest('[data-surveiller],[data-lot]') : null;
  if (!boite) return;
  if (boite.dataset.surveiller !== undefined) {
    surveillerLot(boite);
    return;
  }
  const avant = !boite.checked;
  invoke('import_ajuster', { lot: boite.dataset.lot, retenu: boite.checked }).catch((err) => {
    boite.checked = avant;
    direErreur(err);
  });
});

// "+ créer ce projet" is no project: it asks for one at validation, under the
// folder's name. The title sent is the option's text, a shared title with its folder.
document.addEventListener('change', (e) => {
  const choix = e.target instanceof Element ? e.target.closest('select[data-cible]') : null;
  if (!choix) return;
  const valeur = choix.value;
  const creer = valeur === '+';
  const titre = valeur !== '' && !creer ? choix.selectedOptions[0]?.textContent ?? null : null;
  invoke('import_ajuster', { lot: choix.dataset.cible, projet: creer ? '' : valeur, projetTitre: titre, creer })
    .catch((err) => direErreur(err));
});

ecouter('plan-import', peindrePlan);
