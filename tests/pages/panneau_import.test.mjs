// Folder import, the watch offer, file versions and the project list of the
// uploads panel, on the stand-in with the plans and answers as the
// application writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rejet, attente } from './cadre_essai.mjs';
import { fiches, ouvrirLePanneau, demarre, appels, attendre } from './panneau_commun.mjs';

const ALBUM = '7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10';
const PROJETS = [
  { id: ALBUM, titre: "Album d'été", dossier: 'Léa' },
  { id: 'p-2', titre: 'Freestyle', dossier: 'Noé' },
];

const emettre = (page, nom, charge) => page.evaluate(([n, c]) => window.__essai.emettre(n, c), [nom, charge]);
const cliquer = (page, selecteur) => page.evaluate((s) => document.querySelector(s).click(), selecteur);
const choisir = (page, selecteur, valeur) => page.evaluate(([s, v]) => {
  const choix = document.querySelector(s);
  choix.value = v;
  choix.dispatchEvent(new Event('change', { bubbles: true }));
}, [selecteur, valeur]);
const message = (page) => page.evaluate(() => ($('message').hidden ? null : $('message').textContent));

// A plan of the fixture with some keys changed.
const plan = (autres = {}) => ({ ...structuredClone(fiches.plan), ...autres });
const PLAN_VIDE = {
  racine: '/home/essai/Vide', lots: [], exclusions: [], total_fichiers: 0, total_octets: 0,
  deja_envoyes: 0, doublons: 0, sessions: 0, sans_projet: 0,
};

const vue = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  return {
    resume: [...el('import-resume').children].map((l) => l.textContent),
    lots: [...el('import-lots').querySelectorAll('.veille')].map((l) => {
      const boite = l.querySelector('input[data-lot]');
      const choix = l.querySelector('select[data-cible]');
      return {
        boite: `${boite.checked ? 'coché' : 'vide'}${boite.disabled ? ' bloqué' : ''}`,
        nom: l.querySelector('.nom').firstChild.textContent + (l.querySelector('.nom .etat')?.textContent ?? ''),
        badge: l.querySelector('.nom .etat')?.className ?? null,
        detail: l.querySelector('.nom .sous').textContent,
        cible: choix.selectedOptions[0]?.textContent ?? null,
        options: [...choix.options].map((o) => o.value),
      };
    }),
    exclusions: el('import-exclusions').textContent,
    valider: !el('import-valider').hidden,
    surveiller: el('section-surveiller').hidden ? null : [...el('surveillables').querySelectorAll('.veille')].map((l) => [
      l.querySelector('input').dataset.surveiller, l.querySelector('.nom').textContent]),
    versions: [...el('versions-liste').children].map((l) => [l.textContent, l.querySelector('button')?.dataset.restaurer ?? null]),
  };
});

async function panneauAvec(reponses = {}) {
  const ouvert = await ouvrirLePanneau({ reponses: { liste_projets: PROJETS, ...reponses } });
  await demarre(ouvert.page);
  await attendre(async () => (await appels(ouvert.page, 'liste_projets')).length > 0, 'the project list is asked');
  await ouvert.page.evaluate(() => 0);
  return ouvert;
}

