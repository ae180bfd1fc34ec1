// The uploads panel's live frame: the user line, the network state, the update
// and welcome cards, the footer and the start-up sequence, on the stand-in of
// the page interface with answers written by the native serializers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rejet, attente } from './cadre_essai.mjs';
import {
  fiches, ouvrirLePanneau, demarre, appels, signalees, attendre, espionner, espions,
} from './panneau_commun.mjs';

const SEQUENCE = ['etat_reseau', 'etat_session', 'file', 'veilles', 'nouvelles', 'import_plan', 'maj_disponible',
  'accueil', 'version', 'miroir_etat', 'place_etat', 'stockage_etat', 'canari_phrase', 'liste_projets', 'activites'];

const commandes = async (page) => (await appels(page)).map((a) => a.nom).filter((n) => !n.startsWith('plugin:'));
const emettre = (page, nom, charge) => page.evaluate(([n, c]) => window.__essai.emettre(n, c), [nom, charge]);
const texte = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const cache = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

test('le démarrage lit chaque commande dans l\'ordre et peint chaque zone', async () => {
  const { page, contexte, erreurs } = await ouvrirLePanneau({
    reponses: { etat_session: fiches.session, maj_disponible: '1.7.0', accueil: "par l'icône Vrix en haut de l'écran, à côté de l'horloge" },
  });
  await demarre(page);
  assert.deepEqual(await commandes(page), SEQUENCE);
  assert.deepEqual((await page.evaluate(() => window.__essai.ecoutes)).sort(), ['canari', 'descente', 'file-changee', 'import-repere', 'maj-prete', 'miroir', 'montee', 'nouvelles', 'plan-import',
    'proposer-demarrage', 'reseau', 'session-changee', 'veilles-changees']);
  assert.equal(await texte(page, 'version'), 'Vrix 1.6.12');
  assert.equal(await texte(page, 'qui'), 'lea@exemple.fr');
  assert.equal(await cache(page, 'maj'), false);
  assert.equal(await texte(page, 'maj-quoi'),
    "Vrix 1.7.0 remplacera la version installée. L'application se relancera, et ce qui attend repartira ensuite.");
  assert.equal(await cache(page, 'accueil'), false);
  assert.equal(await texte(page, 'accueil-ou'),
    "Tu retrouveras ce panneau par l'icône Vrix en haut de l'écran, à côté de l'horloge.");
  assert.deepEqual(erreurs, []);
  assert.deepEqual(await signalees(page), []);
  await contexte.close();
});

test('le stockage n\'est pas attendu : sa réponse se peint quand elle vient', async () => {
  const { page, contexte } = await ouvrirLePanneau({ reponses: { stockage_etat: attente() } });
  await demarre(page);
  // stockage_etat is not waited for: the sequence went on to its end.
  assert.deepEqual((await commandes(page)).slice(-4), ['stockage_etat', 'canari_phrase', 'liste_projets', 'activites']);
  await espionner(page, ['direStockage']);
  await page.evaluate(() => window.__essai.liberer('stockage_etat', { actif: true }));
  await attendre(async () => (await espions(page)).direStockage.length === 1, 'the storage answer is painted when it comes');
  assert.deepEqual((await espions(page)).direStockage, [[{ actif: true }]]);
  await contexte.close();
});

test('la ligne de l\'utilisateur suit la session', async () => {
  const cas = [
    [fiches.session_absente, 'non connecté'],
    [fiches.session, 'lea@exemple.fr'],
    [fiches.session_sans_courriel, 'connecté'],
    [fiches.session_expiree, 'session expirée'],
  ];
  for (const [etat, attendu] of cas) {
    const { page, contexte } = await ouvrirLePanneau({ reponses: { etat_session: etat } });
    await demarre(page);
    assert.equal(await texte(page, 'qui'), attendu, JSON.stringify(etat));
    assert.deepEqual(await page.evaluate(() => session), etat);
    await contexte.close();
  }
});

