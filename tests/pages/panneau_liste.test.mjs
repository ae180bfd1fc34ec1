// The upload list of the uploads panel: the strip, the rows per state, the
// banner, the optimistic gestures and the transfer events, on the stand-in
// with the tasks as the application writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rejet, attente } from './cadre_essai.mjs';
import { fiches, ouvrirLePanneau, demarre, appels, attendre } from './panneau_commun.mjs';

// The page's clock stands at 2026-01-01T00:00:01Z.
const MAINTENANT = Math.floor(Date.parse('2026-01-01T00:00:01Z') / 1000);
const ETATS = ['aiguillage', 'repere', 'attente', 'encours', 'fait', 'echec'];

// A task of the fixture in that state, with some keys changed.
let compteur = 0;
function tache(etat, autres = {}) {
  const t = structuredClone(fiches.taches[ETATS.indexOf(etat)]);
  compteur += 1;
  return { ...t, id: `${t.id}-${compteur}`, ...autres };
}

const emettre = (page, nom, charge) => page.evaluate(([n, c]) => window.__essai.emettre(n, c), [nom, charge]);

// What a test reads of the region, in one round trip.
const vue = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  return {
    vide: !el('vide').hidden,
    reperes: el('reperes').hidden ? null : [el('repere-combien').textContent, el('repere-detail').textContent],
    lignes: [...el('liste').querySelectorAll('.ligne')].map((l) => ({
      nom: l.querySelector('.nom').firstChild?.textContent ?? '',
      detail: l.querySelector('.nom .sous').textContent,
      pastille: l.querySelector('.pastille').textContent,
      classes: l.querySelector('.pastille').className,
      bouton: l.querySelector('button')?.textContent ?? null,
      jauge: l.querySelector('.jauge')?.getAttribute('aria-valuenow') ?? null,
    })),
    nettoyer: !el('nettoyer').hidden,
    bandeau: el('bandeau').hidden ? null : [el('bandeau').className, el('bandeau').textContent],
    resume: el('resume').textContent,
    message: el('message').hidden ? null : el('message').textContent,
    avancement: [...el('avancement').children].map((l) => [l.dataset.cle, l.querySelector('.haut').firstChild.textContent]),
  };
});

async function panneauAvec(file, reponses = {}) {
  const ouvert = await ouvrirLePanneau({ reponses: { file, ...reponses } });
  await demarre(ouvert.page);
  return ouvert;
}

test('file vide, seulement repérés, seulement aiguillage', async () => {
  const cas = [
    [[], { vide: true, reperes: null, lignes: 0 }],
    [[tache('repere')], { vide: false, reperes: ['1 nouveau fichier repéré (3,8 Mo).', "Vers Album d'été · piste.wav"], lignes: 0 }],
    [[tache('aiguillage'), tache('aiguillage')], { vide: false, reperes: null, lignes: 0 }],
  ];
  for (const [file, attendu] of cas) {
    const { page, contexte, erreurs } = await panneauAvec(file);
    const v = await vue(page);
    assert.deepEqual({ vide: v.vide, reperes: v.reperes, lignes: v.lignes.length }, attendu, JSON.stringify(file));
    assert.equal(v.nettoyer, false);
    assert.equal(v.bandeau, null, 'online and signed out with nothing waiting: no banner');
    assert.equal(v.resume, '');
    assert.deepEqual(erreurs, []);
    await contexte.close();
  }
});

test('la file vide ne montre le bandeau que hors ligne ou session expirée', async () => {
  const cas = [
    [{ etat_reseau: fiches.hors_ligne }, ['bandeau attention', 'Pas de réseau depuis 0 seconde. Vrix repartira tout seul au retour.']],
    [{ etat_session: fiches.session_expiree }, ['bandeau grave', 'Ta session a expiré. Ouvre la fenêtre Vrix pour te reconnecter ; ce qui attend repartira ensuite.']],
    [{ etat_session: fiches.session }, null],
  ];
  for (const [reponses, attendu] of cas) {
    const { page, contexte } = await panneauAvec([], reponses);
    assert.deepEqual((await vue(page)).bandeau, attendu);
    await contexte.close();
  }
});

