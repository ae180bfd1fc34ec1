// Session and network state, the update and welcome cards, the footer, and the
// start-up that fills the page. Loaded last: it calls every area by name.
'use strict';

function direQui(etat) {
  const e = estObjet(etat) ? etat : {};
  session = { connecte: e.connecte === true, jeton_valide: e.jeton_valide === true, courriel: e.courriel ?? null };
  let qui = 'session expirée';
  if (!session.connecte) qui = 'non connecté';
  else if (session.jeton_valide) qui = typeof session.courriel === 'string' && session.courriel !== '' ? session.courriel : 'connecté';
  $('qui').textContent = qui;
  rafraichir();
}

// Nothing installs by itself: the panel only proposes.
function proposerMaj(version) {
  if (typeof version !== 'string' || version === '') return;
  $('maj-quoi').textContent = `Vrix ${version} remplacera la version installée. L'application se relancera, et ce qui attend repartira ensuite.`;
  $('maj').hidden = false;
}

function montrerAccueil(ou) {
  if (typeof ou !== 'string' || ou === '') return;
  $('accueil-ou').textContent = `Tu retrouveras ce panneau ${ou}.`;
  $('accueil').hidden = false;
}

$('maj-installer').addEventListener('click', () => {
  const bouton = $('maj-installer');
  const rendre = occupe(bouton, 'Installation…');
  // On success the application restarts and the page goes with it.
  invoke('maj_installer').catch((e) => {
    rendre();
    direErreur(e, () => bouton.click());
  });
});

$('accueil-compris').addEventListener('click', () => {
  $('accueil').hidden = true;
  invoke('accueil_vu');
});

ecouter('maj-prete', proposerMaj);

ecouter('reseau', (charge) => {
  if (!estObjet(charge)) return;
  const revenu = reseau.en_ligne === false && charge.en_ligne === true;
  reseau = charge;
  rafraichir();
  // The project list may have failed during the outage.
  if (revenu) {
    projetsCharges = false;
    chargerProjets();
  }
});

// A login in the main window wakes the panel up; the activities stay.
ecouter('session-changee', (charge) => {
  if (!estObjet(charge)) return;
  direQui(charge);
  projetsCharges = false;
  $('projets').innerHTML = '<option value="">Chargement des projets…</option>';
  chargerProjets();
});

// An outage banner must count on, or the user believes the application frozen.
setInterval(() => {
  invoke('etat_reseau').then((r) => {
    if (estObjet(r)) reseau = r;
    rafraichir();
  });
}, 30000);

async function demarrer() {
  const r = await invoke('etat_reseau');
  if (estObjet(r)) reseau = r;
  direQui(await invoke('etat_session'));
  peindre(await invoke('file'));
  peindreVeilles(await invoke('veilles'));
  peindreNouvelles(await invoke('nouvelles'));
  peindrePlan(await invoke('import_plan'));
  proposerMaj(await invoke('maj_disponible'));
  montrerAccueil(await invoke('accueil'));
  const version = await invoke('version');
  if (typeof version === 'string') $('version').textContent = `Vrix ${version}`;
  direMiroir(await invoke('miroir_etat'));
  direPlace(await invoke('place_etat'));
  invoke('stockage_etat').then((etat) => direStockage(etat), () => {});
  direCanari(await invoke('canari_phrase'));
  accorderLesBandeaux();
  window.addEventListener('resize', accorderLesBandeaux);
  chargerProjets();
  chargerActivites();
}

demarrer();
