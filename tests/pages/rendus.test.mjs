// The renders page on the stand-in: the green light, the recent jobs, the
// late sessions, the queue and its choices, the journal and the two events,
// with the render state, queue and late sessions as the application writes them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rejet, attente } from './cadre_essai.mjs';
import { fiches, ouvrirLaPage, appels, signalees, attendre } from './panneau_commun.mjs';

const MIS_DE_COTE = 'les rendus automatiques sont mis de côté';
const ALLUME = 'Feu vert allumé : les rendus partiront au calme.';
const RESTE_ETEINT = 'Le feu vert reste éteint : les rendus automatiques sont mis de côté.';

// A job of the fixture (failed, with a message and an estimate) with some keys changed.
let compteur = 0;
function mission(autres = {}) {
  compteur += 1;
  const m = structuredClone(fiches.rendus_etat.missions.find((x) => x.etat === 'erreur'));
  return { ...m, id: `m-${compteur}`, titre: `Titre ${compteur}`, estime_s: null, message: null, ...autres };
}

const etatAvec = (missions, autres = {}) => ({ ...structuredClone(fiches.rendus_etat), missions, ...autres });

const combien = async (page, nom) => (await appels(page, nom)).length;

const reponsesDeBase = () => ({
  rendus_etat: structuredClone(fiches.rendus_etat),
  rendus_en_retard: structuredClone(fiches.rendus_en_retard),
  rendus_file: structuredClone(fiches.rendus_file),
  rendus_feu_vert: null,
  rendus_stop: null,
  rendus_ajouter: rejet(MIS_DE_COTE),
  rendus_reessayer: null,
  rendus_choisir: null,
  rendus_live: null,
  erreur_panneau: null,
});

// The page, its first refresh done: the stand-in answers at once, so the
// queue is painted by the round trip after it is asked.
async function ouvrir(reponses = {}) {
  const ouvert = await ouvrirLaPage('/rendus.html', { ...reponsesDeBase(), ...reponses }, { timezoneId: 'Europe/Paris' });
  await attendre(async () => (await combien(ouvert.page, 'rendus_file')) > 0, 'the queue is asked');
  await ouvert.page.evaluate(() => 0);
  return ouvert;
}

const emettre = (page, nom, charge) => page.evaluate(([n, c]) => window.__essai.emettre(n, c), [nom, charge]);

// What a test reads of the page, in one round trip.
const vue = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const texte = (e) => e?.textContent ?? null;
  return {
    feu: el('feu-vert').checked,
    stop: !el('stop').hidden,
    vide: !el('vide').hidden,
    message: [el('message').className, el('message').textContent],
    missions: [...el('missions').children].map((li) => ({
      titre: texte(li.querySelector('.titre')),
      etat: [li.querySelector('.etat').className, li.querySelector('.etat').textContent],
      reessayer: li.querySelector('[data-reessayer]')?.getAttribute('aria-label') ?? null,
    })),
    retard: [...el('retard').children].map((li) => [texte(li.querySelector('.titre')),
      ...[...li.querySelectorAll('button')].map((b) => `${b.textContent}|${b.getAttribute('aria-label')}`)]),
    retardVide: !el('retard-vide').hidden,
    toutRendre: !el('tout-rendre').hidden,
    resume: el('choix-resume').textContent,
    live: [el('rendre-live').checked, el('choix-live').textContent],
    plugins: el('choix-plugins').hidden ? null : el('choix-plugins').textContent,
    projets: [...el('choix-projets').querySelectorAll('.projet')].map((p) => ({
      titre: p.querySelector(':scope > label').textContent,
      coche: p.querySelector('[data-projet]').checked,
      sessions: [...p.querySelectorAll('.session')].map((s) => ({
        nom: texte(s.querySelector('.titre')),
        details: texte(s.querySelector('.details')),
        coche: s.querySelector('input').checked,
        grisee: s.querySelector('input').disabled,
        barree: getComputedStyle(s.querySelector('.titre')).textDecorationLine === 'line-through',
      })),
    })),
    journal: el('journal').textContent,
  };
});