test('la bande des repérés : taille, projets et noms', async () => {
  const noms = ['a.wav', 'b.wav', 'c.wav', 'd.wav', 'e.wav'];
  const cas = [
    [[tache('repere', { taille: 2048 })], '1 nouveau fichier repéré (2 ko).', "Vers Album d'été · piste.wav"],
    [['A', 'B', 'C', 'D'].map((p, i) => tache('repere', { projet_titre: p, nom: noms[i], taille: 1000 })),
      '4 nouveaux fichiers repérés (4 ko).', 'Vers A, B, C et 1 autre · a.wav, b.wav, c.wav, d.wav'],
    [['A', 'B', 'C', 'D', 'E'].map((p, i) => tache('repere', { projet_titre: p, nom: noms[i], taille: 0 })),
      '5 nouveaux fichiers repérés (0 o).', 'Vers A, B, C et 2 autres · a.wav, b.wav, c.wav, d.wav…'],
    [[tache('repere', { nom: '<img src=x onerror=alert(1)>' })], '1 nouveau fichier repéré (3,8 Mo).',
      "Vers Album d'été · <img src=x onerror=alert(1)>"],
  ];
  for (const [file, combien, detail] of cas) {
    const { page, contexte } = await panneauAvec(file);
    const v = await vue(page);
    assert.deepEqual(v.reperes, [combien, detail]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#reperes img').length), 0);
    await contexte.close();
  }
});

test('une ligne par état : pastille, détail, bouton', async () => {
  const longue = 'Ça coince. '.repeat(1000).trim();
  const file = [
    tache('encours'),
    tache('attente', { depuis: MAINTENANT - 7200 }),
    tache('attente', { depuis: null }),
    tache('attente', { depuis: 0 }),
    tache('fait', { projet: '', projet_titre: '' }),
    tache('fait', { projet_titre: '' }),
    tache('echec'),
    tache('echec', { message: 'TypeError: Cannot read properties of undefined' }),
    tache('echec', { message: null }),
    tache('echec', { projet_titre: '', message: longue }),
    tache('attente', { etat: 'perdu' }),
    tache('encours', { envoye: 9000000, taille: 4000000 }),
    tache('encours', { taille: 0 }),
  ];
  const { page, contexte, erreurs } = await panneauAvec(file);
  const v = await vue(page);
  const attendu = [
    ["Album d'été · 3,8 Mo", '25 %', 'pastille', null, '25'],
    ["Album d'été · 3,8 Mo · attend depuis 2 heures", 'En attente', 'pastille sous', null, null],
    ["Album d'été · 3,8 Mo", 'En attente', 'pastille sous', null, null],
    ["Album d'été · 3,8 Mo", 'En attente', 'pastille sous', null, null],
    ['sans projet · 3,8 Mo', 'Déposé', 'pastille fait', '×', null],
    ['3,8 Mo', 'Déposé', 'pastille fait', '×', null],
    ["Album d'été · Le fichier a changé pendant l'envoi.", 'Échec', 'pastille echec', 'Réessayer', null],
    ["Album d'été · Ça n'a pas marché.", 'Échec', 'pastille echec', 'Réessayer', null],
    ["Album d'été · 3,8 Mo", 'Échec', 'pastille echec', 'Réessayer', null],
    [longue, 'Échec', 'pastille echec', 'Réessayer', null],
    ["Album d'été · 3,8 Mo", '', 'pastille sous', null, null],
    ["Album d'été · 3,8 Mo", '100 %', 'pastille', null, '100'],
    ["Album d'été · 0 o", '0 %', 'pastille', null, '0'],
  ];
  assert.deepEqual(v.lignes.map((l) => [l.detail, l.pastille, l.classes, l.bouton, l.jauge]), attendu);
  assert.equal(v.nettoyer, true);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('un nom et un titre piégés restent du texte, un identifiant piégé aussi', async () => {
  const piege = '<img src=x onerror="window.__perce=1">';
  const file = [tache('fait', { id: `a"><img src=x onerror="window.__perce=1">`, nom: piege, projet_titre: piege }),
    tache('echec', { id: `b"' onclick="window.__perce=1`, message: piege })];
  const { page, contexte, erreurs } = await panneauAvec(file);
  const v = await vue(page);
  assert.equal(v.lignes[0].nom, piege);
  assert.equal(v.lignes[0].detail, `${piege} · 3,8 Mo`);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#liste img').length), 0);
  await page.click('#liste [data-relancer]');
  assert.deepEqual((await appels(page, 'relancer')).map((a) => a.args.id), [file[1].id]);
  assert.equal(await page.evaluate(() => window.__perce), undefined);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('la coche ne s\'anime qu\'une fois, pour un envoi fini panneau ouvert', async () => {
  const enCours = tache('encours');
  const dejaFait = tache('fait');
  const { page, contexte } = await panneauAvec([enCours, dejaFait]);
  assert.deepEqual((await vue(page)).lignes.map((l) => l.classes), ['pastille', 'pastille fait']);
  await emettre(page, 'file-changee', [{ ...enCours, etat: 'fait' }, dejaFait]);
  assert.deepEqual((await vue(page)).lignes.map((l) => l.classes), ['pastille fait juste', 'pastille fait']);
  await emettre(page, 'file-changee', [{ ...enCours, etat: 'fait' }, dejaFait]);
  assert.deepEqual((await vue(page)).lignes.map((l) => l.classes), ['pastille fait', 'pastille fait']);
  await contexte.close();
});

test('le bandeau : hors ligne, session, rien', async () => {
  const attendant = (n) => Array.from({ length: n }, (_, i) => tache(i % 2 ? 'encours' : 'attente'));
  const cas = [
    [{ en_ligne: false, coupe_depuis: 120 }, fiches.session, 0, ['bandeau attention', 'Pas de réseau depuis 2 minutes. Vrix repartira tout seul au retour.']],
    [{ en_ligne: false, coupe_depuis: null }, fiches.session, 0, ['bandeau attention', 'Pas de réseau. Vrix repartira tout seul au retour.']],
    [{ en_ligne: false, coupe_depuis: 5 }, fiches.session, 3,
      ['bandeau attention', "Pas de réseau depuis 5 secondes. 3 pistes attendent, rien n'est perdu. Vrix repartira tout seul au retour."]],
    [fiches.en_ligne, fiches.session_absente, 0, null],
    [fiches.en_ligne, fiches.session_absente, 1, ['bandeau grave', 'Connecte-toi dans la fenêtre Vrix : 1 piste attend.']],
    [fiches.en_ligne, fiches.session_expiree, 2, ['bandeau grave', 'Ta session a expiré. Ouvre la fenêtre Vrix pour te reconnecter ; ce qui attend repartira ensuite.']],
    [fiches.en_ligne, fiches.session, 2, null],
  ];
  for (const [reseau, session, n, attendu] of cas) {
    const { page, contexte } = await panneauAvec([...attendant(n), tache('fait')], { etat_reseau: reseau, etat_session: session });
    assert.deepEqual((await vue(page)).bandeau, attendu, JSON.stringify([reseau, session, n]));
    await contexte.close();
  }
});

test('Réessayer met la ligne en attente avant toute réponse', async () => {
  const rate = tache('echec');
  const { page, contexte } = await panneauAvec([rate], { relancer: attente() });
  await page.click('#liste [data-relancer]');
  const ligne = (await vue(page)).lignes[0];
  assert.deepEqual([ligne.pastille, ligne.detail], ['En attente', "Album d'été · 3,8 Mo · attend depuis 0 seconde"]);
  assert.deepEqual((await appels(page, 'relancer')).map((a) => a.args), [{ id: rate.id }]);
  await page.evaluate(() => window.__essai.liberer('relancer', { __rejet: 'Tâche inconnue.' }));
  await attendre(async () => (await vue(page)).message !== null, 'the failure is said');
  const v = await vue(page);
  assert.equal(v.message, 'Tâche inconnue.');
  assert.equal(v.lignes[0].pastille, 'En attente', 'the optimistic row stays until the next list');
  await contexte.close();
});

test('× et Effacer : la liste gardée revient sur un échec, même après une file-changee', async () => {
  const fait1 = tache('fait');
  const fait2 = tache('fait');
  const rate = tache('echec');
  const { page, contexte } = await panneauAvec([fait1, rate, fait2], { retirer: attente(), nettoyer: attente() });
  await page.click(`#liste [data-retirer="${fait1.id}"]`);
  assert.equal((await vue(page)).lignes.length, 2);
  await emettre(page, 'file-changee', [rate]);
  await page.evaluate(() => window.__essai.liberer('retirer', { __rejet: 'Tâche inconnue.' }));
  await attendre(async () => (await vue(page)).lignes.length === 3, 'the kept list comes back');
  assert.equal((await vue(page)).message, 'Tâche inconnue.');

  await page.click('#nettoyer');
  let v = await vue(page);
  assert.deepEqual(v.lignes.map((l) => l.pastille), ['Échec']);
  assert.equal(v.nettoyer, false);
  await page.evaluate(() => window.__essai.liberer('nettoyer', null));
  await page.evaluate(() => 0);
  v = await vue(page);
  assert.deepEqual(v.lignes.map((l) => l.pastille), ['Échec'], 'failures are kept');
  assert.deepEqual((await appels(page, 'nettoyer')).length, 1);
  await contexte.close();
});

test('Envoyer : occupé, confirmation selon le compte, Réessayer sur échec', async () => {
  const cas = [
    [1, '1 fichier part vers Vrix. L\'avancée s\'affiche ici et dans la barre des menus.'],
    [3, '3 fichiers partent vers Vrix. L\'avancée s\'affiche ici et dans la barre des menus.'],
    [0, null],
    [rejet('Connecte-toi dans la fenêtre Vrix.'), 'Connecte-toi dans la fenêtre Vrix.Réessayer'],
  ];
  for (const [reponse, message] of cas) {
    const { page, contexte } = await panneauAvec([tache('repere')], { envoyer_reperes: attente() });
    await page.click('#envoyer-reperes');
    assert.deepEqual(await page.evaluate(() => [$('envoyer-reperes').textContent, $('envoyer-reperes').disabled]), ['Envoi…', true]);
    await page.evaluate((r) => window.__essai.liberer('envoyer_reperes', r), reponse);
    await attendre(async () => !(await page.evaluate(() => $('envoyer-reperes').disabled)), 'the button comes back');
    assert.equal(await page.evaluate(() => $('envoyer-reperes').textContent), 'Envoyer');
    assert.equal((await vue(page)).message, message, JSON.stringify(reponse));
    if (typeof reponse === 'object') {
      await page.evaluate(() => window.__essai.repondre('envoyer_reperes', 2));
      await page.click('#message button');
      await attendre(async () => (await appels(page, 'envoyer_reperes')).length === 2, 'Réessayer sends again');
    }
    await contexte.close();
  }
});

test('montee, descente et import-repere', async () => {
  const { page, contexte, erreurs } = await panneauAvec([]);
  await emettre(page, 'montee', { projet: 'p1', fait: 2, total: 5 });
  await emettre(page, 'descente', { projet: 'p1', fait: 1, total: 3 });
  await emettre(page, 'montee', { projet: 'p2', fait: 1 });
  assert.deepEqual((await vue(page)).avancement, [['montee-p1', 'Envoi : 2 sur 5'], ['descente-p1', 'Réception : 1 sur 3']]);
  await emettre(page, 'montee', { projet: 'p1', fait: 5, total: 5 });
  await emettre(page, 'descente', null);
  assert.deepEqual((await vue(page)).avancement, [['descente-p1', 'Réception : 1 sur 3']]);
  await emettre(page, 'import-repere', { nom: 'voix <b>.wav', projet_titre: 'Été' });
  assert.equal((await vue(page)).message, '« voix <b>.wav » repéré pour « Été ». Il attend ton accord.');
  assert.equal((await vue(page)).vide, true, 'the list does not change');
  await page.clock.runFor(12000 + 200);
  assert.equal((await vue(page)).message, null, 'the message leaves by itself');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('les attentes avancent avec les rafraîchissements', async () => {
  const { page, contexte } = await panneauAvec([tache('attente', { depuis: MAINTENANT })]);
  assert.equal((await vue(page)).lignes[0].detail, "Album d'été · 3,8 Mo · attend depuis 0 seconde");
  await page.clock.runFor(30000);
  await page.evaluate(() => 0);
  assert.equal((await vue(page)).lignes[0].detail, "Album d'été · 3,8 Mo · attend depuis 30 secondes");
  await contexte.close();
});