test('le retour du réseau recharge les projets une fois, pas un « en ligne » de plus', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  await espionner(page, ['chargerProjets', 'peindre']);
  await page.evaluate(() => { projetsCharges = true; });
  await emettre(page, 'reseau', fiches.en_ligne);
  assert.equal((await espions(page)).chargerProjets.length, 0, 'online after online');
  assert.equal(await page.evaluate(() => projetsCharges), true);
  await emettre(page, 'reseau', fiches.hors_ligne);
  assert.deepEqual(await page.evaluate(() => reseau), fiches.hors_ligne);
  assert.equal((await espions(page)).chargerProjets.length, 0);
  await emettre(page, 'reseau', fiches.en_ligne);
  await emettre(page, 'reseau', fiches.en_ligne);
  const e = await espions(page);
  assert.equal(e.chargerProjets.length, 1, 'offline then online reloads once');
  assert.equal(await page.evaluate(() => projetsCharges), false);
  assert.equal(e.peindre.length, 4, 'each event repaints the list');
  await contexte.close();
});

test('un changement de session remet le sélecteur de projets et ne relit pas les activités', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  await espionner(page, ['chargerProjets', 'chargerActivites']);
  await page.evaluate(() => {
    $('projets').innerHTML = '<option value="p1">Album</option><option value="p2">EP</option>';
    projetsCharges = true;
  });
  await emettre(page, 'session-changee', fiches.session);
  assert.equal(await texte(page, 'qui'), 'lea@exemple.fr');
  assert.deepEqual(await page.evaluate(() => [...$('projets').options].map((o) => [o.value, o.textContent])),
    [['', 'Chargement des projets…']]);
  assert.equal(await page.evaluate(() => projetsCharges), false);
  const e = await espions(page);
  assert.equal(e.chargerProjets.length, 1);
  assert.equal(e.chargerActivites.length, 0);
  assert.equal((await appels(page, 'activites')).length, 1, 'only the start-up read them');
  await contexte.close();
});

test('la mise à jour se propose, suit la dernière version, et un refus rend le bouton', async () => {
  const { page, contexte } = await ouvrirLePanneau({ reponses: { maj_installer: attente() } });
  await demarre(page);
  assert.equal(await cache(page, 'maj'), true, 'no version, no card');
  await emettre(page, 'maj-prete', '1.7.0');
  assert.equal(await cache(page, 'maj'), false);
  await emettre(page, 'maj-prete', '1.7.1');
  assert.equal(await texte(page, 'maj-quoi'),
    "Vrix 1.7.1 remplacera la version installée. L'application se relancera, et ce qui attend repartira ensuite.");

  const bouton = () => page.evaluate(() => {
    const b = $('maj-installer');
    return [b.textContent, b.disabled, b.getAttribute('aria-busy')];
  });
  await page.click('#maj-installer');
  assert.deepEqual(await bouton(), ['Installation…', true, 'true']);
  assert.equal((await appels(page, 'maj_installer')).length, 1);
  const refus = 'Des envois sont en cours. Laisse-les finir, puis réessaie.';
  await page.evaluate((t) => window.__essai.liberer('maj_installer', { __rejet: t }), refus);
  await attendre(async () => !(await bouton())[1], 'the button is given back');
  assert.deepEqual(await bouton(), ['Installer et relancer', false, null]);
  assert.deepEqual(await page.evaluate(() => ({
    texte: $('message').firstChild.textContent, classe: $('message').className,
    bouton: $('message').querySelector('button').textContent, cache: $('message').hidden,
  })), { texte: refus, classe: 'bandeau grave', bouton: 'Réessayer', cache: false });
  assert.deepEqual(await signalees(page), [], 'a French refusal is not a fault of ours');
  await page.click('#message button');
  assert.equal((await appels(page, 'maj_installer')).length, 2, 'Réessayer installs again');
  assert.deepEqual(await bouton(), ['Installation…', true, 'true']);
  await contexte.close();
});

