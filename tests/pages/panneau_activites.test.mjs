// The activities of the uploads panel: the chips, the followed folder, the
// project tree with its states and counts, and the gestures on them, on the
// stand-in with the activities and the tree as the application writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rejet, attente } from './cadre_essai.mjs';
import { fiches, ouvrirLePanneau, demarre, appels, signalees, attendre } from './panneau_commun.mjs';

const AUCUNE = "Aucune activité pour l'instant. Crée ou rejoins un studio ou une activité artiste sur le site.";
const [LEA, ONDES, STUDIO] = fiches.activites;
const ALBUM = fiches.arbre.projets[0];
const SANS_DOSSIER = fiches.activites.map((a) => ({ ...a, dossier: null }));

// The fixture's tree with its projects replaced.
const arbreDe = (projets, autres = {}) => ({ ...fiches.arbre, projets, ...autres });
// A project of the fixture with some keys changed.
const projet = (autres = {}) => ({ ...structuredClone(ALBUM), ...autres });

// What a test reads of the section, in one round trip.
const vue = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const sans = (noeud, selecteur) => [...noeud.childNodes].filter((n) => !(n.matches && n.matches(selecteur)))
    .map((n) => n.textContent).join('');
  return {
    puces: [...el('activites').children].map((b) => [b.textContent, b.className, b.dataset.activite]),
    dossier: el('activite-dossier').textContent,
    dossierTitre: el('activite-dossier').querySelector('span[title]')?.title ?? null,
    dossierBoutons: [...el('activite-dossier').querySelectorAll('button')].map((b) => b.textContent),
    filtre: !el('activite-filtre').hidden,
    ou: el('activite-ou').textContent,
    occupe: el('arbre').getAttribute('aria-busy'),
    placeholders: el('arbre').querySelectorAll('.squelette-ligne').length,
    texte: el('arbre').querySelector(':scope > p')?.textContent ?? null,
    projets: [...el('arbre').querySelectorAll('details.projet')].map((d) => ({
      cle: d.dataset.projet,
      ouvert: d.open,
      titre: sans(d.querySelector('summary .nom'), 'div.sous'),
      resume: d.querySelector('summary .nom > div.sous').textContent,
      boites: [...d.querySelectorAll('input[type=checkbox]')].map((b) => [b.parentElement.textContent.trim(), b.checked]),
      boutons: [...d.querySelectorAll('summary button')].map((b) => b.textContent),
      fichiers: [...d.querySelectorAll('.fichier')].map((f) => [
        f.querySelector('.nom').textContent, f.querySelector('.etat').className, f.querySelector('.etat').textContent,
        f.title, f.dataset.page ?? null]),
    })),
    message: el('message').hidden ? null : [el('message').className, el('message').textContent],
    avancement: [...el('avancement').children].map((l) => l.dataset.cle),
  };
});

const peint = (page) => attendre(async () => (await page.evaluate(() => document.getElementById('arbre').getAttribute('aria-busy'))) === null,
  'the tree is painted');

async function panneauAvec(reponses = {}) {
  const ouvert = await ouvrirLePanneau({
    reponses: { activites: fiches.activites, reglages_import: {}, activite_arbre: fiches.arbre, ...reponses },
  });
  await demarre(ouvert.page);
  await peint(ouvert.page);
  return ouvert;
}

const repondre = (page, nom, reponse) => page.evaluate(([n, r]) => window.__essai.repondre(n, r), [nom, reponse]);
const liberer = (page, nom, reponse, rang) =>
  page.evaluate(([n, r, i]) => window.__essai.liberer(n, r, i ?? undefined), [nom, reponse, rang ?? null]);
const argsDe = async (page, nom) => (await appels(page, nom)).map((a) => a.args);
const message = async (page) => (await vue(page)).message;
const cliquerProjet = (page, attribut, id = ALBUM.id) => page.click(`#arbre [${attribut}="${id}"]`);

test('sans activité, ou quand la lecture échoue : pas de dossier, pas de recherche, la phrase', async () => {
  const cas = [
    [[], AUCUNE],
    [null, AUCUNE],
    [rejet("Pas de réseau. Tes activités s'afficheront au retour."), "Pas de réseau. Tes activités s'afficheront au retour. Réessayer"],
    [rejet('TypeError: Cannot read properties of undefined'), "Ça n'a pas marché. Réessayer"],
  ];
  for (const [reponse, texte] of cas) {
    const { page, contexte, erreurs } = await panneauAvec({ activites: reponse });
    const v = await vue(page);
    assert.deepEqual([v.puces, v.dossier, v.filtre, v.ou, v.texte, v.projets], [[], '', false, '', texte, []],
      JSON.stringify(reponse));
    assert.deepEqual(await appels(page, 'activite_arbre'), []);
    assert.deepEqual(await signalees(page), [], 'a failure in the tree is not reported');
    assert.deepEqual(erreurs, []);
    await contexte.close();
  }
});