test('le plan : résumé, lignes par lot, écartés, bouton', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ import_plan: fiches.plan });
  // The selectors list the projects known when the plan was painted.
  await emettre(page, 'plan-import', fiches.plan);
  const v = await vue(page);
  assert.deepEqual(v.resume, [
    '4 dossiers lus dans /home/essai/Import',
    '3 fichiers à envoyer (3,8 Mo) · 2 déjà envoyés · 1 doublon · 1 session non importée · 1 sans projet',
  ]);
  assert.deepEqual(v.lots.map(({ options, ...l }) => l), [
    { boite: 'coché', nom: "Album d'été → Album d'été", badge: null, detail: '2 fichiers · 3,8 Mo · artiste : Léa', cible: "Album d'été" },
    { boite: 'coché', nom: 'Démos <2025> projet à créer', badge: 'etat neuf', detail: '1 fichier · 2 ko', cible: '+ créer ce projet' },
    { boite: 'vide bloqué', nom: 'Vrac aucun projet ne correspond', badge: 'etat vieux', detail: '1 fichier · 10 ko', cible: 'Choisir' },
    { boite: 'coché', nom: "Copies → Album d'été", badge: null, detail: '0 fichier', cible: "Album d'été" },
  ]);
  assert.deepEqual(v.lots[0].options, ['', '+', ALBUM, 'p-2']);
  assert.equal(v.exclusions, 'Écarté : vide.wav : fichier vide · basse copie.wav : même contenu que basse.wav');
  assert.equal(v.valider, false, 'plan-only mode at load');
  await cliquer(page, '#import-lecture-seule');
  assert.equal((await vue(page)).valider, true);
  await emettre(page, 'plan-import', plan({ lots: fiches.plan.lots.map((l) => ({ ...l, retenu: false })) }));
  assert.equal((await vue(page)).valider, false, 'nothing kept');
  await cliquer(page, '#import-lecture-seule');
  await emettre(page, 'plan-import', fiches.plan);
  assert.equal((await vue(page)).valider, false, 'ticked again: never shown');
  await emettre(page, 'plan-import', null);
  assert.deepEqual(await vue(page), { resume: [], lots: [], exclusions: '', valider: false, surveiller: null, versions: [] });
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('le plan : sans lot, comptes nuls, pluriels, six ou sept écartés', async () => {
  const { page, contexte } = await panneauAvec();
  await cliquer(page, '#import-lecture-seule');
  const septEcartes = Array.from({ length: 7 }, (_, i) => `f${i}.wav : fichier vide`);
  const cas = [
    [PLAN_VIDE, ['0 dossier lu dans /home/essai/Vide', '0 fichier à envoyer (0 o)'], ''],
    [{ ...PLAN_VIDE, doublons: 2, sans_projet: 2 },
      ['0 dossier lu dans /home/essai/Vide', '0 fichier à envoyer (0 o) · 2 doublons · 2 sans projet'], ''],
    [{ ...PLAN_VIDE, deja_envoyes: 1, sessions: 2 },
      ['0 dossier lu dans /home/essai/Vide', '0 fichier à envoyer (0 o) · 1 déjà envoyé · 2 sessions non importées'], ''],
    [{ ...PLAN_VIDE, exclusions: septEcartes.slice(0, 6) }, null, `Écarté : ${septEcartes.slice(0, 6).join(' · ')}`],
    [{ ...PLAN_VIDE, exclusions: septEcartes }, null, `Écarté : ${septEcartes.slice(0, 6).join(' · ')} …`],
    [plan({ lots: fiches.plan.lots.slice(0, 1) }), ['1 dossier lu dans /home/essai/Import', null], null],
  ];
  for (const [p, resume, exclusions] of cas) {
    await emettre(page, 'plan-import', p);
    const v = await vue(page);
    if (resume) assert.deepEqual(v.resume.map((l, i) => (resume[i] === null ? null : l)), resume, JSON.stringify(p));
    if (exclusions !== null) assert.equal(v.exclusions, exclusions);
    assert.equal(v.lots.length, p.lots.length);
    assert.equal(v.valider, p.lots.length > 0, 'the button needs a kept batch');
  }
  // The summary's counts never wrap on their own.
  assert.equal(await page.evaluate(() => getComputedStyle($('import-resume').querySelector('span')).whiteSpace), 'nowrap');
  await contexte.close();
});

