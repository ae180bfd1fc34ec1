// The upload list: the strip of spotted files, one row per task, the banner
// that says why nothing moves, and the gestures on rows.
'use strict';

// The state each task had at the last paint that showed it as a row: only a
// change seen while the panel is open plays the check mark.
const etatsAvant = new Map();

const maintenantUnix = () => Math.floor(Date.now() / 1000);
const attendent = (n) => nb(n, 'piste attend', 'pistes attendent');

function peindreReperes(reperes) {
  $('reperes').hidden = reperes.length === 0;
  if (reperes.length === 0) return;
  const total = reperes.reduce((s, t) => s + (Number(t.taille) || 0), 0);
  $('repere-combien').textContent = reperes.length === 1
    ? `1 nouveau fichier repéré (${poids(total)}).`
    : `${reperes.length} nouveaux fichiers repérés (${poids(total)}).`;
  const titres = [...new Set(reperes.map((t) => t.projet_titre ?? ''))];
  let projets = titres.slice(0, 3).join(', ');
  if (titres.length === 4) projets += ' et 1 autre';
  else if (titres.length > 4) projets += ` et ${titres.length - 3} autres`;
  let noms = reperes.slice(0, 4).map((t) => t.nom ?? '').join(', ');
  if (reperes.length > 4) noms += '…';
  $('repere-detail').textContent = `Vers ${projets} · ${noms}`;
}

function partTitre(t) {
  if (t.projet_titre) return `${html(t.projet_titre)} · `;
  if (!t.projet) return 'sans projet · ';
  return '';
}

function ligneTache(t) {
  const taille = Number(t.taille) || 0;
  const base = `${partTitre(t)}${html(poids(taille))}`;
  let detail = base;
  let pastille;
  let bouton = '';
  let barre = '';
  const id = html(t.id);
  if (t.etat === 'encours') {
    const a = avancement(t.id, Number(t.envoye) || 0, taille);
    pastille = `<span class="pastille">${html(a.texte)}</span>`;
    barre = jauge(a.pct, t.nom);
  } else if (t.etat === 'attente') {
    pastille = '<span class="pastille sous">En attente</span>';
    if (t.depuis) detail += ` · attend depuis ${html(duree(Math.max(0, maintenantUnix() - Number(t.depuis))))}`;
  } else if (t.etat === 'fait') {
    const avant = etatsAvant.get(t.id);
    const juste = avant !== undefined && avant !== 'fait' ? ' juste' : '';
    pastille = `<span class="pastille fait${juste}">Déposé</span>`;
    bouton = `<button type="button" class="mini" data-retirer="${id}" aria-label="Retirer">×</button>`;
  } else if (t.etat === 'echec') {
    pastille = '<span class="pastille echec">Échec</span>';
    if (t.message != null) detail = `${t.projet_titre ? `${html(t.projet_titre)} · ` : ''}${html(clair(t.message).texte)}`;
    bouton = `<button type="button" class="mini" data-relancer="${id}">Réessayer</button>`;
  } else {
    // A state this page does not know: the name and size, nothing to press.
    pastille = '<span class="pastille sous"></span>';
  }
  return `<div class="ligne"><div class="nom">${html(t.nom)}<div class="sous">${detail}</div>${barre}</div>${pastille}${bouton}</div>`;
}

function peindre(liste) {
  derniere = Array.isArray(liste) ? liste.filter(estObjet) : [];
  const reperes = derniere.filter((t) => t.etat === 'repere');
  const lignes = derniere.filter((t) => t.etat !== 'aiguillage' && t.etat !== 'repere');
  peindreReperes(reperes);
  $('vide').hidden = derniere.length > 0;
  $('liste').innerHTML = lignes.map(ligneTache).join('');
  for (const t of lignes) etatsAvant.set(t.id, t.etat);
  peindreBandeau(lignes);
  $('nettoyer').hidden = !lignes.some((t) => t.etat === 'fait');
  $('resume').textContent = '';
}

function peindreBandeau(lignes) {
  const bandeau = $('bandeau');
  const enAttente = lignes.filter((t) => t.etat === 'attente' || t.etat === 'encours').length;
  let texte = '';
  let genre = '';
  if (reseau.en_ligne === false) {
    const depuis = reseau.coupe_depuis != null ? ` depuis ${duree(reseau.coupe_depuis)}` : '';
    const quoi = enAttente > 0 ? ` ${attendent(enAttente)}, rien n'est perdu.` : '';
    texte = `Pas de réseau${depuis}.${quoi} Vrix repartira tout seul au retour.`;
    genre = 'attention';
  } else if (session.connecte && !session.jeton_valide) {
    texte = 'Ta session a expiré. Ouvre la fenêtre Vrix pour te reconnecter ; ce qui attend repartira ensuite.';
    genre = 'grave';
  } else if (!session.connecte && enAttente > 0) {
    texte = `Connecte-toi dans la fenêtre Vrix : ${attendent(enAttente)}.`;
    genre = 'grave';
  }
  bandeau.className = genre ? `bandeau ${genre}` : 'bandeau';
  bandeau.textContent = texte;
  bandeau.hidden = texte === '';
  accorderLesBandeaux();
}

// The row changes at once; the next list from the application settles it.
function relancerTache(id) {
  peindre(derniere.map((t) => (t.id === id ? { ...t, etat: 'attente', message: null, depuis: maintenantUnix() } : t)));
  invoke('relancer', { id }).catch((e) => direErreur(e));
}

// On failure the list kept at the click comes back, even if a newer list
// was painted meanwhile: the next list corrects it.
function retirerPuis(garder, commande, args) {
  const avant = derniere;
  peindre(avant.filter(garder));
  invoke(commande, args).catch((e) => {
    peindre(avant);
    direErreur(e);
  });
}

document.addEventListener('click', (e) => {
  const cible = e.target instanceof Element ? e.target.closest('[data-relancer],[data-retirer]') : null;
  if (!cible) return;
  if (cible.dataset.relancer !== undefined) relancerTache(cible.dataset.relancer);
  else retirerPuis((t) => t.id !== cible.dataset.retirer, 'retirer', { id: cible.dataset.retirer });
});

$('nettoyer').addEventListener('click', () => retirerPuis((t) => t.etat !== 'fait', 'nettoyer'));

$('envoyer-reperes').addEventListener('click', async () => {
  const bouton = $('envoyer-reperes');
  const rendre = occupe(bouton, 'Envoi…');
  try {
    const n = await invoke('envoyer_reperes');
    if (typeof n === 'number' && n > 0) {
      confirmer(`${nb(n, 'fichier part', 'fichiers partent')} vers Vrix. L'avancée s'affiche ici et dans la barre des menus.`);
    }
  } catch (err) {
    direErreur(err, () => bouton.click());
  } finally {
    rendre();
  }
});

ecouter('file-changee', (liste) => peindre(liste));

function suivreTransfert(prefixe, mot) {
  return (charge) => {
    const c = estObjet(charge) ? charge : {};
    montrerAvancement(`${prefixe}-${c.projet}`, `${mot} : ${c.fait} sur ${c.total}`, c.fait, c.total);
  };
}

ecouter('montee', suivreTransfert('montee', 'Envoi'));
ecouter('descente', suivreTransfert('descente', 'Réception'));

ecouter('import-repere', (charge) => {
  const c = estObjet(charge) ? charge : {};
  dire(`« ${c.nom} » repéré pour « ${c.projet_titre} ». Il attend ton accord.`);
});
