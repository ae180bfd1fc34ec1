// The lines of the uploads panel about the disk: the mirror, the space handed
// back, the nightly check and the storage rule with its settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attente } from './cadre_essai.mjs';
import { fiches, ouvrirLePanneau, demarre, appels, attendre, signalees } from './panneau_commun.mjs';

const emettre = (page, nom, charge) => page.evaluate(([n, c]) => window.__essai.emettre(n, c), [nom, charge]);

const vue = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const ligne = (id) => (el(id).hidden ? null : el(id).textContent);
  return {
    miroir: ligne('miroir'),
    place: ligne('place'),
    canari: ligne('canari'),
    stockage: el('stockage').hidden ? null : {
      ouvert: el('stockage').open,
      actif: el('stockage-actif').checked,
      champs: [el('stockage-delai').value, el('stockage-derniers').value, el('stockage-limite').value],
      phrase: el('stockage-phrase').textContent,
      suite: el('stockage-suite').textContent,
      passer: !el('stockage-passer').hidden,
    },
    avancement: [...el('avancement').children].map((l) => [
      l.dataset.cle, l.querySelector('.haut').firstChild.textContent, l.querySelector('.jauge').getAttribute('aria-valuenow')]),
    message: el('message').hidden ? null : el('message').textContent,
  };
});

async function panneauAvec(reponses) {
  const ouvert = await ouvrirLePanneau({ reponses });
  await demarre(ouvert.page);
  return ouvert;
}

// A storage answer; the rule on with nothing to free unless told.
const stockage = (autres = {}, reglages = {}) => ({
  ...structuredClone(fiches.stockage_etat),
  ...autres,
  reglages: { ...fiches.stockage_etat.reglages, ...reglages },
});

