// The latest notifications, the banner test, the start-at-login question and
// the watched folders of the uploads panel, on the stand-in with the lists as
// the application writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rejet, attente } from './cadre_essai.mjs';
import { fiches, ouvrirLePanneau, demarre, appels, attendre, signalees } from './panneau_commun.mjs';

const emettre = (page, nom, charge) => page.evaluate(([n, c]) => window.__essai.emettre(n, c), [nom, charge]);
const cliquer = (page, selecteur) => page.evaluate((s) => document.querySelector(s).click(), selecteur);
const message = (page) => page.evaluate(() => ($('message').hidden ? null : $('message').textContent));

const vue = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const lignes = (id) => [...el(id).children].map((l) => (l.classList.contains('veille')
    ? [l.querySelector('.nom').firstChild?.textContent ?? '', l.querySelector('.nom .sous').textContent,
      l.querySelector('button')?.textContent ?? null]
    : l.textContent));
  return {
    nouvelles: el('section-nouvelles').hidden ? null : lignes('nouvelles'),
    demarrage: !el('section-demarrage').hidden,
    essai: el('essai-retour').textContent,
    veilles: lignes('veilles'),
    aide: !el('veille-aide').hidden,
  };
});

async function panneauAvec(reponses = {}) {
  const ouvert = await ouvrirLePanneau({ reponses });
  await demarre(ouvert.page);
  return ouvert;
}

test('les dernières notifications : huit au plus, sans lien ni corps, lien rendu tel quel', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ nouvelles: fiches.nouvelles, ouvrir_lien: null });
  const v = await vue(page);
  assert.equal(v.nouvelles.length, 8);
  assert.deepEqual(v.nouvelles.slice(0, 3), [
    ['Réservation n°12', 'Studio B, 12 h', 'Ouvrir'],
    ['Mix <livré> & payé', '', null],
    ['Réservation n°10', 'Studio B, 10 h', 'Ouvrir'],
  ]);
  await cliquer(page, '#nouvelles .veille:nth-child(3) .nom');
  await cliquer(page, '#nouvelles .veille:nth-child(3) [data-lien]');
  await cliquer(page, '#nouvelles .veille:nth-child(1) [data-lien]');
  await attendre(async () => (await appels(page, 'ouvrir_lien')).length === 2, 'two links opened');
  assert.deepEqual((await appels(page, 'ouvrir_lien')).map((a) => a.args.lien),
    [fiches.nouvelles[2].lien, '/app/bookings/12'], 'a click elsewhere on a row does nothing');
  assert.equal(fiches.nouvelles[2].lien, '/app/projects/a"b?x=1&amp;y=2');

  await page.evaluate(() => window.__essai.repondre('ouvrir_lien', { __rejet: 'Lien refusé.' }));
  await cliquer(page, '#nouvelles [data-lien]');
  await attendre(async () => (await message(page)) === 'Lien refusé.', 'refused without retry');

  await emettre(page, 'nouvelles', fiches.nouvelles.slice(0, 1));
  assert.equal((await vue(page)).nouvelles.length, 1);
  await emettre(page, 'nouvelles', []);
  assert.equal((await vue(page)).nouvelles, null, 'an empty list hides the section');
  await emettre(page, 'nouvelles', [{ titre: '<img src=x onerror=window.__pris=1>', corps: 5, lien: '" onclick="window.__pris=2' }, null]);
  assert.deepEqual((await vue(page)).nouvelles, [['<img src=x onerror=window.__pris=1>', '5', 'Ouvrir']]);
  assert.equal(await page.evaluate(() => document.querySelector('[data-lien]').dataset.lien), '" onclick="window.__pris=2');
  assert.equal(await page.evaluate(() => window.__pris), undefined);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('essayer une notification : occupé, les deux réponses, un refus rend le bouton', async () => {
  const { page, contexte } = await panneauAvec({ essayer_notification: attente() });
  assert.equal((await vue(page)).essai, 'Réservation, mix livré, paiement reçu : Vrix te prévient, même fenêtre fermée.');
  const cas = [
    [true, "Bannière envoyée. Si rien n'apparaît, vérifie les réglages de notifications de ton système pour Vrix."],
    [false, 'Ton système refuse les bannières pour Vrix. Les notifications restent visibles ici, dans ce panneau.'],
  ];
  for (const [reponse, texte] of cas) {
    await cliquer(page, '#essai-notif');
    assert.deepEqual(await page.evaluate(() => [$('essai-notif').textContent, $('essai-notif').disabled]), ['Envoi…', true]);
    await page.evaluate((r) => window.__essai.liberer('essayer_notification', r), reponse);
    await attendre(async () => (await vue(page)).essai === texte, texte);
    assert.deepEqual(await page.evaluate(() => [$('essai-notif').textContent, $('essai-notif').disabled]), ['Essayer une notification', false]);
  }
  await page.evaluate(() => window.__essai.repondre('essayer_notification', { __rejet: 'plugin notification failed' }));
  await cliquer(page, '#essai-notif');
  await attendre(async () => (await signalees(page)).length === 1, 'the refusal goes to the page-wide report');
  assert.equal((await vue(page)).essai, cas[1][1]);
  assert.equal(await page.evaluate(() => $('essai-notif').disabled), false);
  await contexte.close();
});