test('Réessayer après un échec des activités les relit, et peint l\'arbre', async () => {
  const { page, contexte } = await panneauAvec({ activites: rejet('Connecte-toi dans la fenêtre Vrix pour voir tes dossiers.') });
  assert.equal((await vue(page)).texte, 'Connecte-toi dans la fenêtre Vrix pour voir tes dossiers. Réessayer');
  await repondre(page, 'activites', fiches.activites);
  await page.click('#arbre [data-reessayer-arbre]');
  await attendre(async () => (await vue(page)).projets.length === 3, 'the tree comes');
  assert.equal((await appels(page, 'activites')).length, 2);
  // A failed tree: Réessayer reads the tree again, with its placeholders.
  await repondre(page, 'activite_arbre', rejet('Failed to fetch'));
  await page.click(`#activites [data-activite="${LEA.org}"]`);
  await attendre(async () => (await vue(page)).texte !== null, 'the failure is painted');
  let v = await vue(page);
  assert.deepEqual([v.texte, v.ou, v.occupe], ['Pas de réseau. Vérifie ta connexion, puis réessaie. Réessayer', '', null]);
  await repondre(page, 'activite_arbre', attente());
  await page.click('#arbre [data-reessayer-arbre]');
  v = await vue(page);
  assert.deepEqual([v.placeholders, v.occupe], [3, 'true']);
  assert.equal((await appels(page, 'activites')).length, 2);
  assert.deepEqual((await argsDe(page, 'activite_arbre')).at(-1), { org: LEA.org, recherche: null });
  await contexte.close();
});

test('l\'activité courante : la première suivie, sinon la première ; gardée tant qu\'elle reste', async () => {
  const cas = [
    [SANS_DOSSIER, LEA.org],
    [fiches.activites, STUDIO.org],
  ];
  for (const [activites, courante] of cas) {
    const { page, contexte } = await panneauAvec({ activites });
    assert.deepEqual(await argsDe(page, 'activite_arbre'), [{ org: courante, recherche: null }]);
    assert.deepEqual((await vue(page)).puces.filter((p) => p[1].includes('actif')).map((p) => p[2]), [courante]);
    await contexte.close();
  }

  // A picker cancelled reloads the activities, saying nothing.
  const { page, contexte } = await panneauAvec({ activite_choisir: null });
  const lectures = async (n) => {
    await attendre(async () => (await appels(page, 'activite_arbre')).length === n, 'the tree is read');
    await peint(page);
  };
  await page.click(`#activites [data-activite="${ONDES.org}"]`);
  await lectures(2);
  await page.click('#activite-dossier [data-choisir]');
  await lectures(3);
  assert.equal((await appels(page, 'activites')).length, 2, 'the activities are read again');
  assert.deepEqual(await argsDe(page, 'activite_choisir'), [{ org: ONDES.org }]);
  assert.equal(await message(page), null);
  assert.equal((await argsDe(page, 'activite_arbre')).at(-1).org, ONDES.org, 'still in the answer: stays current');

  // Gone from the next answer: the first with a folder.
  await repondre(page, 'activites', [LEA, STUDIO]);
  await page.click('#activite-dossier [data-choisir]');
  await lectures(4);
  assert.equal((await argsDe(page, 'activite_arbre')).at(-1).org, STUDIO.org);
  assert.deepEqual((await vue(page)).puces.map((p) => p[1]), ['mini', 'mini actif']);
  await contexte.close();
});