test('au chargement tout est caché ; les réponses nulles ne montrent rien', async () => {
  const { page, contexte, erreurs } = await panneauAvec({});
  const v = await vue(page);
  assert.deepEqual([v.miroir, v.place, v.canari, v.stockage, v.avancement], [null, null, null, null, []]);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('le miroir : phrase d\'arrêt, progression en octets ou en fichiers', async () => {
  const arret = 'Envoi du dossier vers Vrix arrêté : disque plein. Il reprendra au prochain lancement.';
  const { page, contexte, erreurs } = await panneauAvec({ miroir_etat: fiches.miroir_arrete });
  const phrase = (await vue(page)).miroir;
  assert.match(phrase, /^Envoi du dossier vers Vrix arrêté : .+\. Il reprendra au prochain lancement\.$/);
  assert.deepEqual((await vue(page)).avancement, []);
  const cas = [
    [{ faits: 50, total: 120, octets: 2500000000, octets_total: 10000000000 },
      ['miroir', 'Envoi du dossier vers Vrix : 50 fichiers sur 120, 2,5 Go sur 10,0 Go', '25']],
    [{ faits: 50, total: 120, octets: 0, octets_total: 0 },
      ['miroir', 'Envoi du dossier vers Vrix : 50 fichiers sur 120, 0,0 Go sur 0,0 Go', '41']],
    [{ faits: 1, total: 120, octets: 10, octets_total: 1000 }, ['miroir', 'Envoi du dossier vers Vrix : 1 fichier sur 120, 0,0 Go sur 0,0 Go', '1']],
    [{ faits: 0, total: 120, octets: 0, octets_total: 1000 }, ['miroir', 'Envoi du dossier vers Vrix : 0 fichier sur 120, 0,0 Go sur 0,0 Go', '0']],
    [{ faits: 200, total: 120, octets: 900, octets_total: 1000 }, ['miroir', 'Envoi du dossier vers Vrix : 200 fichiers sur 120, 0,0 Go sur 0,0 Go', '90']],
  ];
  for (const [charge, ligne] of cas) {
    await emettre(page, 'miroir', charge);
    const v = await vue(page);
    assert.equal(v.miroir, null, 'a progress payload hides the stop sentence');
    assert.deepEqual(v.avancement, [ligne], JSON.stringify(charge));
  }
  await emettre(page, 'miroir', { faits: 120, total: 120, octets: 1000, octets_total: 1000 });
  assert.deepEqual((await vue(page)).avancement, [], 'done: the line goes');
  await emettre(page, 'miroir', { faits: 5, total: 120, octets: 5, octets_total: 1000 });
  await emettre(page, 'miroir', { phrase: arret });
  assert.deepEqual([(await vue(page)).miroir, (await vue(page)).avancement], [arret, []], 'a stop removes the progress line');
  await emettre(page, 'miroir', null);
  assert.equal((await vue(page)).miroir, arret, 'null changes nothing');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('le miroir en cours au démarrage, tel que l\'application l\'écrit', async () => {
  const { page, contexte } = await panneauAvec({ miroir_etat: fiches.miroir_avance });
  const v = await vue(page);
  assert.equal(v.miroir, null);
  assert.deepEqual(v.avancement, [['miroir', 'Envoi du dossier vers Vrix : 50 fichiers sur 120, 0,1 Go sur 0,1 Go', '41']]);
  await contexte.close();
});

test('la place : au démarrage puis toutes les 60 s ; un échec va au journal', async () => {
  const { page, contexte } = await panneauAvec({ place_etat: fiches.place_etat });
  assert.equal((await vue(page)).place, fiches.place_etat.phrase);
  await page.evaluate(() => window.__essai.repondre('place_etat', { phrase: '3,0 Go libérés, 40,0 Go libres' }));
  await page.clock.runFor(59000);
  assert.equal((await appels(page, 'place_etat')).length, 1);
  await page.clock.runFor(1000);
  await attendre(async () => (await vue(page)).place === '3,0 Go libérés, 40,0 Go libres', 'refreshed after 60 s');
  await page.evaluate(() => window.__essai.repondre('place_etat', { __rejet: 'Dossier des données introuvable.' }));
  await page.clock.runFor(60000);
  await attendre(async () => (await signalees(page)).length === 1, 'the failure goes to the page-wide report');
  assert.equal((await vue(page)).place, '3,0 Go libérés, 40,0 Go libres');
  await contexte.close();
});

test('le contrôle de la nuit : null ne montre rien, l\'événement le montre', async () => {
  const { page, contexte } = await panneauAvec({ canari_phrase: fiches.canari_phrase });
  assert.equal((await vue(page)).canari, null);
  await emettre(page, 'canari', 'Dossier et site identiques (12 fichiers).');
  assert.equal((await vue(page)).canari, 'Contrôle de la nuit : Dossier et site identiques (12 fichiers).');
  await emettre(page, 'canari', '');
  assert.equal((await vue(page)).canari, 'Contrôle de la nuit : Dossier et site identiques (12 fichiers).');
  await contexte.close();
});

test('le bloc de stockage selon la règle, la réserve et les projets', async () => {
  const cas = [
    [fiches.stockage_etat, null],
    [stockage({}, { actif: false }), { suite: 'Coupé : tout reste sur ce Mac.', passer: false }],
    [stockage({ a_liberer: 1, octets_a_liberer: 1260000000, quarantaine: 0 }),
      { suite: "1 projet dort : 1,3 Go à rendre s'ils sont identiques sur Vrix.", passer: true }],
    [stockage({ a_liberer: 1, octets_a_liberer: 1260000000, quarantaine: 400000000 }),
      { suite: "1 projet dort : 1,3 Go à rendre s'ils sont identiques sur Vrix. 0,4 Go déjà partis seront rendus au disque d'ici un jour.", passer: true }],
    [stockage({ a_liberer: 2, octets_a_liberer: 3000000000, quarantaine: 400000000 }, { actif: false }),
      { suite: 'Coupé : tout reste sur ce Mac.', passer: false }],
    [stockage({ a_liberer: 0, quarantaine: 400000000 }),
      { suite: "Rien à libérer pour l'instant. 0,4 Go déjà partis seront rendus au disque d'ici un jour.", passer: false }],
  ];
  for (const [etat, attendu] of cas) {
    const { page, contexte } = await panneauAvec({ stockage_etat: etat });
    const s = (await vue(page)).stockage;
    assert.equal(s.ouvert, false);
    if (attendu === null) {
      // The fixture as the application writes it for the test's sandbox.
      assert.match(s.phrase, /^\d+,\d Go pour \d+ projets?, \d+,\d Go libres$/);
    } else {
      assert.deepEqual({ suite: s.suite, passer: s.passer }, attendu, JSON.stringify(etat));
    }
    await contexte.close();
  }
  const { page, contexte, erreurs } = await panneauAvec({
    stockage_etat: { reglages: { actif: true, delai_jours: 30, derniers: 5, limite_go: 0 } },
  });
  assert.deepEqual((await vue(page)).stockage.phrase, '0,0 Go pour 0 projet, 0,0 Go libres', 'missing numbers read 0');
  await page.evaluate((e) => direStockage(e), { octets: 5 });
  await page.evaluate(() => direStockage(null));
  assert.deepEqual((await vue(page)).stockage.phrase, '0,0 Go pour 0 projet, 0,0 Go libres', 'an answer without settings changes nothing');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

// Types a value into a field, leaves it, and waits for the confirmation.
async function regler(page, id, valeur) {
  await page.evaluate(([i, v]) => {
    const champ = document.getElementById(i);
    champ.value = v;
    champ.dispatchEvent(new Event('change'));
  }, [id, valeur]);
}

test('les réglages : entier, défauts, valeurs bornées revenues, champ focalisé gardé', async () => {
  const { page, contexte } = await panneauAvec({ stockage_etat: stockage(), stockage_regler: null });
  const cas = [
    ['stockage-delai', '-3', { actif: true, delai_jours: 30, derniers: 5, limite_go: 0 }, { delai_jours: 30 }, '30'],
    ['stockage-delai', '0', { actif: true, delai_jours: 0, derniers: 5, limite_go: 0 }, { delai_jours: 1 }, '1'],
    ['stockage-delai', '900', { actif: true, delai_jours: 900, derniers: 5, limite_go: 0 }, { delai_jours: 365 }, '365'],
    ['stockage-derniers', '', { actif: true, delai_jours: 365, derniers: 5, limite_go: 0 }, { delai_jours: 365 }, '365'],
    ['stockage-limite', '12.7', { actif: true, delai_jours: 365, derniers: 5, limite_go: 12 }, { delai_jours: 365, limite_go: 12 }, '365'],
    ['stockage-limite', 'abc', { actif: true, delai_jours: 365, derniers: 5, limite_go: 0 }, { delai_jours: 365 }, '365'],
  ];
  for (const [id, tape, envoye, rendu, delaiAffiche] of cas) {
    const avant = (await appels(page, 'stockage_regler')).length;
    await page.evaluate((r) => window.__essai.repondre('stockage_etat', r), stockage({}, rendu));
    await page.evaluate(() => { $('message').hidden = true; });
    await regler(page, id, tape);
    await attendre(async () => (await vue(page)).message === 'Réglage noté.', 'confirmed');
    const faits = await appels(page, 'stockage_regler');
    assert.equal(faits.length, avant + 1);
    assert.deepEqual(faits.at(-1).args, { reglages: envoye }, `${id} ${tape}`);
    assert.equal((await vue(page)).stockage.champs[0], delaiAffiche, `${id} ${tape}`);
  }
  // The checkbox sends too.
  await page.evaluate(() => { $('stockage-actif').checked = false; $('stockage-actif').dispatchEvent(new Event('change')); });
  await attendre(async () => (await appels(page, 'stockage_regler')).at(-1).args.reglages.actif === false, 'the rule is switched off');

  // An answer that arrives while a field has the focus leaves that field alone.
  await page.evaluate(() => { $('stockage').open = true; });
  await page.focus('#stockage-derniers');
  await page.evaluate(() => { $('stockage-derniers').value = '4'; });
  await page.evaluate((e) => direStockage(e), stockage({}, { delai_jours: 12, derniers: 9, limite_go: 3 }));
  assert.deepEqual((await vue(page)).stockage.champs, ['12', '4', '3']);

  // A refusal is said and the form keeps what was set.
  await page.evaluate(() => window.__essai.repondre('stockage_regler', { __rejet: 'Dossier des données introuvable.' }));
  await regler(page, 'stockage-limite', '7');
  await attendre(async () => (await vue(page)).message === 'Dossier des données introuvable.', 'the refusal is said unchanged');
  assert.equal((await vue(page)).stockage.champs[2], '7');
  await contexte.close();
});

test('Libérer maintenant : occupé, les deux confirmations, le bloc relu', async () => {
  const cas = [
    [{ projets: 0, octets: 0 }, "Rien n'est parti : ce qui dort n'est pas encore identique sur Vrix, ou est ouvert."],
    [{ projets: 1, octets: 1260000000 },
      "1 projet repasse en ligne seulement : 1,3 Go rendus au disque d'ici un jour. Ils restent sur Vrix, « Ouvrir » les retélécharge."],
    [{ projets: 3, octets: 4000000000 },
      "3 projets repassent en ligne seulement : 4,0 Go rendus au disque d'ici un jour. Ils restent sur Vrix, « Ouvrir » les retélécharge."],
    [{ __rejet: 'Dossier des données introuvable.' }, 'Dossier des données introuvable.'],
  ];
  for (const [reponse, message] of cas) {
    const { page, contexte } = await panneauAvec({
      stockage_etat: stockage({ a_liberer: 2, octets_a_liberer: 3000000000 }), stockage_passer: attente(),
    });
    assert.equal((await vue(page)).stockage.passer, true);
    await page.evaluate(() => $('stockage-passer').click());
    assert.deepEqual(await page.evaluate(() => [$('stockage-passer').textContent, $('stockage-passer').disabled]),
      ['Vérification sur Vrix…', true]);
    await page.evaluate((r) => window.__essai.repondre('stockage_etat', r), stockage({ a_liberer: 0 }));
    await page.evaluate((r) => window.__essai.liberer('stockage_passer', r), reponse);
    await attendre(async () => !(await page.evaluate(() => $('stockage-passer').disabled)), 'the button comes back');
    const v = await vue(page);
    assert.equal(v.message, message);
    assert.equal(await page.evaluate(() => $('stockage-passer').textContent), 'Libérer maintenant');
    const relu = '__rejet' in reponse ? 1 : 2;
    assert.equal((await appels(page, 'stockage_etat')).length, relu);
    assert.equal(v.stockage.passer, relu === 1, 'the fresh answer is painted');
    await contexte.close();
  }
});
