// Space, storage and mirror lines.
'use strict';

// Gigabytes here are 10^9 bytes, one decimal, as the native sentences write them.
const enGo = (octets) => virgule((Number(octets) || 0) / 1e9, 1);

// Field id, settings key, default for an entry that is empty or makes no sense.
const CHAMPS_STOCKAGE = [
  ['stockage-delai', 'delai_jours', 30],
  ['stockage-derniers', 'derniers', 5],
  ['stockage-limite', 'limite_go', 0],
];

const entier = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

function direMiroir(etat) {
  if (!estObjet(etat)) return;
  const phrase = typeof etat.phrase === 'string' ? etat.phrase : '';
  $('miroir').textContent = phrase;
  $('miroir').hidden = phrase === '';
  if (phrase !== '') {
    montrerAvancement('miroir', '', 0, 0);
    return;
  }
  const faits = entier(etat.faits);
  const total = entier(etat.total);
  const octets = entier(etat.octets);
  const octetsTotal = entier(etat.octets_total);
  const label = `Envoi du dossier vers Vrix : ${nb(faits, 'fichier', 'fichiers')} sur ${total}, ${enGo(octets)} Go sur ${enGo(octetsTotal)} Go`;
  if (octetsTotal !== 0) montrerAvancement('miroir', label, octets, octetsTotal);
  else montrerAvancement('miroir', label, faits, total);
}

function direPlace(etat) {
  if (!estObjet(etat) || typeof etat.phrase !== 'string' || etat.phrase === '') return;
  $('place').textContent = etat.phrase;
  $('place').hidden = false;
}

// A failed read goes to the page-wide report; the line keeps its sentence.
setInterval(() => {
  invoke('place_etat').then(direPlace);
}, 60000);

function direCanari(phrase) {
  if (typeof phrase !== 'string' || phrase === '') return;
  $('canari').textContent = `Contrôle de la nuit : ${phrase}`;
  $('canari').hidden = false;
}

function direStockage(etat) {
  if (!estObjet(etat) || !estObjet(etat.reglages)) return;
  const r = etat.reglages;
  const actif = r.actif === true;
  $('stockage').hidden = false;
  $('stockage-actif').checked = actif;
  // What the user is typing stays.
  for (const [id, cle] of CHAMPS_STOCKAGE) {
    const champ = $(id);
    if (document.activeElement !== champ) champ.value = r[cle] == null ? '' : String(r[cle]);
  }
  $('stockage-phrase').textContent =
    `${enGo(etat.octets)} Go pour ${nb(entier(etat.projets), 'projet', 'projets')}, ${enGo(etat.libres)} Go libres`;
  const aLiberer = entier(etat.a_liberer);
  let suite;
  if (!actif) suite = `Coupé : tout reste sur ${CE_POSTE}.`;
  else if (aLiberer > 0) {
    suite = `${nb(aLiberer, 'projet dort', 'projets dorment')} : ${enGo(etat.octets_a_liberer)} Go à rendre s'ils sont identiques sur Vrix.`;
  } else suite = "Rien à libérer pour l'instant.";
  if (actif && entier(etat.quarantaine) > 0) {
    suite += ` ${enGo(etat.quarantaine)} Go déjà partis seront rendus au disque d'ici un jour.`;
  }
  $('stockage-suite').textContent = suite;
  $('stockage-passer').hidden = !(actif && aLiberer > 0);
}

async function relireStockage() {
  direStockage(await invoke('stockage_etat'));
}

async function reglerStockage() {
  const reglages = { actif: $('stockage-actif').checked };
  for (const [id, cle, defaut] of CHAMPS_STOCKAGE) {
    const n = Number.parseInt($(id).value, 10);
    reglages[cle] = Number.isNaN(n) || n < 0 ? defaut : n;
  }
  try {
    await invoke('stockage_regler', { reglages });
    await relireStockage();
    confirmer('Réglage noté.');
  } catch (e) {
    direErreur(e);
  }
}

for (const id of ['stockage-actif', ...CHAMPS_STOCKAGE.map(([i]) => i)]) {
  $(id).addEventListener('change', reglerStockage);
}

$('stockage-passer').addEventListener('click', async () => {
  const rendre = occupe($('stockage-passer'), 'Vérification sur Vrix…');
  try {
    const r = await invoke('stockage_passer');
    const projets = entier(estObjet(r) ? r.projets : 0);
    if (projets > 0) {
      confirmer(`${nb(projets, 'projet repasse', 'projets repassent')} en ligne seulement : ${enGo(r.octets)} Go rendus au disque d'ici un jour. Ils restent sur Vrix, « Ouvrir » les retélécharge.`);
    } else {
      confirmer("Rien n'est parti : ce qui dort n'est pas encore identique sur Vrix, ou est ouvert.");
    }
    await relireStockage();
  } catch (e) {
    direErreur(e);
  } finally {
    rendre();
  }
});

ecouter('miroir', direMiroir);
ecouter('canari', direCanari);