test('les puces et le bloc du dossier, noms piégés compris', async () => {
  const { page, contexte, erreurs } = await panneauAvec();
  let v = await vue(page);
  assert.deepEqual(v.puces, [
    ['Léa Nord · artiste', 'mini', LEA.org],
    ['Les <Ondes> & "Cie" · groupe', 'mini', ONDES.org],
    ['Studio Sud · studio · suivie', 'mini actif', STUDIO.org],
  ]);
  assert.deepEqual([v.dossier, v.dossierTitre, v.filtre], ['~/Musique/StudioOuvrir dans le FinderChanger de dossier…Ne plus suivre',
    '/home/moi/Musique/Studio', true]);
  assert.deepEqual(v.dossierBoutons, ['Ouvrir dans le Finder', 'Changer de dossier…', 'Ne plus suivre']);
  await page.click(`#activites [data-activite="${ONDES.org}"]`);
  v = await vue(page);
  assert.deepEqual(v.dossierBoutons, ['Choisir le dossier…']);
  assert.equal(v.dossier, "Aucun dossier suivi pour cette activité sur ce Mac. Chaque sous-dossier qui contient de l'audio devient un projet ; rien n'est envoyé ni supprimé sans toi.Choisir le dossier…");
  assert.equal(await page.evaluate(() => document.querySelectorAll('#activites b, #activites ondes').length), 0);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('chezMoi raccourcit le dossier personnel, et seulement lui', async () => {
  const { page, contexte } = await panneauAvec();
  const cas = [
    ['/Users/moi/Musique/Studio', '~/Musique/Studio'],
    ['/home/moi/Musique/Studio', '~/Musique/Studio'],
    ['/home/moi', '~'],
    ['/srv/home/moi/Sons', '/srv/home/moi/Sons'],
    ['/home/', '/home/'],
    ['/Volumes/Sons/home/moi', '/Volumes/Sons/home/moi'],
    [null, ''],
  ];
  for (const [chemin, attendu] of cas) assert.equal(await page.evaluate((c) => chezMoi(c), chemin), attendu, chemin);
  await contexte.close();
});

test('la ligne des comptes et l\'arbre vide', async () => {
  const present = projet();
  const cas = [
    [arbreDe([present]), '1 projet sur le disque, 0 chez Vrix seulement', null],
    [arbreDe([present], { borne: true }), "1 projet sur le disque, plus de 1000 chez Vrix, les plus récents d'abord", null],
    [fiches.arbre, '2 projets sur le disque, 1 chez Vrix seulement', null],
    [arbreDe([projet({ present: false })]), '0 projet sur le disque, 1 chez Vrix seulement', null],
    [arbreDe([]), '', "Aucun projet pour l'instant."],
    [arbreDe('pas un tableau'), '', "Aucun projet pour l'instant."],
    [{ activite: STUDIO }, '', "Aucun projet pour l'instant."],
    [null, '', "Aucun projet pour l'instant."],
  ];
  for (const [arbre, ou, texte] of cas) {
    const { page, contexte, erreurs } = await panneauAvec({ activite_arbre: arbre });
    const v = await vue(page);
    assert.deepEqual([v.ou, v.texte], [ou, texte], JSON.stringify(arbre).slice(0, 200));
    assert.deepEqual(erreurs, []);
    await contexte.close();
  }
});

test('un bloc par projet : présent, sans identifiant, seulement chez Vrix', async () => {
  const { page, contexte, erreurs } = await panneauAvec();
  const [album, maquettes, live] = (await vue(page)).projets;
  assert.deepEqual(album, {
    cle: ALBUM.id,
    ouvert: true,
    titre: "Album d'été · Léa",
    resume: 'sur le disque · 4 fichiers : 1 à envoyer, 1 à recevoir, 1 modifié localement, 1 suivi',
    boites: [['Importation auto', true], ['Garder sur ce Mac', false]],
    boutons: ['Envoyer 2 pistes', 'Recevoir 1 piste', 'Ouvrir dans le Finder'],
    fichiers: [
      ['basse.wav', 'etat ok', 'suivi', `${ALBUM.chemin}/basse.wav`, 'album-d-ete'],
      ['voix.wav · Prises', 'etat', 'à envoyer', `${ALBUM.chemin}/Prises/voix.wav`, 'album-d-ete'],
      ['kick.wav', 'etat vieux', 'modifié localement', `${ALBUM.chemin}/kick.wav`, 'album-d-ete'],
      ['nappe.wav', 'etat', 'à recevoir', 'chez Vrix seulement', 'album-d-ete'],
    ],
  });
  assert.deepEqual(maquettes, {
    cle: '/home/moi/Musique/Studio/Maquettes',
    ouvert: true,
    titre: 'Maquettes',
    resume: 'sur le disque seulement · 1 fichier',
    boites: [],
    boutons: [],
    fichiers: [['idee.wav', 'etat', 'à envoyer', '/home/moi/Musique/Studio/Maquettes/idee.wav', null]],
  });
  assert.deepEqual(live, {
    cle: fiches.arbre.projets[2].id,
    ouvert: false,
    titre: "Live à l'Olympia",
    resume: 'chez Vrix seulement · 12 pistes',
    boites: [],
    boutons: ['Créer et recevoir', 'Créer et ouvrir'],
    fichiers: [],
  });
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#arbre [data-ouvrir]')].map((b) => b.title)),
    [ALBUM.chemin, '']);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('les boutons selon les comptes, et les boîtes selon les réglages', async () => {
  const cas = [
    [{ comptes: { suivi: 4 } }, {}, ['Ouvrir dans le Finder'], [true, false]],
    [{ comptes: { conflit: 1, a_recevoir: 3 }, garde: true }, { [ALBUM.id]: false },
      ['Envoyer 1 piste', 'Recevoir 3 pistes', 'Ouvrir dans le Finder'], [false, true]],
    [{ comptes: {} }, { [ALBUM.id]: true }, ['Ouvrir dans le Finder'], [true, false]],
    [{ comptes: {} }, null, ['Ouvrir dans le Finder'], [true, false]],
    [{ comptes: {}, present: false }, {}, ['Créer et recevoir', 'Créer et ouvrir'], null],
    [{ comptes: { a_recevoir: 2 }, present: false }, {}, ['Recevoir 2 pistes', 'Créer et ouvrir'], null],
  ];
  for (const [autres, reglages, boutons, boites] of cas) {
    const { page, contexte } = await panneauAvec({ activite_arbre: arbreDe([projet(autres)]), reglages_import: reglages });
    const [p] = (await vue(page)).projets;
    assert.deepEqual(p.boutons, boutons, JSON.stringify(autres));
    assert.deepEqual(p.boites.length ? p.boites.map((b) => b[1]) : null, boites, JSON.stringify([autres, reglages]));
    await contexte.close();
  }
});

test('le résumé d\'un projet et l\'accord des noms', async () => {
  const cas = [
    [projet({ fichiers: Array(5).fill(ALBUM.fichiers[0]), comptes: { suivi: 2, modifie: 3, conflit: 0 } }),
      'sur le disque · 5 fichiers : 2 suivis, 3 modifiés localement'],
    [projet({ comptes: { conflit: 2, a_envoyer: 2, envoye: 2, hors_site: 3, suivi: 1 } }),
      'sur le disque · 4 fichiers : 2 en conflit, 2 à envoyer, 2 envoyés, 3 plus chez Vrix, 1 suivi'],
    [projet({ fichiers: ALBUM.fichiers.slice(0, 2), comptes: { suivi: 0, modifie: 0 } }), 'sur le disque · 2 fichiers'],
    [projet({ fichiers: [], comptes: {} }), 'sur le disque · 0 fichier'],
    [projet({ comptes: { perdu: 2, suivi_x: 2 } }), 'sur le disque · 4 fichiers : 2 perdu, 2 suivi_xs'],
    [projet({ comptes: 'beaucoup' }), 'sur le disque · 4 fichiers'],
    [projet({ comptes: { modifie: '3', suivi: 1 } }), 'sur le disque · 4 fichiers : 1 suivi'],
    [projet({ present: false, pistes_site: 1 }), 'chez Vrix seulement · 1 piste'],
    [projet({ present: false, pistes_site: 0 }), 'chez Vrix seulement · 0 piste'],
    [projet({ id: null, fichiers: [] }), 'sur le disque seulement · 0 fichier'],
  ];
  const { page, contexte } = await panneauAvec();
  for (const [p, attendu] of cas) {
    assert.equal(await page.evaluate((x) => {
      const d = document.createElement('div');
      d.innerHTML = resumeProjet(x);
      return d.textContent;
    }, p), attendu, JSON.stringify(p.comptes));
  }
  // The counts show only while the block is closed.
  await repondre(page, 'activite_arbre', arbreDe([cas[0][0]]));
  await page.click(`#activites [data-activite="${STUDIO.org}"]`);
  await peint(page);
  const visibles = () => page.evaluate(() => getComputedStyle(document.querySelector('#arbre .comptes')).display !== 'none');
  assert.equal(await visibles(), false, 'open: counts hidden');
  await page.evaluate(() => { document.querySelector('#arbre details').open = false; });
  assert.equal(await visibles(), true, 'closed: counts shown');
  await contexte.close();
});

test('des entrées mal formées se peignent sans erreur, en texte', async () => {
  const piege = '<img src=x onerror="window.__perce=1">';
  const bizarre = projet({
    id: `a"><img src=x onerror="window.__perce=1">`,
    titre: piege,
    artiste: 'Léa & "Nour" <3',
    fichiers: [{ ...ALBUM.fichiers[0], nom: piege, sous_dossier: '<b>', etat: 'perdu', etat_lisible: 'perdu <i>' },
      { ...ALBUM.fichiers[0], etat: 'constructor', etat_lisible: 'constructor' }, 'pas un fichier'],
    comptes: { perdu: 1, constructor: 2 },
  });
  const { page, contexte, erreurs } = await panneauAvec({ activite_arbre: arbreDe([bizarre, 42, null]) });
  const [p] = (await vue(page)).projets;
  assert.equal(p.titre, `${piege} · Léa & "Nour" <3`);
  assert.equal(p.resume, 'sur le disque · 3 fichiers : 1 perdu, 2 constructor');
  assert.deepEqual(p.fichiers.map((f) => f.slice(0, 3)), [[`${piege} · <b>`, 'etat', 'perdu <i>'], ['basse.wav', 'etat', 'constructor']]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#arbre img, #arbre b, #arbre i').length), 0);
  assert.equal((await vue(page)).ou, '1 projet sur le disque, 0 chez Vrix seulement');
  assert.equal(await page.evaluate(() => window.__perce), undefined);
  await page.evaluate(() => document.querySelector('#arbre [data-ouvrir]').click());
  await attendre(async () => (await appels(page, 'dossier_ouvrir')).length === 1, 'the open goes');
  assert.deepEqual(await argsDe(page, 'dossier_ouvrir'), [{ projet: bizarre.id }]);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('Envoyer : occupé, le bloc ne se replie pas, la confirmation selon le bilan', async () => {
  const cas = [
    [fiches.bilan_montee, ['bandeau ok', '1 piste envoyée, 2 nouvelles versions. À retrouver sur la page du projet.']],
    [{ nouveaux: 3, versions: 0, octets: 1 }, ['bandeau ok', '3 pistes envoyées. À retrouver sur la page du projet.']],
    [{ nouveaux: 0, versions: 1, octets: 1 }, ['bandeau ok', '1 nouvelle version. À retrouver sur la page du projet.']],
    [{ nouveaux: 0, versions: 0, octets: 0 }, ['bandeau', 'Rien à envoyer : tout est déjà chez Vrix.']],
    [null, ['bandeau', 'Rien à envoyer : tout est déjà chez Vrix.']],
  ];
  for (const [bilan, attendu] of cas) {
    const { page, contexte, erreurs } = await panneauAvec({ activite_monter: attente() });
    await cliquerProjet(page, 'data-monter');
    const bouton = () => page.evaluate(() => {
      const b = document.querySelector('#arbre [data-monter]');
      return [b.textContent, b.disabled, b.closest('details').open];
    });
    assert.deepEqual(await bouton(), ['Envoi…', true, true]);
    assert.deepEqual(await argsDe(page, 'activite_monter'), [{ org: STUDIO.org, projet: ALBUM.id }]);
    await page.evaluate((id) => window.__essai.emettre('montee', { projet: id, fait: 1, total: 2 }), ALBUM.id);
    assert.deepEqual((await vue(page)).avancement, [`montee-${ALBUM.id}`]);
    await repondre(page, 'activite_arbre', attente());
    await liberer(page, 'activite_monter', bilan);
    await attendre(async () => (await appels(page, 'activite_arbre')).length === 2, 'the tree is read again');
    const v = await vue(page);
    assert.deepEqual(v.message, attendu, JSON.stringify(bilan));
    assert.deepEqual(v.avancement, [], 'the progress line goes');
    assert.deepEqual([v.occupe, v.placeholders, v.projets.length], [null, 0, 3], 'read again without placeholders');
    assert.deepEqual((await argsDe(page, 'activite_arbre')).at(-1), { org: STUDIO.org, recherche: null });
    assert.deepEqual(erreurs, []);
    await contexte.close();
  }
});

test('Envoyer qui échoue rend le bouton, et Réessayer renvoie', async () => {
  const { page, contexte } = await panneauAvec({ activite_monter: rejet('Connecte-toi dans la fenêtre Vrix.') });
  await page.evaluate((id) => window.__essai.emettre('montee', { projet: id, fait: 1, total: 2 }), ALBUM.id);
  await cliquerProjet(page, 'data-monter');
  await attendre(async () => (await message(page)) !== null, 'the failure is said');
  const v = await vue(page);
  assert.deepEqual(v.message, ['bandeau grave', 'Connecte-toi dans la fenêtre Vrix.Réessayer']);
  assert.deepEqual(v.avancement, []);
  assert.deepEqual(v.projets[0].boutons, ['Envoyer 2 pistes', 'Recevoir 1 piste', 'Ouvrir dans le Finder']);
  assert.equal(await page.evaluate(() => document.querySelector('#arbre [data-monter]').disabled), false);
  assert.equal((await appels(page, 'activite_arbre')).length, 1, 'no reread on failure');
  await page.click('#message button');
  await attendre(async () => (await appels(page, 'activite_monter')).length === 2, 'Réessayer sends again');
  await contexte.close();
});

test('Recevoir et Créer et recevoir : les morceaux du bilan', async () => {
  const cas = [
    [fiches.bilan_descente, ['bandeau ok', "1 en conflit (mise à côté, rien d'écrasé). À retrouver dans le dossier du projet."]],
    [{ recus: 2, conflits: 2, sautes: 1, octets: 5 },
      ['bandeau ok', "2 pistes reçues, 2 en conflit (mises à côté, rien d'écrasé), 1 déjà à jour. À retrouver dans le dossier du projet."]],
    [{ recus: 1, conflits: 0, sautes: 0, octets: 5 }, ['bandeau ok', '1 piste reçue. À retrouver dans le dossier du projet.']],
    [{ recus: 0, conflits: 0, sautes: 0, octets: 0 }, ['bandeau', 'Rien à recevoir : tout est déjà là.']],
  ];
  const live = fiches.arbre.projets[2].id;
  for (const [i, [bilan, attendu]] of cas.entries()) {
    const id = i % 2 ? live : ALBUM.id;
    const { page, contexte } = await panneauAvec({ activite_descendre: attente() });
    await cliquerProjet(page, 'data-recevoir', id);
    assert.equal(await page.evaluate((x) => document.querySelector(`#arbre [data-recevoir="${x}"]`).textContent, id), 'Réception…');
    await page.evaluate((x) => window.__essai.emettre('descente', { projet: x, fait: 0, total: 4 }), id);
    await liberer(page, 'activite_descendre', bilan);
    await attendre(async () => (await appels(page, 'activite_arbre')).length === 2, 'the tree is read again');
    const v = await vue(page);
    assert.deepEqual(v.message, attendu);
    assert.deepEqual(v.avancement, []);
    assert.deepEqual(await argsDe(page, 'activite_descendre'), [{ org: STUDIO.org, projet: id }]);
    await contexte.close();
  }
});

test('Ouvrir et Créer et ouvrir : relit l\'arbre, ou Réessayer sur échec', async () => {
  const { page, contexte } = await panneauAvec({ dossier_ouvrir: null });
  await cliquerProjet(page, 'data-ouvrir');
  await attendre(async () => (await appels(page, 'activite_arbre')).length === 2, 'the tree is read again');
  assert.deepEqual(await argsDe(page, 'dossier_ouvrir'), [{ projet: ALBUM.id }]);
  assert.equal(await message(page), null);

  const live = fiches.arbre.projets[2].id;
  await repondre(page, 'dossier_ouvrir', attente());
  await cliquerProjet(page, 'data-ouvrir', live);
  const etat = () => page.evaluate((x) => {
    const b = document.querySelector(`#arbre [data-ouvrir="${x}"]`);
    return [b.textContent, b.disabled, b.closest('details').open];
  }, live);
  assert.deepEqual(await etat(), ['Ouverture…', true, false]);
  await liberer(page, 'dossier_ouvrir', rejet('Le Finder n\'a pas pu l\'ouvrir.'));
  await attendre(async () => (await message(page)) !== null, 'the failure is said');
  assert.deepEqual(await etat(), ['Créer et ouvrir', false, false]);
  assert.deepEqual(await message(page), ['bandeau grave', "Le Finder n'a pas pu l'ouvrir.Réessayer"]);
  await page.click('#message button');
  assert.deepEqual((await argsDe(page, 'dossier_ouvrir')).at(-1), { projet: live });
  assert.equal((await appels(page, 'activite_arbre')).length, 2);
  await contexte.close();
});

test('un clic sur un fichier ouvre la page du projet ; sans slug, rien', async () => {
  const cas = [
    ['album-d-ete', ['/app/projects/album-d-ete']],
    ['a/../../admin', ['/app/projects/a/../../admin']],
    [null, []],
  ];
  for (const [slug, liens] of cas) {
    const { page, contexte } = await panneauAvec({ activite_arbre: arbreDe([projet({ slug })]), ouvrir_lien: null });
    await page.click('#arbre .fichier .nom');
    await page.evaluate(() => 0);
    assert.deepEqual((await argsDe(page, 'ouvrir_lien')).map((a) => a.lien), liens, String(slug));
    assert.equal((await appels(page, 'activite_monter')).length, 0);
    await contexte.close();
  }
  const { page, contexte } = await panneauAvec({ ouvrir_lien: rejet('TypeError: x is undefined') });
  await page.click('#arbre .fichier .nom');
  await attendre(async () => (await message(page)) !== null, 'the failure is said');
  assert.equal((await message(page))[1], "Ça n'a pas marché. Le souci vient de chez nous, on a été prévenus. Réessaie dans un instant.");
  await contexte.close();
});

test('Ne plus suivre : armé au premier clic, désarmé par une autre puce, agit au second', async () => {
  const { page, contexte } = await panneauAvec({ activite_oublier: null });
  const bouton = () => page.evaluate(() => {
    const b = document.querySelector('#activite-dossier [data-cesser-suivi]');
    return b ? [b.textContent, b.dataset.arme ?? null] : null;
  });
  await page.click('#activite-dossier [data-cesser-suivi]');
  assert.deepEqual(await bouton(), ["Confirmer : ne plus suivre (rien n'est supprimé)", 'oui']);
  assert.deepEqual(await appels(page, 'activite_oublier'), []);
  await page.click(`#activites [data-activite="${LEA.org}"]`);
  await page.click(`#activites [data-activite="${STUDIO.org}"]`);
  assert.deepEqual(await bouton(), ['Ne plus suivre', null], 'painted again: disarmed');

  await page.click('#activite-dossier [data-cesser-suivi]');
  await page.click('#activite-dossier [data-cesser-suivi]');
  await attendre(async () => (await appels(page, 'activites')).length === 2, 'the activities are read again');
  assert.deepEqual(await argsDe(page, 'activite_oublier'), [{ org: STUDIO.org }]);
  assert.deepEqual(await message(page), ['bandeau ok', "Ce dossier n'est plus suivi. Rien n'a été supprimé, ni ici ni sur le site."]);
  await contexte.close();
});

test('Choisir, Changer et Ouvrir dans le Finder du bloc du dossier', async () => {
  const cas = [
    ['activite_choisir', '[data-choisir]', '/home/moi/Sons', ['bandeau ok', "Dossier suivi : ~/Sons. Rien n'est envoyé ni supprimé sans toi."], 2],
    ['activite_choisir', '[data-choisir]', rejet('Ce dossier est déjà suivi par une autre activité. Un dossier n\'appartient qu\'à une seule activité.'),
      ['bandeau grave', "Ce dossier est déjà suivi par une autre activité. Un dossier n'appartient qu'à une seule activité."], 1],
    ['activite_finder', '[data-finder]', null, null, 1],
    ['activite_finder', '[data-finder]', rejet("Le Finder n'a pas pu l'ouvrir."), ['bandeau grave', "Le Finder n'a pas pu l'ouvrir."], 1],
    ['activite_oublier', '[data-cesser-suivi]', rejet('Plus de place sur le disque.'), ['bandeau grave', 'Plus de place sur le disque.'], 1],
  ];
  for (const [commande, selecteur, reponse, attendu, lectures] of cas) {
    const { page, contexte } = await panneauAvec({ [commande]: reponse });
    await page.click(`#activite-dossier ${selecteur}`);
    if (commande === 'activite_oublier') await page.click(`#activite-dossier ${selecteur}`);
    await attendre(async () => (await appels(page, commande)).length === 1, 'the command goes');
    await page.evaluate(() => 0);
    await page.evaluate(() => 0);
    assert.deepEqual(await argsDe(page, commande), [{ org: STUDIO.org }]);
    assert.deepEqual(await message(page), attendu, commande);
    assert.equal((await appels(page, 'activites')).length, lectures, `${commande}: activities read`);
    await contexte.close();
  }
});

test('les deux boîtes : la commande, la confirmation, le retour en arrière sur échec', async () => {
  const cas = [
    ['data-import', 'regler_import', null, false, 'Importation automatique coupée : rien ne monte seul de ce projet.'],
    ['data-garder', 'garder_sur_le_mac', null, true, 'Gardé sur ce Mac : tout descend, rien ne repart au nuage.'],
    ['data-import', 'regler_import', rejet('session expirée : reconnecte-toi dans la fenêtre Vrix'), true,
      'session expirée : reconnecte-toi dans la fenêtre Vrix'],
    ['data-garder', 'garder_sur_le_mac', rejet('Ce projet n\'a pas de dossier sur ce Mac.'), false, "Ce projet n'a pas de dossier sur ce Mac."],
  ];
  for (const [attribut, commande, reponse, apres, texte] of cas) {
    const { page, contexte } = await panneauAvec({ [commande]: reponse });
    const avant = await page.evaluate((a) => document.querySelector(`#arbre [${a}]`).checked, attribut);
    await cliquerProjet(page, attribut);
    await attendre(async () => (await message(page)) !== null, 'the outcome is said');
    assert.equal((await message(page))[1], texte);
    assert.deepEqual(await argsDe(page, commande), [{ projet: ALBUM.id, oui: !avant }]);
    assert.equal(await page.evaluate((a) => document.querySelector(`#arbre [${a}]`).checked, attribut), apres, commande);
    assert.equal(await page.evaluate(() => document.querySelector('#arbre details').open), true, 'the block stays open');
    assert.equal((await appels(page, 'activite_arbre')).length, 1, 'the tree is not read again');
    if (reponse === null && attribut === 'data-import') {
      assert.deepEqual(await page.evaluate(() => importAuto), { [ALBUM.id]: false });
    }
    await contexte.close();
  }

  // Turned back on, and a failed settings read keeps the former settings.
  const { page, contexte } = await panneauAvec({ reglages_import: { [ALBUM.id]: false }, regler_import: null });
  await cliquerProjet(page, 'data-import');
  await attendre(async () => (await message(page)) !== null, 'the outcome is said');
  assert.equal((await message(page))[1], 'Importation automatique rétablie : ce qui attendait part maintenant.');
  await repondre(page, 'reglages_import', rejet('radivo_reglages_projets refusé (500) : boum'));
  await page.click(`#activites [data-activite="${STUDIO.org}"]`);
  await peint(page);
  assert.deepEqual(await page.evaluate(() => importAuto), { [ALBUM.id]: true });
  assert.deepEqual((await vue(page)).projets[0].boites, [['Importation auto', true], ['Garder sur ce Mac', false]]);
  assert.deepEqual(await signalees(page), []);
  await contexte.close();
});

test('la recherche : une seule lecture 300 ms après la dernière frappe, sans emplacements', async () => {
  const { page, contexte } = await panneauAvec();
  await repondre(page, 'activite_arbre', attente());
  await page.focus('#activite-filtre');
  await page.keyboard.type('  Été ');
  await page.clock.runFor(299);
  assert.equal((await appels(page, 'activite_arbre')).length, 1, 'nothing before 300 ms');
  await page.keyboard.type('x');
  await page.clock.runFor(299);
  assert.equal((await appels(page, 'activite_arbre')).length, 1, 'a keystroke starts the wait again');
  await page.clock.runFor(1);
  await attendre(async () => (await appels(page, 'activite_arbre')).length === 2, 'one read');
  assert.deepEqual((await argsDe(page, 'activite_arbre')).at(-1), { org: STUDIO.org, recherche: 'Été x' });
  let v = await vue(page);
  assert.deepEqual([v.occupe, v.placeholders, v.projets.length], [null, 0, 3], 'the tree stays while the search reads');
  assert.deepEqual((await appels(page)).map((a) => a.nom).slice(-2), ['reglages_import', 'activite_arbre']);
  await liberer(page, 'activite_arbre', arbreDe([]));
  await attendre(async () => (await vue(page)).texte !== null, 'the answer is painted');

  // Blanks only search nothing; a chip empties the field.
  await page.fill('#activite-filtre', '   ');
  await page.clock.runFor(300);
  await attendre(async () => (await appels(page, 'activite_arbre')).length === 3, 'one read');
  assert.equal((await argsDe(page, 'activite_arbre')).at(-1).recherche, null);
  await page.fill('#activite-filtre', 'abc');
  await page.click(`#activites [data-activite="${LEA.org}"]`);
  v = await vue(page);
  assert.deepEqual([v.occupe, v.placeholders], ['true', 3]);
  assert.equal(await page.evaluate(() => document.getElementById('activite-filtre').value), '');
  assert.deepEqual((await argsDe(page, 'activite_arbre')).at(-1), { org: LEA.org, recherche: null });
  await contexte.close();
});

test('deux lectures croisées : la réponse de la dernière reste, même arrivée la première', async () => {
  const arbreLea = arbreDe([projet({ titre: 'Projet de Léa' })]);
  const arbreOndes = arbreDe([projet({ titre: 'Projet des Ondes' })]);
  const cas = [
    // The later read answers first, then the earlier one.
    [[[arbreOndes, 1], [arbreLea, 0]], 'Projet des Ondes'],
    // The earlier read fails after the later one painted.
    [[[arbreOndes, 1], [rejet('Pas de réseau.'), 0]], 'Projet des Ondes'],
    // In order: the later one wins all the same.
    [[[arbreLea, 0], [arbreOndes, 0]], 'Projet des Ondes'],
  ];
  for (const [reponses, titre] of cas) {
    const { page, contexte, erreurs } = await panneauAvec();
    await repondre(page, 'activite_arbre', attente());
    await page.click(`#activites [data-activite="${LEA.org}"]`);
    await page.click(`#activites [data-activite="${ONDES.org}"]`);
    await attendre(async () => (await appels(page, 'activite_arbre')).length === 3, 'two reads held');
    for (const [reponse, rang] of reponses) {
      await liberer(page, 'activite_arbre', reponse, rang);
      await page.evaluate(() => 0);
    }
    await attendre(async () => (await vue(page)).occupe === null, 'painted');
    await page.evaluate(() => 0);
    const v = await vue(page);
    assert.deepEqual([v.texte, v.projets.map((p) => p.titre)], [null, [`${titre} · Léa`]], JSON.stringify(reponses).slice(0, 80));
    assert.deepEqual(erreurs, []);
    await contexte.close();
  }
});
