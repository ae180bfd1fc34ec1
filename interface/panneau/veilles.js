// Watched folders, the latest notifications, the banner test and the
// start-at-login question. Every list is repainted whole.
'use strict';

function ligneNouvelle(n) {
  const ouvrir = typeof n.lien === 'string' && n.lien !== ''
    ? `<button type="button" class="mini" data-lien="${html(n.lien)}">Ouvrir</button>`
    : '';
  return `<div class="veille"><div class="nom">${html(n.titre)}<div class="sous">${html(n.corps)}</div></div>${ouvrir}</div>`;
}

function peindreNouvelles(liste) {
  const nouvelles = Array.isArray(liste) ? liste.filter(estObjet) : [];
  $('section-nouvelles').hidden = nouvelles.length === 0;
  $('nouvelles').innerHTML = nouvelles.slice(0, 8).map(ligneNouvelle).join('');
}

function ligneVeille(v) {
  const genre = v.pour_import === true ? "veillé pour l'import" : 'veillé';
  return `<div class="veille"><div class="nom">${html(nomDeDossier(v.dossier))}`
    + `<div class="sous">${genre} · vers ${html(v.projet_titre)}</div></div>`
    + `<button type="button" class="mini" data-cesser="${html(v.id)}">Ne plus veiller</button></div>`;
}

// The help line serves only the empty list.
function peindreVeilles(liste) {
  const veilles = Array.isArray(liste) ? liste.filter(estObjet) : [];
  $('veille-aide').hidden = veilles.length > 0;
  $('veilles').innerHTML = veilles.length > 0
    ? veilles.map(ligneVeille).join('')
    : '<div class="sous">Aucun pour l\'instant.</div>';
}

function repondreDemarrage(actif) {
  $('section-demarrage').hidden = true;
  if (actif !== true) return Promise.resolve();
  return invoke('demarrage_automatique', { actif: true }).then(
    () => confirmer("C'est noté : Vrix se lancera à l'ouverture de ta session."),
    (e) => direErreur(e, () => repondreDemarrage(true)),
  );
}

function poserVeille(dossier, projet, titre) {
  return invoke('veiller', { dossier, projet, titre }).then(
    () => confirmer(`« ${nomDeDossier(dossier)} » est veillé. Ce que tu y exportes sera proposé ici, rien ne part sans toi.`),
    (e) => direErreur(e, () => poserVeille(dossier, projet, titre)),
  );
}

// The row goes before the answer; a refusal brings the list back as it is.
function cesserVeille(bouton) {
  const id = bouton.dataset.cesser;
  bouton.closest('.veille')?.remove();
  return invoke('cesser_veille', { id }).then(
    () => confirmer("Ce dossier n'est plus veillé. Rien n'a été supprimé."),
    async (e) => {
      peindreVeilles(await invoke('veilles'));
      direErreur(e);
    },
  );
}

document.addEventListener('click', (e) => {
  const cible = e.target instanceof Element ? e.target.closest('[data-lien],[data-cesser]') : null;
  if (!cible) return;
  if (cible.dataset.lien !== undefined) invoke('ouvrir_lien', { lien: cible.dataset.lien }).catch((err) => direErreur(err));
  else cesserVeille(cible);
});

$('essai-notif').addEventListener('click', async () => {
  const rendre = occupe($('essai-notif'), 'Envoi…');
  try {
    const accepte = await invoke('essayer_notification');
    $('essai-retour').textContent = accepte === false
      ? 'Ton système refuse les bannières pour Vrix. Les notifications restent visibles ici, dans ce panneau.'
      : "Bannière envoyée. Si rien n'apparaît, vérifie les réglages de notifications de ton système pour Vrix.";
  } finally {
    rendre();
  }
});

$('demarrage-oui').addEventListener('click', () => repondreDemarrage(true));
$('demarrage-non').addEventListener('click', () => repondreDemarrage(false));

// A watch without a project means nothing: the project comes first.
$('ajouter-veille').addEventListener('click', async () => {
  const choix = $('projets');
  if (choix.value === '') {
    dire("Choisis d'abord le projet à nourrir dans la liste, puis reprends.");
    await chargerProjets();
    choix.focus();
    return;
  }
  const projet = choix.value;
  const titre = choix.selectedOptions[0]?.textContent ?? '';
  const dossier = await invoke('choisir_dossier');
  if (dossier == null) return;
  await poserVeille(dossier, projet, titre);
});

// Asked only after a first notification: earlier, it would read as an intrusion.
ecouter('proposer-demarrage', async () => {
  if ((await invoke('demarrage_actif')) === true) return;
  $('section-demarrage').hidden = false;
  ouvrirPanneau();
});

ecouter('nouvelles', peindreNouvelles);
ecouter('veilles-changees', peindreVeilles);