test('la liste des projets : noms partagés, liste vide redemandée, échec dans le sélecteur', async () => {
  const freestyles = Array.from({ length: 9 }, (_, i) => ({ id: `f-${i}`, titre: 'Freestyle', dossier: `Artiste ${i}` }));
  freestyles[8].dossier = null;
  const projets = [...freestyles, { id: 'u-1', titre: 'Seul', dossier: 'Quelque part' }, { id: 'x"y', titre: '<b>Gras</b>', dossier: null }];
  const { page, contexte, erreurs } = await panneauAvec({ liste_projets: projets });
  const selecteur = () => page.evaluate(() => ({
    valeur: $('projets').value,
    options: [...$('projets').options].map((o) => [o.value, o.textContent]),
  }));
  const s = await selecteur();
  assert.equal(s.valeur, '', 'nothing preselected');
  assert.deepEqual(s.options, [
    ['', 'Choisis un projet…'],
    ...freestyles.slice(0, 8).map((p, i) => [`f-${i}`, `Freestyle · Artiste ${i}`]),
    ['f-8', 'Freestyle'],
    ['u-1', 'Seul'],
    ['x"y', '<b>Gras</b>'],
  ]);
  await page.evaluate(() => chargerProjets());
  assert.equal((await appels(page, 'liste_projets')).length, 1, 'loaded once');
  assert.deepEqual(erreurs, []);
  await contexte.close();

  const vide = await panneauAvec({ liste_projets: [] });
  assert.deepEqual(await vide.page.evaluate(() => [...$('projets').options].map((o) => [o.value, o.textContent])),
    [['', 'Aucun projet trouvé']]);
  await vide.page.evaluate(() => window.__essai.repondre('liste_projets', [{ id: 'a', titre: 'A', dossier: null }]));
  await vide.page.evaluate(() => chargerProjets());
  assert.equal((await appels(vide.page, 'liste_projets')).length, 2, 'an empty list is asked again');
  assert.equal(await vide.page.evaluate(() => $('projets').options.length), 2);
  await vide.contexte.close();

  const echec = await panneauAvec({ liste_projets: rejet('Pas de réseau. Tes projets s\'afficheront au retour.') });
  assert.deepEqual(await echec.page.evaluate(() => [...$('projets').options].map((o) => [o.value, o.textContent])),
    [['', "Pas de réseau. Tes projets s'afficheront au retour."]]);
  assert.equal(await message(echec.page), null, 'nothing on the message line');
  await echec.page.evaluate(() => window.__essai.repondre('liste_projets', { __rejet: 'PGRST301 JWT expired' }));
  await echec.page.evaluate(() => chargerProjets());
  assert.equal(await echec.page.evaluate(() => $('projets').options[0].textContent), "Ça n'a pas marché.");
  await echec.contexte.close();
});

test('le nom d\'un chemin', async () => {
  const { page, contexte } = await panneauAvec();
  const cas = [['/a/b/Chanson', 'Chanson'], ['/a/b/Chanson/', 'Chanson'], ['C:\\Musique\\Démos', 'Démos'],
    ['/', '/'], ['', ''], ['seul', 'seul'], ['a\\b/c', 'c']];
  for (const [chemin, nom] of cas) assert.equal(await page.evaluate((c) => nomDeDossier(c), chemin), nom, chemin);
  await contexte.close();
});