test('l\'accueil : rien quand accueil répond null ; J\'ai compris le cache sans attendre', async () => {
  {
    const { page, contexte } = await ouvrirLePanneau();
    await demarre(page);
    assert.equal(await cache(page, 'accueil'), true);
    await contexte.close();
  }
  const { page, contexte } = await ouvrirLePanneau({
    reponses: { accueil: "par l'icône Vrix en haut de l'écran, à côté de l'horloge", accueil_vu: attente() },
  });
  await demarre(page);
  assert.equal(await cache(page, 'accueil'), false);
  assert.deepEqual(await page.evaluate(() => {
    const a = $('accueil');
    return [a.querySelector('h2').textContent, [...a.querySelectorAll('li b')].map((b) => b.textContent),
      a.querySelector('img').getAttribute('alt')];
  }), ['Bienvenue dans Vrix', ['Déposer un dossier de pistes', 'Veiller un dossier', 'Être prévenu'], 'Vrix']);
  await page.click('#accueil-compris');
  assert.equal(await cache(page, 'accueil'), true, 'hidden while accueil_vu has not answered');
  assert.equal((await appels(page, 'accueil_vu')).length, 1);
  await contexte.close();
});

test('une étape qui rejette arrête la suite et va au journal', async () => {
  const { page, contexte } = await ouvrirLePanneau({ reponses: { place_etat: rejet('Lecture de la place impossible.') } });
  await attendre(async () => (await signalees(page)).length === 1, 'the rejection is reported');
  assert.deepEqual(await signalees(page), ['Lecture de la place impossible.']);
  assert.deepEqual(await commandes(page), [...SEQUENCE.slice(0, SEQUENCE.indexOf('place_etat') + 1), 'erreur_panneau']);
  assert.equal(await texte(page, 'version'), 'Vrix 1.6.12', 'what came before is painted');
  await contexte.close();
});

test('toutes les 30 s, l\'état du réseau est relu et la liste repeinte', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  await espionner(page, ['peindre']);
  await page.evaluate((h) => window.__essai.repondre('etat_reseau', h), fiches.hors_ligne);
  await page.clock.runFor(29999);
  assert.equal((await appels(page, 'etat_reseau')).length, 1);
  await page.clock.runFor(1);
  await attendre(async () => (await espions(page)).peindre.length === 1, 'the list is repainted');
  assert.deepEqual(await page.evaluate(() => reseau), fiches.hors_ligne);
  assert.deepEqual((await espions(page)).peindre, [[fiches.file]], 'repainted from the last list');
  // A failed read keeps the state, repaints nothing, and is reported.
  await page.evaluate(() => window.__essai.repondre('etat_reseau', { __rejet: 'lecture impossible' }));
  await page.clock.runFor(30000);
  await attendre(async () => (await signalees(page)).length === 1, 'the failed read is reported');
  assert.deepEqual(await signalees(page), ['lecture impossible']);
  assert.equal((await espions(page)).peindre.length, 1);
  assert.deepEqual(await page.evaluate(() => reseau), fiches.hors_ligne);
  await contexte.close();
});

test('des réponses et des événements mal formés ne cassent rien', async () => {
  const nulles = Object.fromEntries(SEQUENCE.map((n) => [n, null]));
  const { page, contexte, erreurs } = await ouvrirLePanneau({ reponses: nulles });
  await demarre(page);
  assert.deepEqual(await commandes(page), SEQUENCE, 'the sequence runs to its end');
  assert.equal(await texte(page, 'qui'), 'non connecté');
  assert.equal(await texte(page, 'version'), '');
  for (const nom of ['reseau', 'session-changee']) {
    for (const charge of [null, 'texte', 42, [], true, undefined]) await emettre(page, nom, charge);
  }
  // The update's payload is a version text: anything else proposes nothing.
  for (const charge of [null, '', 42, [], {}, true, undefined]) await emettre(page, 'maj-prete', charge);
  await page.evaluate(() => window.__essai.emettre('reseau'));
  assert.equal(await cache(page, 'maj'), true);
  assert.deepEqual(await page.evaluate(() => reseau), { en_ligne: true, coupe_depuis: null });
  assert.deepEqual(erreurs, []);
  assert.deepEqual(await signalees(page), []);
  await contexte.close();
});