test('au chargement : état de départ, puis état, sessions en retard et file lus dans cet ordre', async () => {
  const { page, contexte, erreurs } = await ouvrirLaPage('/rendus.html',
    { ...reponsesDeBase(), rendus_etat: attente() }, { timezoneId: 'Europe/Paris' });
  const depart = await vue(page);
  assert.deepEqual([depart.feu, depart.stop, depart.vide, depart.retardVide, depart.toutRendre, depart.resume, depart.journal],
    [false, false, true, true, false, 'Lecture de la file…', '']);
  assert.equal(await page.title(), 'Rendus');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href'))),
    ['rendus.css', 'jetons.css']);
  await page.evaluate((e) => window.__essai.liberer('rendus_etat', e), fiches.rendus_etat);
  await attendre(async () => (await combien(page, 'rendus_file')) === 1, 'the queue is read');
  assert.deepEqual((await appels(page)).filter((a) => a.nom.startsWith('rendus')).map((a) => a.nom),
    ['rendus_etat', 'rendus_en_retard', 'rendus_file']);
  assert.deepEqual(await page.evaluate(() => window.__essai.ecoutes), ['rendus', 'rendus-journal']);
  const v = await vue(page);
  assert.equal(v.journal, fiches.rendus_etat.journal.join('\n'));
  assert.deepEqual(v.retard.map((r) => r[0]), ["Album d'été", 'Concert live']);
  assert.equal(v.resume, '2 sessions seront rendues sur 3 en retard.');
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('un refus à la première ou à la deuxième étape arrête le rafraîchissement', async () => {
  const cas = [
    [{ rendus_etat: rejet('dossier de l\'application introuvable') }, 0],
    [{ rendus_en_retard: rejet('Pas de dossier suivi.') }, 0],
    [{ rendus_file: rejet('La file ne se lit pas.') }, 1],
  ];
  for (const [reponses, fichesLues] of cas) {
    const { page, contexte } = await ouvrirLaPage('/rendus.html', { ...reponsesDeBase(), ...reponses });
    const texte = Object.values(reponses)[0].__rejet;
    await attendre(async () => (await vue(page)).message[1] === texte, 'the refusal is said');
    assert.deepEqual((await vue(page)).message, ['sous grave', texte]);
    assert.equal(await combien(page, 'rendus_file'), fichesLues);
    await contexte.close();
  }
});

test('Récents : 40 missions dont 5 en attente montrent les 30 plus récentes des 35 autres', async () => {
  const missions = Array.from({ length: 40 }, (_, i) => mission({ id: `m${i}`, etat: i % 8 === 3 ? 'en_attente' : 'fini' }));
  const { page, contexte } = await ouvrir({ rendus_etat: etatAvec(missions) });
  await attendre(async () => (await vue(page)).missions.length > 0, 'the jobs are painted');
  const ids = await page.evaluate(() => [...document.querySelectorAll('#missions li .etat')].map((e) => e.parentElement.querySelector('.titre').textContent));
  const attendu = missions.filter((m) => m.etat !== 'en_attente').reverse().slice(0, 30).map((m) => m.titre);
  assert.deepEqual(ids, attendu);
  assert.equal(ids[0], 'Titre ' + (compteur), 'the newest first');
  const v = await vue(page);
  assert.deepEqual([v.vide, v.stop], [false, false]);
  await contexte.close();
});

test('Récents : une ligne par mission, estimation, stems, état et Réessayer', async () => {
  const cas = [
    [{ etat: 'erreur', estime_s: 185 }, 'T, environ 3 min 05 s', ['etat erreur', 'erreur'], 'Réessayer T'],
    [{ etat: 'arretee', estime_s: 42 }, 'T, environ 42 s', ['etat arretee', 'arrêtée'], 'Réessayer T'],
    [{ etat: 'a_regarder', estime_s: 0, stems: true }, 'T (stems)', ['etat a_regarder', 'à regarder'], 'Réessayer T avec stems'],
    [{ etat: 'fini', estime_s: null, stems: true }, 'T (stems)', ['etat fini', 'fini'], null],
    [{ etat: 'en_cours', estime_s: 3600 }, 'T, environ 60 min 00 s', ['etat en_cours', 'en cours'], null],
    [{ etat: 'erreur', message: 'Live a quitté <pendant> le rendu.' }, 'TLive a quitté <pendant> le rendu.', ['etat erreur', 'erreur'], 'Réessayer T'],
    [{ etat: 'perdue', estime_s: -5 }, 'T', ['etat perdue', 'perdue'], null],
    [{ etat: '<img src=x onerror="window.__perce=1">' }, 'T', ['etat <img src=x onerror="window.__perce=1">', '<img src=x onerror="window.__perce=1">'], null],
    [{ etat: 'constructor' }, 'T', ['etat constructor', 'constructor'], null],
  ];
  const missions = cas.map(([autres]) => mission({ titre: 'T', ...autres }));
  const { page, contexte, erreurs } = await ouvrir({ rendus_etat: etatAvec(missions.slice().reverse()) });
  const v = await vue(page);
  assert.deepEqual(v.missions.map((m) => [m.titre, m.etat, m.reessayer]), cas.map(([, t, e, r]) => [t, e, r]));
  assert.equal(v.stop, true, 'one job is running');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#missions img').length), 0);
  assert.equal(await page.evaluate(() => window.__perce), undefined);
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('Réessayer envoie l\'identifiant tel quel, puis relit tout ; un refus se dit', async () => {
  const piege = 'm"><img src=x onerror="window.__perce=1">';
  for (const [reponse, message] of [[null, ['sous', 'Relancé : il partira au prochain moment calme, feu vert allumé.']],
    [rejet('Ce rendu n\'est plus à relancer.'), ['sous grave', 'Ce rendu n\'est plus à relancer.']]]) {
    const { page, contexte } = await ouvrir({ rendus_etat: etatAvec([mission({ id: piege, etat: 'arretee' })]), rendus_reessayer: reponse });
    await page.click('#missions [data-reessayer]');
    await attendre(async () => (await vue(page)).message[1] !== '', 'the outcome is said');
    assert.deepEqual((await vue(page)).message, message);
    assert.deepEqual((await appels(page, 'rendus_reessayer')).map((a) => a.args), [{ id: piege }]);
    assert.equal(await combien(page, 'rendus_etat'), reponse === null ? 2 : 1);
    assert.equal(await page.evaluate(() => window.__perce), undefined);
    await contexte.close();
  }
});

test('Stop se montre avec une mission en cours et éteint le feu vert', async () => {
  const { page, contexte } = await ouvrir({ rendus_etat: etatAvec([mission({ etat: 'en_cours' })], { feu_vert: true }) });
  assert.deepEqual([(await vue(page)).stop, (await vue(page)).feu], [true, true]);
  await page.click('#stop');
  await attendre(async () => (await vue(page)).message[1] !== '', 'the stop is said');
  assert.deepEqual((await vue(page)).message, ['sous', "Arrêt demandé : la mission s'arrête proprement, le feu vert est éteint."]);
  assert.equal(await combien(page, 'rendus_stop'), 1);
  await page.evaluate(() => window.__essai.repondre('rendus_stop', { __rejet: 'Refusé.' }));
  await page.click('#stop');
  await attendre(async () => (await vue(page)).message[1] === 'Refusé.', 'the refusal is said');
  assert.equal((await vue(page)).message[0], 'sous grave');
  await contexte.close();
});

test('le feu vert : allumer ne se confirme que si l\'état le tient, éteindre se dit, un refus remet la case', async () => {
  const cas = [
    // [stored state after the call, answer of rendus_feu_vert, checked by the click, message, box after]
    [false, null, true, ['sous', RESTE_ETEINT], false],
    [true, null, true, ['sous', ALLUME], true],
    [false, null, false, ['sous', 'Feu vert éteint.'], false],
    [false, rejet('Refusé.'), true, ['sous grave', 'Refusé.'], false],
    [true, rejet('Refusé.'), false, ['sous grave', 'Refusé.'], true],
  ];
  for (const [tenu, reponse, coche, message, apres] of cas) {
    const { page, contexte } = await ouvrir({ rendus_etat: etatAvec([], { feu_vert: !coche }), rendus_feu_vert: reponse });
    await page.evaluate((t) => window.__essai.repondre('rendus_etat', { feu_vert: t, missions: [], journal: [] }), tenu);
    await page.click('#feu-vert');
    await attendre(async () => (await vue(page)).message[1] !== '', 'the outcome is said');
    const v = await vue(page);
    assert.deepEqual([v.message, v.feu], [message, apres], JSON.stringify([tenu, reponse, coche]));
    assert.deepEqual((await appels(page, 'rendus_feu_vert')).map((a) => a.args), [{ oui: coche }]);
    await contexte.close();
  }
});

test('un état relu en échec après l\'allumage ne confirme rien', async () => {
  const { page, contexte } = await ouvrir();
  await page.evaluate(() => window.__essai.repondre('rendus_etat', { __rejet: 'dossier de l\'application introuvable' }));
  await page.click('#feu-vert');
  await attendre(async () => (await vue(page)).message[1] !== '', 'the failure is said');
  const v = await vue(page);
  assert.deepEqual([v.message, v.feu], [['sous grave', "dossier de l'application introuvable"], false]);
  await contexte.close();
});

test('Rendre à la demande : le nom sans « .als », les boutons et leurs noms', async () => {
  const sessions = [
    { als: '/Users/ana/Projets/Mon Set.ALS', projectId: 'p1' },
    { als: 'Démo.als.als', projectId: null },
    { als: '/a/b/sans extension', projectId: '' },
    { als: '/x/<b>"Nuit".Als', projectId: 'p2' },
  ];
  const { page, contexte } = await ouvrir({ rendus_en_retard: sessions });
  const v = await vue(page);
  const noms = ['Mon Set', 'Démo.als', 'sans extension', '<b>"Nuit"'];
  assert.deepEqual(v.retard, noms.map((n) => [n, `Rendre|Rendre ${n}`, `Avec stems|Rendre ${n} avec stems`]));
  assert.deepEqual([v.retardVide, v.toutRendre], [false, true]);
  await page.click('#retard li:nth-child(2) [data-stems]');
  await page.click('#retard li:nth-child(3) [data-rendre]');
  await attendre(async () => (await combien(page, 'rendus_ajouter')) === 2, 'both are asked');
  assert.deepEqual((await appels(page, 'rendus_ajouter')).map((a) => a.args), [
    { als: sessions[1].als, projet: null, stems: true },
    { als: sessions[2].als, projet: null, stems: false },
  ]);
  assert.deepEqual((await vue(page)).message, ['sous grave', MIS_DE_COTE]);
  await page.evaluate(() => window.__essai.repondre('rendus_ajouter', null));
  await page.click('#retard li:nth-child(1) [data-rendre]');
  await attendre(async () => (await vue(page)).message[1] === 'En file.', 'a queued render is said');
  await attendre(async () => (await combien(page, 'rendus_etat')) === 2, 'and everything is read again');
  await contexte.close();

  const rien = await ouvrir({ rendus_en_retard: null });
  assert.deepEqual([(await vue(rien.page)).retardVide, (await vue(rien.page)).toutRendre], [true, false]);
  await rien.contexte.close();
});

test('Tout rendre : s\'arrête au premier refus, sinon compte ce qui est parti', async () => {
  const { page, contexte } = await ouvrir();
  await page.click('#tout-rendre');
  await attendre(async () => (await vue(page)).message[1] !== '', 'the refusal is said');
  assert.deepEqual((await vue(page)).message, ['sous grave', MIS_DE_COTE]);
  assert.deepEqual((await appels(page, 'rendus_ajouter')).map((a) => a.args),
    [{ als: fiches.rendus_en_retard[0].als, projet: fiches.rendus_en_retard[0].projectId, stems: false }]);
  assert.equal(await combien(page, 'rendus_etat'), 1, 'nothing is read again');
  await contexte.close();

  for (const [liste, texte] of [[fiches.rendus_en_retard.slice(0, 1), '1 rendu en file.'], [fiches.rendus_en_retard, '2 rendus en file.']]) {
    const ok = await ouvrir({ rendus_ajouter: null, rendus_en_retard: liste });
    await ok.page.click('#tout-rendre');
    await attendre(async () => (await vue(ok.page)).message[1] === texte, texte);
    assert.equal(await combien(ok.page, 'rendus_ajouter'), liste.length);
    await attendre(async () => (await combien(ok.page, 'rendus_etat')) === 2, 'everything is read again');
    await ok.contexte.close();
  }
});

test('À rendre : le résumé, la règle live et les plugins manquants', async () => {
  const plugins = (n) => Array.from({ length: n }, (_, i) => ({ nom: `P${i + 1}`, sessions: i === 0 ? 2 : 1 }));
  const base = structuredClone(fiches.rendus_file);
  const cas = [
    [{ ...base, total: 0, retenues: 3 }, 'Aucune session en retard.'],
    [{ ...base, total: 1, retenues: 1 }, '1 session sera rendue sur 1 en retard.'],
    [{ ...base, total: 5, retenues: 0 }, '0 session sera rendue sur 5 en retard.'],
    [base, '2 sessions seront rendues sur 3 en retard.'],
    [null, 'Aucune session en retard.'],
  ];
  const lignes = [
    [{ ...base, rendreLive: false, retireesParLive: 0 }, [false, 'La règle « versions live » en retire 0 session (« live » dans le nom de la session ou d\'un dossier du projet).']],
    [{ ...base, rendreLive: false, retireesParLive: 2 }, [false, 'La règle « versions live » en retire 2 sessions (« live » dans le nom de la session ou d\'un dossier du projet).']],
    [{ ...base, rendreLive: true }, [true, 'Les versions live sont rendues comme les autres.']],
  ];
  const manquants = [
    [{ ...base, pluginsManquants: [] }, null],
    [{ ...base, pluginsManquants: undefined }, null],
    [{ ...base, pluginsManquants: 'Serum' }, null],
    [{ ...base, pluginsManquants: plugins(1) }, 'Plugins à installer pour rendre le reste : P1 (2 sessions). Cochez une session pour la rendre quand même.'],
    [{ ...base, pluginsManquants: [...plugins(8), { nom: '<b>Neuf</b>', sessions: 1 }] },
      'Plugins à installer pour rendre le reste : P1 (2 sessions), P2 (1 session), P3 (1 session), P4 (1 session), P5 (1 session), P6 (1 session), P7 (1 session), P8 (1 session). Cochez une session pour la rendre quand même.'],
  ];
  const { page, contexte, erreurs } = await ouvrir();
  const peindre = (vueFile) => page.evaluate((x) => peindreChoix(x), vueFile);
  for (const [vueFile, resume] of cas) {
    await peindre(vueFile);
    assert.equal((await vue(page)).resume, resume, JSON.stringify(vueFile?.total));
  }
  for (const [vueFile, live] of lignes) {
    await peindre(vueFile);
    assert.deepEqual((await vue(page)).live, live);
  }
  for (const [vueFile, texte] of manquants) {
    await peindre(vueFile);
    assert.equal((await vue(page)).plugins, texte, JSON.stringify(vueFile.pluginsManquants));
  }
  assert.deepEqual(erreurs, []);
  await contexte.close();
});

test('À rendre : projets et sessions, cases, dates, raisons', async () => {
  const session = (autres) => ({ cle: 'k', session: 'S', alsModifieLe: null, dernierExportLe: null, estimeS: null, live: false, retenue: true, raison: null, ...autres });
  const vueFile = {
    ...structuredClone(fiches.rendus_file),
    projets: [
      { cle: 'pa', titre: "Album d'été", coche: true, sessions: [
        session({ session: 'Intro', alsModifieLe: 1766000000, dernierExportLe: 1765000000, estimeS: 185 }),
        session({ session: 'Sans date' }),
        session({ session: 'Écartée', retenue: false, raison: 'plugins manquants : <Serum>, Valhalla' }),
      ] },
      { cle: 'pb', titre: 'Nuit', coche: false, sessions: [session({ session: 'Nuit 1', retenue: false, raison: 'projet décoché' })] },
    ],
  };
  const { page, contexte } = await ouvrir({ rendus_file: vueFile });
  await attendre(async () => (await vue(page)).projets.length === 2, 'the queue is painted');
  const v = await vue(page);
  assert.deepEqual(v.projets.map((p) => [p.titre, p.coche]), [["Album d'été3 sessions", true], ['Nuit1 session', false]]);
  assert.deepEqual(v.projets.flatMap((p) => p.sessions), [
    { nom: 'Intro', details: '.als 17/12/25 20:33 · export 06/12/25 06:46 · environ 3 min 05 s', coche: true, grisee: false, barree: false },
    { nom: 'Sans date', details: '.als jamais · export jamais · durée inconnue', coche: true, grisee: false, barree: false },
    { nom: 'Écartée', details: '.als jamais · export jamais · durée inconnue · plugins manquants : <Serum>, Valhalla', coche: false, grisee: false, barree: true },
    { nom: 'Nuit 1', details: '.als jamais · export jamais · durée inconnue · projet décoché', coche: false, grisee: true, barree: true },
  ]);
  await contexte.close();
});

test('les cases de la file : trois messages, la file relue, une case refusée remise', async () => {
  const cle = '//users/ana/"live" set.als';
  const vueFile = structuredClone(fiches.rendus_file);
  vueFile.projets[0].sessions[0].cle = cle;
  const cas = [
    ['[data-projet]', null, { genre: 'projet', cle: vueFile.projets[0].cle, rendre: false }, ['sous', "Projet décoché : il n'entrera plus dans la file."]],
    ['[data-session]', null, { genre: 'session', cle, rendre: false }, ['sous', 'Ne sera pas rendue, même si elle change.']],
    ['.ecartee [data-session]', null, { genre: 'session', cle: vueFile.projets[1].sessions[0].cle, rendre: true }, ['sous', 'À rendre.']],
    ['[data-session]', rejet('dossier de l\'application introuvable'), { genre: 'session', cle, rendre: false }, ['sous grave', "dossier de l'application introuvable"]],
  ];
  for (const [selecteur, reponse, args, message] of cas) {
    const { page, contexte } = await ouvrir({ rendus_file: vueFile, rendus_choisir: reponse });
    await attendre(async () => (await vue(page)).projets.length === 2, 'the queue is painted');
    const avant = await page.isChecked(`#choix-projets ${selecteur}`);
    await page.click(`#choix-projets ${selecteur}`);
    await attendre(async () => (await vue(page)).message[1] !== '', 'the outcome is said');
    assert.deepEqual((await vue(page)).message, message);
    assert.deepEqual((await appels(page, 'rendus_choisir')).map((a) => a.args), [args]);
    assert.equal(await combien(page, 'rendus_file'), reponse === null ? 2 : 1, 'the queue is read again on success only');
    if (reponse !== null) assert.equal(await page.isChecked(`#choix-projets ${selecteur}`), avant, 'the box goes back');
    await contexte.close();
  }
});

test('la règle live : la file relue, sans message ; un refus remet la case', async () => {
  for (const reponse of [null, rejet('dossier de l\'application introuvable')]) {
    const { page, contexte } = await ouvrir({ rendus_live: reponse });
    await page.click('#rendre-live');
    if (reponse === null) {
      await attendre(async () => (await combien(page, 'rendus_file')) === 2, 'the queue is read again');
      assert.deepEqual((await vue(page)).message, ['sous', '']);
    } else {
      await attendre(async () => (await vue(page)).message[1] !== '', 'the refusal is said');
      assert.deepEqual((await vue(page)).message, ['sous grave', "dossier de l'application introuvable"]);
      assert.equal(await page.isChecked('#rendre-live'), false);
    }
    assert.deepEqual((await appels(page, 'rendus_live')).map((a) => a.args), [{ oui: true }]);
    await contexte.close();
  }
});

test('« rendus » repeint sans toucher au journal, « rendus-journal » relit tout', async () => {
  const { page, contexte } = await ouvrir();
  const journal = (await vue(page)).journal;
  assert.notEqual(journal, '');
  const charge = { ...structuredClone(fiches.rendus_evenement), feu_vert: true, missions: [mission({ etat: 'en_cours' })] };
  await emettre(page, 'rendus', charge);
  let v = await vue(page);
  assert.deepEqual([v.feu, v.stop, v.missions.length, v.journal], [true, true, 1, journal]);
  assert.equal(await combien(page, 'rendus_etat'), 1);

  await page.evaluate(() => window.__essai.repondre('rendus_etat', { feu_vert: false, missions: [], journal: ['ligne neuve'] }));
  await page.evaluate(() => window.__essai.repondre('rendus_en_retard', []));
  await emettre(page, 'rendus-journal', 'feu vert éteint');
  await attendre(async () => (await combien(page, 'rendus_file')) === 2, 'the queue is read again');
  v = await vue(page);
  assert.deepEqual([v.feu, v.stop, v.vide, v.missions.length, v.journal, v.retardVide],
    [false, false, true, 0, 'ligne neuve', true]);
  assert.deepEqual([await combien(page, 'rendus_etat'), await combien(page, 'rendus_en_retard')], [2, 2]);
  await contexte.close();
});

test('une erreur levée et un rejet non traité partent au journal', async () => {
  const { page, contexte } = await ouvrir();
  await contexte.route('**/essai-erreur.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: '\nthrow new Error("boum des rendus");' }));
  await page.evaluate(async () => {
    const s = document.createElement('script');
    s.src = 'essai-erreur.js';
    await new Promise((ok) => { s.onerror = ok; s.onload = ok; document.body.append(s); });
    Promise.reject(new Error('rejet des rendus'));
    Promise.reject('texte nu');
  });
  await attendre(async () => (await signalees(page)).length === 3, 'three reports');
  const [levee, rejete, nu] = await signalees(page);
  assert.match(levee, /^Uncaught Error: boum des rendus \(http:\/\/127\.0\.0\.1:\d+\/essai-erreur\.js:2\)$/);
  assert.match(rejete, /^Error: rejet des rendus\n\s+at /);
  assert.equal(nu, 'texte nu');
  await contexte.close();
});

test('des données de travers se peignent autant qu\'elles se lisent, sans erreur', async () => {
  const cle = 'a"b';
  const fichesDeTravers = [
    { rendus_etat: { feu_vert: 'oui', missions: null, journal: null } },
    { rendus_etat: { missions: [null, 3, mission({ id: 'x"y', etat: 'erreur', estime_s: -12, titre: null })] } },
    { rendus_etat: 'rien' },
    { rendus_en_retard: [null, 7, { als: 3 }] },
    { rendus_en_retard: 'pas une liste' },
    { rendus_file: { total: 'deux', retenues: null, pluginsManquants: { nom: 'x' }, projets: [null, { cle, titre: null, coche: true, sessions: [null, { cle, session: 'S', retenue: false, estimeS: -3 }] }] } },
    { rendus_file: 'rien' },
  ];
  for (const reponses of fichesDeTravers) {
    const { page, contexte, erreurs } = await ouvrirLaPage('/rendus.html', { ...reponsesDeBase(), ...reponses });
    await attendre(async () => (await combien(page, 'rendus_file')) === 1, 'the refresh runs to its end');
    await page.evaluate(() => 0);
    assert.deepEqual(erreurs, [], JSON.stringify(reponses));
    assert.deepEqual(await signalees(page), [], JSON.stringify(reponses));
    await contexte.close();
  }

  const { page, contexte } = await ouvrir({ rendus_etat: { missions: [mission({ id: 'x"y', etat: 'erreur', estime_s: -12 })] },
    rendus_file: { total: 1, retenues: 0, projets: [{ cle, titre: 'P', coche: true, sessions: [{ cle, session: 'S', retenue: false, estimeS: -3, raison: 'ne pas rendre' }] }], pluginsManquants: 'x' } });
  await attendre(async () => (await vue(page)).projets.length === 1, 'the queue is painted');
  const v = await vue(page);
  assert.deepEqual(v.missions.map((m) => [m.titre, m.reessayer]), [['Titre ' + compteur, 'Réessayer Titre ' + compteur]]);
  assert.equal(v.projets[0].sessions[0].details, '.als jamais · export jamais · durée inconnue · ne pas rendre');
  assert.equal(v.plugins, null);
  await page.click('#missions [data-reessayer]');
  await page.click('#choix-projets [data-session]');
  await attendre(async () => (await combien(page, 'rendus_choisir')) === 1, 'the choice is sent');
  assert.deepEqual((await appels(page, 'rendus_reessayer')).map((a) => a.args), [{ id: 'x"y' }]);
  assert.deepEqual((await appels(page, 'rendus_choisir')).map((a) => a.args), [{ genre: 'session', cle, rendre: true }]);
  await contexte.close();
});