test('lire un dossier : sélecteur annulé, lecture occupée, échec puis Réessayer', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ import_choisir: null, import_lire: attente() });
  await cliquer(page, '#import-choisir');
  await page.evaluate(() => 0);
  assert.equal((await appels(page, 'import_lire')).length, 0, 'a cancelled picker reads nothing');

  const racine = fiches.plan_lu.racine;
  await page.evaluate((r) => window.__essai.repondre('import_choisir', r), racine);
  await cliquer(page, '#import-choisir');
  await attendre(async () => (await appels(page, 'import_lire')).length === 1, 'the folder is read');
  assert.deepEqual((await appels(page, 'import_lire'))[0].args, { racine });
  assert.deepEqual(await page.evaluate(() => [$('import-choisir').textContent, $('import-choisir').disabled]), ['Lecture…', true]);
  assert.equal(await message(page), "Lecture de l'arborescence, rien n'est écrit.");
  await page.evaluate((p) => window.__essai.liberer('import_lire', p), fiches.plan_lu);
  await attendre(async () => (await message(page)) === 'Plan prêt. Relis-le avant de valider.', 'the plan is ready');
  const v = await vue(page);
  assert.deepEqual(v.resume[0], `2 dossiers lus dans ${racine}`);
  assert.deepEqual(v.lots.map((l) => [l.nom, l.boite, l.detail]), [
    ['Chanson A projet à créer', 'vide', '2 fichiers · 19 o'],
    ['Chanson B projet à créer', 'vide', '1 fichier · 9 o'],
  ]);
  assert.equal(await page.evaluate(() => $('import-choisir').textContent), 'Choisir un dossier…');

  await page.evaluate(() => window.__essai.repondre('import_lire', { __rejet: "Ce n'est pas un dossier." }));
  await cliquer(page, '#import-choisir');
  await attendre(async () => (await message(page)) === "Ce n'est pas un dossier.Réessayer", 'the failure with a retry');
  assert.equal((await vue(page)).lots.length, 2, 'the plan painted before stays');
  await cliquer(page, '#message button');
  await attendre(async () => (await appels(page, 'import_lire')).length === 3, 'the same folder again');
  assert.deepEqual((await appels(page, 'import_lire'))[2].args, { racine });
  assert.equal((await appels(page, 'import_choisir')).length, 3, 'no new picker');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('corriger le plan : case retenue, cible choisie, à créer, Choisir', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ import_ajuster: null });
  await emettre(page, 'plan-import', fiches.plan);
  const [trouve, aCreer, sans] = fiches.plan.lots;
  await cliquer(page, `input[data-lot="${trouve.id}"]`);
  await cliquer(page, `input[data-lot="${sans.id}"]`);
  await choisir(page, `select[data-cible="${trouve.id}"]`, '');
  await choisir(page, `select[data-cible="${aCreer.id}"]`, 'p-2');
  await choisir(page, `select[data-cible="${sans.id}"]`, '+');
  await attendre(async () => (await appels(page, 'import_ajuster')).length === 4, 'four corrections');
  assert.deepEqual((await appels(page, 'import_ajuster')).map((a) => a.args), [
    { lot: trouve.id, retenu: false },
    { lot: trouve.id, projet: '', projetTitre: null, creer: false },
    { lot: aCreer.id, projet: 'p-2', projetTitre: 'Freestyle', creer: false },
    { lot: sans.id, projet: '', projetTitre: null, creer: true },
  ], 'a disabled box sends nothing');
  // The plan that comes back has the batch without target no longer kept.
  const revenu = plan({ lots: fiches.plan.lots.map((l) => (l.id === trouve.id ? { ...l, projet: null, projet_titre: null, retenu: false } : l)) });
  await emettre(page, 'plan-import', revenu);
  assert.deepEqual((await vue(page)).lots[0], {
    boite: 'vide bloqué', nom: "Album d'été aucun projet ne correspond", badge: 'etat vieux',
    detail: '2 fichiers · 3,8 Mo · artiste : Léa', cible: 'Choisir', options: ['', '+', ALBUM, 'p-2'],
  });

  // A refused keep box goes back; a refused selector keeps the user's choice.
  await page.evaluate(() => window.__essai.repondre('import_ajuster', { __rejet: 'Plan introuvable.' }));
  await cliquer(page, `input[data-lot="${aCreer.id}"]`);
  await attendre(async () => (await message(page)) === 'Plan introuvable.', 'refused');
  assert.equal((await vue(page)).lots[1].boite, 'coché');
  await choisir(page, `select[data-cible="${aCreer.id}"]`, ALBUM);
  await attendre(async () => (await appels(page, 'import_ajuster')).length === 6, 'sent');
  assert.equal((await vue(page)).lots[1].cible, "Album d'été");
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('valider : confirmations, échec puis Réessayer, puis l\'offre de veille', async () => {
  const cas = [
    [{ mis: 1, deja: 1, crees: 0 }, "1 fichier mis en file. L'envoi commence. · 1 déjà chez Vrix, non renvoyé."],
    [{ mis: 12, deja: 3, crees: 1 }, "1 projet créé · 12 fichiers mis en file. L'envoi commence. · 3 déjà chez Vrix, non renvoyés."],
    [{ mis: 0, deja: 0, crees: 0 }, 'Rien à envoyer.'],
    [{ mis: 0, deja: 40, crees: 2 }, '2 projets créés · Rien à envoyer. · 40 déjà chez Vrix, non renvoyés.'],
  ];
  for (const [reponse, texte] of cas) {
    const { page, contexte } = await panneauAvec({ import_plan: fiches.plan, import_valider: attente() });
    await cliquer(page, '#import-lecture-seule');
    await cliquer(page, '#import-valider');
    assert.deepEqual(await page.evaluate(() => [$('import-valider').textContent, $('import-valider').disabled]), ['Envoi…', true]);
    await page.evaluate((r) => window.__essai.liberer('import_valider', r), reponse);
    await attendre(async () => (await message(page)) === texte, texte);
    assert.deepEqual(await page.evaluate(() => [$('import-valider').textContent, $('import-valider').hidden]), ['Envoyer ce qui est retenu', false]);
    await contexte.close();
  }

  const { page, contexte, erreurs } = await panneauAvec({ import_plan: fiches.plan, import_valider: rejet('Aucun dossier retenu.') });
  await cliquer(page, '#import-lecture-seule');
  await cliquer(page, '#import-valider');
  await attendre(async () => (await message(page)) === 'Aucun dossier retenu.Réessayer', 'the failure with a retry');
  assert.equal((await vue(page)).surveiller, null, 'no offer after a failure');
  await page.evaluate(() => window.__essai.repondre('import_valider', { __attente: true }));
  await cliquer(page, '#message button');
  await attendre(async () => (await appels(page, 'import_valider')).length === 2, 'pressed again');
  // The batch to create receives its project while the validation runs.
  const [trouve, aCreer, , doubles] = fiches.plan.lots;
  await emettre(page, 'plan-import', plan({ lots: fiches.plan.lots.map((l) => (l.id === aCreer.id
    ? { ...l, projet: 'n-1', projet_titre: 'Démos <2025>', a_creer: false } : l)) }));
  await page.evaluate(() => window.__essai.liberer('import_valider', { mis: 2, deja: 0, crees: 1 }));
  await attendre(async () => (await vue(page)).surveiller !== null, 'the watch offer');
  assert.deepEqual((await vue(page)).surveiller, [
    [trouve.id, "Album d'étévers Album d'été"],
    [aCreer.id, 'Démos <2025>vers Démos <2025>'],
    [doubles.id, "Copiesvers Album d'été"],
  ]);
  assert.equal(await page.evaluate(() => [...$('surveillables').querySelectorAll('input')].some((b) => b.checked)), false);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('veiller un dossier importé : case cochée, échec, lot sorti du plan', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ import_plan: fiches.plan, surveiller_import: attente() });
  const [trouve, , , doubles] = fiches.plan.lots;
  await page.evaluate(() => proposerSurveillance(retenusDuPlan()));
  await cliquer(page, `input[data-surveiller="${trouve.id}"]`);
  assert.deepEqual(await page.evaluate((id) => {
    const b = document.querySelector(`input[data-surveiller="${id}"]`);
    return [b.checked, b.disabled];
  }, trouve.id), [true, true]);
  assert.deepEqual((await appels(page, 'surveiller_import'))[0].args,
    { dossier: trouve.dossier, projet: ALBUM, titre: "Album d'été" });
  await page.evaluate(() => window.__essai.liberer('surveiller_import', null));
  await attendre(async () => (await message(page)) === "« Album d'été » est veillé. Ce qui s'y ajoute sera proposé ici.", 'confirmed');

  await page.evaluate(() => window.__essai.repondre('surveiller_import', { __rejet: 'Ce dossier est déjà veillé pour « Album d\'été ».' }));
  await cliquer(page, `input[data-surveiller="${doubles.id}"]`);
  await attendre(async () => (await message(page)) === "Ce dossier est déjà veillé pour « Album d'été ».", 'refused');
  assert.deepEqual(await page.evaluate((id) => {
    const b = document.querySelector(`input[data-surveiller="${id}"]`);
    return [b.checked, b.disabled];
  }, doubles.id), [false, false]);

  // A box whose batch left the plan only changes its own tick.
  await emettre(page, 'plan-import', plan({ lots: [] }));
  await cliquer(page, `input[data-surveiller="${doubles.id}"]`);
  await page.evaluate(() => 0);
  assert.equal((await appels(page, 'surveiller_import')).length, 2);
  assert.equal(await page.evaluate((id) => document.querySelector(`input[data-surveiller="${id}"]`).checked, doubles.id), true);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('les versions : liste, une seule version, annulé, reposer à côté', async () => {
  const { page, contexte, erreurs } = await panneauAvec({ versions_choisir: attente(), version_restaurer: attente() });
  await cliquer(page, '#versions-choisir');
  assert.deepEqual(await page.evaluate(() => [$('versions-choisir').textContent, $('versions-choisir').disabled]), ['Lecture…', true]);
  await page.evaluate((r) => window.__essai.liberer('versions_choisir', r), fiches.versions);
  await attendre(async () => (await vue(page)).versions.length === 4, 'painted');
  assert.deepEqual((await vue(page)).versions, [
    ['basse <v2>.wav · 3 versions sur Vrix', null],
    ['Version 3 · 13/12 09:03 · 2,9 Mo · actuelle', null],
    ['Version 2 · 12/12 09:02 · 1,9 Mo' + 'Reposer à côté', '2'],
    ['Version 1 · 11/12 09:01 · 977 ko' + 'Reposer à côté', '1'],
  ]);
  assert.equal(await message(page), null);
  assert.equal(await page.evaluate(() => $('versions-choisir').textContent), 'Choisir un fichier…');

  await cliquer(page, '[data-restaurer="2"]');
  assert.deepEqual(await page.evaluate(() => [document.querySelector('[data-restaurer="2"]').textContent,
    document.querySelector('[data-restaurer="2"]').disabled]), ['Récupération…', true]);
  assert.deepEqual((await appels(page, 'version_restaurer'))[0].args, { chemin: fiches.versions.chemin, no: 2 });
  const copies = [
    ["/home/essai/VRIX/Album d'été/basse <v2> (Vrix version 2 du 12-12 09h02).wav", "Version 2 posée à côté : Album d'été/basse <v2> (Vrix version 2 du 12-12 09h02).wav"],
    ['/a/b/c/d/e/Backup/set [version 2 du 12-12 09h02].als', 'Version 2 posée à côté : Backup/set [version 2 du 12-12 09h02].als'],
  ];
  await page.evaluate((c) => window.__essai.liberer('version_restaurer', c), copies[0][0]);
  await attendre(async () => (await message(page)) === copies[0][1], 'restored');
  await page.evaluate((c) => window.__essai.repondre('version_restaurer', c), copies[1][0]);
  await cliquer(page, '[data-restaurer="2"]');
  await attendre(async () => (await message(page)) === copies[1][1], 'the last two segments whatever the depth');
  await page.evaluate(() => window.__essai.repondre('version_restaurer', { __rejet: 'Cette version est déjà à côté : rien n\'est écrasé.' }));
  await cliquer(page, '[data-restaurer="1"]');
  await attendre(async () => (await message(page)) === "Cette version est déjà à côté : rien n'est écrasé.", 'refused, no retry');
  assert.equal((await vue(page)).versions.length, 4, 'the list is not repainted');

  // A cancelled picker changes nothing.
  await page.evaluate(() => window.__essai.repondre('versions_choisir', null));
  await cliquer(page, '#versions-choisir');
  await attendre(async () => (await appels(page, 'versions_choisir')).length === 2, 'asked');
  await page.evaluate(() => 0);
  assert.equal((await vue(page)).versions.length, 4);

  await page.evaluate((r) => window.__essai.repondre('versions_choisir', r), fiches.version_unique);
  await cliquer(page, '#versions-choisir');
  await attendre(async () => (await message(page)) === "Ce fichier n'a qu'une version sur Vrix.", 'one version');
  assert.deepEqual((await vue(page)).versions, [
    ['basse <v2>.wav · 1 version sur Vrix', null],
    ['Version 1 · 11/12 09:01 · 977 ko · actuelle', null],
  ]);

  await page.evaluate(() => window.__essai.repondre('versions_choisir', { __rejet: 'Ce fichier n\'est pas encore sur Vrix : aucune version à montrer.' }));
  await cliquer(page, '#versions-choisir');
  await attendre(async () => (await message(page)) === "Ce fichier n'est pas encore sur Vrix : aucune version à montrer.Réessayer", 'retry offered');
  await cliquer(page, '#message button');
  await attendre(async () => (await appels(page, 'versions_choisir')).length === 5, 'the picker opens again');
  assert.equal((await vue(page)).versions.length, 2, 'the list shown before stays');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('entrées abîmées : échappées ou laissées vides, sans erreur', async () => {
  const { page, contexte, erreurs } = await panneauAvec({
    liste_projets: [{ id: 'q"><img src=x onerror=window.__pris=1>', titre: 'Piège', dossier: null }],
  });
  const piege = 'q"><img src=x onerror=window.__pris=1>';
  const lots = [
    { id: 'l"1', dossier: '/x', titre: '<img src=x onerror=window.__pris=2>', artiste: '<i>A</i>', projet: piege, projet_titre: '<b>T</b>', a_creer: false, retenu: true },
    { id: 'l2', dossier: '/y', titre: 'Sort inconnu', projet: null, projet_titre: null, a_creer: true, retenu: true,
      fichiers: [{ sort: 'etrange', taille: 5 }, { sort: 'neuf', taille: 'beaucoup' }, null] },
  ];
  await emettre(page, 'plan-import', { racine: '<script>', lots, exclusions: [null, '<b>x</b>'], doublons: 'deux' });
  await emettre(page, 'plan-import', { racine: '<script>', lots, exclusions: [null, '<b>x</b>'], doublons: 'deux' });
  const v = await vue(page);
  assert.deepEqual(v.resume, ['2 dossiers lus dans <script>', '1 fichier à envoyer (0 o)']);
  assert.deepEqual(v.lots.map((l) => [l.nom, l.detail, l.cible]), [
    ['<img src=x onerror=window.__pris=2> → <b>T</b>', '0 fichier · artiste : <i>A</i>', 'Piège'],
    ['Sort inconnu projet à créer', '1 fichier', '+ créer ce projet'],
  ]);
  assert.equal(v.lots[0].options[2], piege, 'the identifier comes back whole from its attribute');
  assert.equal(await page.evaluate(() => document.querySelector('[data-lot]').dataset.lot), 'l"1');
  assert.equal(v.exclusions, 'Écarté :  · <b>x</b>');
  await page.evaluate(() => peindreVersions({ chemin: '/z', nom: '<u>n</u>', versions: null }));
  assert.deepEqual((await vue(page)).versions, [['<u>n</u> · 0 version sur Vrix', null]]);
  await page.evaluate(() => peindreVersions({ chemin: '/z', nom: 'n', versions: [{ no: '"><i>', quand: '<b>', taille: null, courante: false }] }));
  assert.deepEqual((await vue(page)).versions[1], ['Version "><i> · <b> · 0 o' + 'Reposer à côté', '"><i>']);
  await page.evaluate(() => { proposerSurveillance([{ id: 'a"b', titre: '<i>t</i>', projet_titre: null }]); peindrePlan('pas un plan'); });
  assert.deepEqual((await vue(page)).surveiller, [['a"b', '<i>t</i>vers ']]);
  assert.equal(await page.evaluate(() => document.querySelectorAll(':is(#import-lots, #versions-liste, #surveillables, #projets) :is(img, i, b, u)').length), 0);
  assert.equal(await page.evaluate(() => window.__pris), undefined);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});