test('la question du lancement à l\'ouverture de session', async () => {
  const deja = await panneauAvec({ demarrage_actif: true });
  await emettre(deja.page, 'proposer-demarrage', null);
  await attendre(async () => (await appels(deja.page, 'demarrage_actif')).length === 1, 'asked');
  await deja.page.evaluate(() => 0);
  assert.equal((await vue(deja.page)).demarrage, false);
  assert.equal(await deja.page.evaluate(() => window.__essai.focus), 0, 'already on: the window stays where it is');
  await deja.contexte.close();

  const { page, contexte, erreurs } = await panneauAvec({ demarrage_actif: false, demarrage_automatique: attente() });
  await emettre(page, 'proposer-demarrage', null);
  await attendre(async () => (await vue(page)).demarrage, 'the question shows');
  assert.equal(await page.evaluate(() => window.__essai.focus), 1);
  await cliquer(page, '#demarrage-non');
  assert.equal((await vue(page)).demarrage, false);
  assert.deepEqual(await appels(page, 'demarrage_automatique'), [], '"Non merci" sends nothing');

  await emettre(page, 'proposer-demarrage', null);
  await attendre(async () => (await vue(page)).demarrage, 'shown again');
  await cliquer(page, '#demarrage-oui');
  assert.equal((await vue(page)).demarrage, false, 'hidden at once');
  assert.deepEqual((await appels(page, 'demarrage_automatique')).map((a) => a.args), [{ actif: true }]);
  await page.evaluate(() => window.__essai.liberer('demarrage_automatique', { __rejet: "Le Mac n'a pas accepté le changement." }));
  await attendre(async () => (await message(page)) === "Le Mac n'a pas accepté le changement.Réessayer", 'the failure with a retry');
  await page.evaluate(() => window.__essai.repondre('demarrage_automatique', true));
  await cliquer(page, '#message button');
  await attendre(async () => (await message(page)) === "C'est noté : Vrix se lancera à l'ouverture de ta session.", 'confirmed');
  assert.equal((await appels(page, 'demarrage_automatique')).length, 2);
  assert.equal((await vue(page)).demarrage, false);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('les dossiers veillés : lignes, ligne d\'aide, liste vide', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ veilles: fiches.veilles });
  assert.deepEqual(await vue(page).then((v) => [v.veilles, v.aide]), [[
    ['Exports', "veillé · vers Album d'été", 'Ne plus veiller'],
    ['Chanson A', "veillé pour l'import · vers Chanson <A>", 'Ne plus veiller'],
  ], false]);
  assert.equal(await page.evaluate(() => document.querySelector('[data-cesser]').dataset.cesser), fiches.veilles[0].id);
  await emettre(page, 'veilles-changees', []);
  assert.deepEqual(await vue(page).then((v) => [v.veilles, v.aide]), [["Aucun pour l'instant."], true]);
  await emettre(page, 'veilles-changees', [{ id: 'a"b', dossier: 'C:\\Studio\\<Bounces>\\', projet_titre: '<i>P</i>', pour_import: 'oui' }, 3]);
  assert.deepEqual((await vue(page)).veilles, [['<Bounces>', 'veillé · vers <i>P</i>', 'Ne plus veiller']]);
  assert.equal(await page.evaluate(() => document.querySelector('[data-cesser]').dataset.cesser), 'a"b');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('veiller un dossier : projet d\'abord, sélecteur annulé, échec puis Réessayer', async () => {
  const projets = [
    { id: 'f-1', titre: 'Freestyle', dossier: 'Léa' },
    { id: 'f-2', titre: 'Freestyle', dossier: 'Noé' },
  ];
  const { page, contexte, erreurs } = await panneauAvec({ liste_projets: rejet('Pas de réseau. Tes projets s\'afficheront au retour.'), choisir_dossier: null });
  await page.evaluate((p) => window.__essai.repondre('liste_projets', p), projets);
  await cliquer(page, '#ajouter-veille');
  await attendre(async () => (await page.evaluate(() => document.activeElement?.id)) === 'projets', 'the selector has the focus');
  assert.equal(await message(page), "Choisis d'abord le projet à nourrir dans la liste, puis reprends.");
  assert.equal(await page.evaluate(() => $('projets').options.length), 3, 'the list was loaded meanwhile');
  assert.equal((await appels(page, 'choisir_dossier')).length, 0, 'no picker without a project');

  await page.evaluate(() => { $('projets').value = 'f-2'; $('message').hidden = true; });
  await cliquer(page, '#ajouter-veille');
  await attendre(async () => (await appels(page, 'choisir_dossier')).length === 1, 'the picker opens');
  await page.evaluate(() => 0);
  assert.deepEqual(await appels(page, 'veiller'), [], 'a cancelled picker calls nothing');
  assert.equal(await message(page), null, 'and says nothing');

  await page.evaluate(() => window.__essai.repondre('choisir_dossier', '/home/lea/Studio/Exports'));
  await page.evaluate(() => window.__essai.repondre('veiller', { __rejet: 'Ce dossier est déjà veillé pour « Album ».' }));
  await cliquer(page, '#ajouter-veille');
  await attendre(async () => (await message(page)) === 'Ce dossier est déjà veillé pour « Album ».Réessayer', 'the failure with a retry');
  await page.evaluate(() => window.__essai.repondre('veiller', { id: 'v', dossier: '/home/lea/Studio/Exports', projet: 'f-2', projet_titre: 'Freestyle · Noé', pour_import: false }));
  await cliquer(page, '#message button');
  await attendre(async () => (await message(page)) === '« Exports » est veillé. Ce que tu y exportes sera proposé ici, rien ne part sans toi.', 'confirmed');
  const envoyes = (await appels(page, 'veiller')).map((a) => a.args);
  const attendu = { dossier: '/home/lea/Studio/Exports', projet: 'f-2', titre: 'Freestyle · Noé' };
  assert.deepEqual(envoyes, [attendu, attendu], 'the same three values, the shared title with its folder');
  assert.equal((await appels(page, 'choisir_dossier')).length, 2, 'no new picker for the retry');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('ne plus veiller : la ligne part tout de suite, revient sur un refus', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ veilles: fiches.veilles, cesser_veille: attente() });
  const [exports, chanson] = fiches.veilles;
  await cliquer(page, `[data-cesser="${exports.id}"]`);
  assert.deepEqual((await vue(page)).veilles.map((l) => l[0]), ['Chanson A'], 'removed before any answer');
  assert.deepEqual((await appels(page, 'cesser_veille')).map((a) => a.args), [{ id: exports.id }]);
  await page.evaluate(() => window.__essai.liberer('cesser_veille', null));
  await attendre(async () => (await message(page)) === "Ce dossier n'est plus veillé. Rien n'a été supprimé.", 'confirmed');

  await page.evaluate(() => window.__essai.repondre('cesser_veille', { __rejet: "L'écriture sur le disque a échoué." }));
  await cliquer(page, `[data-cesser="${chanson.id}"]`);
  await attendre(async () => (await message(page)) === "L'écriture sur le disque a échoué.", 'the error, without retry');
  assert.deepEqual((await vue(page)).veilles.map((l) => l[0]), ['Exports', 'Chanson A'], 'the list read again');
  assert.equal((await appels(page, 'veilles')).length, 2);

  // The last watch removed: empty until the event repaints.
  await page.evaluate((v) => window.__essai.repondre('cesser_veille', null), null);
  await emettre(page, 'veilles-changees', [chanson]);
  await cliquer(page, `[data-cesser="${chanson.id}"]`);
  assert.deepEqual(await vue(page).then((v) => [v.veilles, v.aide]), [[], false]);
  await emettre(page, 'veilles-changees', []);
  assert.deepEqual(await vue(page).then((v) => [v.veilles, v.aide]), [["Aucun pour l'instant."], true]);

  assert.deepEqual(erreurs, []);

  // A refusal whose list cannot be read either: nothing said, the report has it.
  await emettre(page, 'veilles-changees', [chanson]);
  await page.evaluate(() => {
    window.__essai.repondre('cesser_veille', { __rejet: 'refusé' });
    window.__essai.repondre('veilles', { __rejet: 'illisible' });
    $('message').hidden = true;
  });
  await cliquer(page, `[data-cesser="${chanson.id}"]`);
  await attendre(async () => (await signalees(page)).includes('illisible'), 'reported');
  assert.equal(await message(page), null);
  await contexte.close();
});
