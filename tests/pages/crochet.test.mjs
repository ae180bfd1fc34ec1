// The main window's page script in headless Chromium. The site is the service
// double; the script is the store's copy as served, added at document start
// after the bridge prelude, as the window does. The bridge address is an https
// loopback server that hands each request to the application's router; it
// reports every request it got, so what the script sends is checked there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { cadreEssai } from './cadre_essai.mjs';

const racine = mkdtempSync(join(tmpdir(), 'vrix-crochet-'));
const maison = join(racine, 'maison');
const processus = [];
let navigateur;
let SITE;
let HOTE;
let PONT;
let SCRIPT;
let journalPont = '';
const requetes = [];

// Starts a helper program and reads its standard output line by line.
function demarrer(programme, args, surLigne, env = process.env) {
  const p = spawn(programme, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
  processus.push(p);
  createInterface({ input: p.stdout }).on('line', surLigne);
  return p;
}

function attendreValeur(lire, message) {
  return attendre(async () => lire() !== undefined, message).then(lire);
}

async function attendre(condition, message) {
  for (let i = 0; i < 800; i++) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(message);
}

before(async () => {
  mkdirSync(join(maison, '.pki', 'nssdb'), { recursive: true });
  let acDouble;
  demarrer(process.env.VRIX_DOUBLE, ['--dossier', join(racine, 'double')], (ligne) => {
    let m = /^https (https:\/\/\S+) /.exec(ligne);
    if (m) SITE = m[1];
    m = /^ac (.+)$/.exec(ligne);
    if (m) acDouble = m[1];
  });
  await attendreValeur(() => acDouble && SITE, 'the double starts');
  HOTE = new URL(SITE).hostname;

  let acPont;
  let port;
  const pont = demarrer(process.env.VRIX_PONT_ESSAI, ['--site', SITE, '--dossier', join(racine, 'pont')], (ligne) => {
    if (ligne.startsWith('{')) requetes.push(JSON.parse(ligne));
    else if (ligne.startsWith('ac ')) acPont = ligne.slice(3);
    else if (ligne.startsWith('port ')) port = ligne.slice(5);
  }, { ...process.env, HOME: maison });
  pont.stderr.on('data', (d) => { journalPont += d; });
  await attendreValeur(() => acPont && port, 'the bridge server starts');
  PONT = `https://vrix-bureau.localhost:${port}/`;

  let magasin;
  demarrer(process.env.VRIX_MAGASIN_ESSAI, ['--site', SITE], (ligne) => {
    const m = /^port (\d+)$/.exec(ligne);
    if (m) magasin = `http://127.0.0.1:${m[1]}`;
  });
  await attendreValeur(() => magasin, 'the store server starts');
  SCRIPT = await (await fetch(`${magasin}/crochet-radivo.js`)).text();
  assert.ok(SCRIPT.includes(`const SITE = '${SITE}';`), 'the served script names the site');

  // Chromium trusts both test authorities through the NSS database of its home.
  const db = `sql:${join(maison, '.pki', 'nssdb')}`;
  execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', db, '-n', 'double', '-t', 'C,,', '-i', acDouble]);
  execFileSync('certutil', ['-A', '-d', db, '-n', 'pont', '-t', 'C,,', '-i', acPont]);
  navigateur = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: maison },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--host-resolver-rules=MAP vrix-bureau.localhost 127.0.0.1'],
  });
});

after(async () => {
  await navigateur?.close();
  for (const p of processus) {
    if (p.exitCode !== null) continue;
    p.stdin.end();
    p.kill('SIGTERM');
    await once(p, 'exit');
  }
  rmSync(racine, { recursive: true, force: true });
});

const prelude = (protocole, adresse) =>
  `window.__VRIX_PONT_PROTOCOLE__ = ${protocole};\nwindow.__VRIX_PONT_ADRESSE__ = ${JSON.stringify(adresse)};\n`;

// A page of the double's site with the script at document start.
async function ouvrir({ protocole = 'true', adresse, cadre = true, chemin = '/app/projects', routes } = {}) {
  const contexte = await navigateur.newContext();
  if (routes) await routes(contexte);
  if (cadre) await contexte.addInitScript(cadreEssai);
  await contexte.addInitScript({ content: prelude(protocole, adresse ?? PONT) + SCRIPT });
  const page = await contexte.newPage();
  await page.goto(`${SITE}${chemin}`);
  return { page, contexte };
}

// The requests the bridge server got since `depuis` for a target.
const recues = (depuis, cible) => requetes.slice(depuis).filter((r) => r.cible === cible);

test('chaque méthode envoie sa route, sa méthode et son corps', async () => {
  const { page, contexte } = await ouvrir();
  const depuis = requetes.length;
  const ID = 'a b/é';
  const ENC = encodeURIComponent(ID);
  const cas = [
    ['activites', [], 'activites'],
    ['etat', [ID], `etat/${ENC}`],
    ['finder', [ID], `finder/${ENC}`],
    ['envois', [], 'envois'],
    ['reglages', [], 'reglages'],
    ['pause', [], 'envois/pause', {}],
    ['reprise', [], 'envois/reprise', {}],
    ['reessayer', [ID], `envois/reessayer/${ENC}`, {}],
    ['ecrireReglages', [{ b: 1, a: [2] }], 'reglages', { b: 1, a: [2] }],
    ['ecrireReglages', [null], 'reglages', {}],
    ['choisirDossier', [{ pour: 'activite', org: 'o' }], 'choisir-dossier', { pour: 'activite', org: 'o' }],
    ['choisirDossier', [0], 'choisir-dossier', {}],
    ['importer', [ID, 'Titre'], `importer/${ENC}`, { titre: 'Titre' }],
    ['importer', [7, undefined], 'importer/7', { titre: '' }],
    ['envoyerDepot', ['d', 12, 3], 'depots/d/envoyer', { projet: '12', titre: '3' }],
    ['ouvrirFichier', [ID], `ouvrir/${ENC}`, {}],
    ['ouvrirProjet', [ID, { logiciel: 42 }], `ouvrir-projet/${ENC}`, { logiciel: '42' }],
    ['ouvrirProjet', ['p', {}], 'ouvrir-projet/p', {}],
    ['logiciels', [], 'logiciels'],
    ['creerProjet', [ID, 'T', 'Live', 'Modèle'], `creer-projet/${ENC}`, { titre: 'T', logiciel: 'Live', modele: 'Modèle' }],
    ['creerProjet', ['q', null, null, ''], 'creer-projet/q', { titre: '', logiciel: '' }],
    ['creerProjetAbleton', [ID, 'Set'], `creer-projet-ableton/${ENC}`, { titre: 'Set' }],
    ['miseAJour', [], 'maj'],
    ['installerMiseAJour', [], 'maj/installer', {}],
    ['rendus', [], 'rendus'],
    ['rendre', [ID, { stems: 'oui' }], `rendus/${ENC}`, { stems: true }],
    ['rendre', ['r', null], 'rendus/r', { stems: false }],
    ['enAttente', [], 'en-attente'],
    ['reessayerEnAttente', [ID], `en-attente/${ENC}`, {}],
  ];
  const methodes = await page.evaluate(() => Object.keys(window.__VRIX_RADIVO__).filter((k) => k !== 'version'));
  assert.equal(methodes.length, 24);
  assert.deepEqual(new Set(methodes), new Set(['ouvrir', ...cas.map(([m]) => m)]));

  for (const [methode, args, route, corps] of cas) {
    // One at a time: two calls on one route must not be told apart by order.
    const avant = requetes.length;
    await page.evaluate(([m, a]) => window.__VRIX_RADIVO__[m](...a).catch(() => {}), [methode, args]);
    const cible = `/${route}`;
    if (corps === undefined) {
      const [r] = await attendreValeur(() => (recues(avant, cible).length ? recues(avant, cible) : undefined), cible);
      assert.equal(r.methode, 'GET', cible);
      assert.equal(r.corps, '', cible);
      assert.equal(r.type, null, cible);
      assert.equal(r.origine, SITE, cible);
      continue;
    }
    // A JSON body makes the engine ask first (unless it remembers the answer);
    // the request follows only when the router lets it.
    const r = await attendreValeur(() => {
      const vues = recues(avant, cible);
      return vues.find((x) => x.methode === 'POST') ?? vues.find((x) => x.methode === 'OPTIONS' && x.statut !== 204);
    }, cible);
    for (const preliminaire of recues(avant, cible).filter((x) => x.methode === 'OPTIONS')) {
      assert.equal(preliminaire.methode_annoncee, 'POST', cible);
      assert.equal(preliminaire.origine, SITE, cible);
    }
    if (r.methode === 'OPTIONS') continue;
    assert.equal(r.type, 'application/json', cible);
    assert.equal(r.corps, JSON.stringify(corps), cible);
    assert.equal(r.origine, SITE, cible);
  }
  assert.ok(requetes.length > depuis);
  await contexte.close();
});

test('le signal de rendu atteint le pont une fois la page peinte', async () => {
  const depuis = requetes.length;
  const { contexte } = await ouvrir();
  const r = await attendreValeur(() => recues(depuis, '/peint')[0], 'paint signal');
  assert.equal(r.methode, 'GET');
  assert.equal(r.corps, '');
  await contexte.close();
});

test('le routeur répond au script : une ligne de rendu, les refus dans ses mots', async () => {
  const depuis = requetes.length;
  const { page, contexte } = await ouvrir();
  const peint = await attendreValeur(() => recues(depuis, '/peint')[0], 'paint signal');
  assert.equal(peint.statut, 204);
  const { contexte: second } = await ouvrir();
  await attendre(async () => recues(0, '/peint').length >= 3, 'paints');
  assert.equal(journalPont.split('affichage : premier rendu de la page').length - 1, 1, journalPont);
  const r = await page.evaluate(async () => ({
    rendus: await window.__VRIX_RADIVO__.rendus().catch((e) => e),
    rendre: await window.__VRIX_RADIVO__.rendre('00000000-0000-0000-0000-00000000000A').catch((e) => e),
    inconnu: await window.__VRIX_RADIVO__.etat('pas-un-uuid').catch((e) => e),
  }));
  assert.deepEqual(r, {
    rendus: 'Les rendus automatiques sont mis de côté.',
    rendre: 'Les rendus automatiques sont mis de côté.',
    inconnu: 'Le pont VRIX ne connaît pas cette demande.',
  });
  await second.close();
  await contexte.close();
});

// Answers of a bridge played by the test, for the request algorithm's cases.
const PONT_JOUE = 'https://pont.essai/';
function pontJoue(reponses) {
  return (contexte) => contexte.route(`${PONT_JOUE}**`, (route) => {
    const chemin = new URL(route.request().url()).pathname.slice(1);
    const cors = { 'Access-Control-Allow-Origin': SITE, 'Access-Control-Allow-Methods': 'GET, POST',
      'Access-Control-Allow-Headers': 'Content-Type' };
    if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: cors });
    const r = reponses[chemin] ?? { statut: 404, corps: '' };
    if (r === 'coupe') return route.abort('connectionreset');
    return route.fulfill({ status: r.statut, headers: cors, body: r.corps });
  });
}

test('les réponses deviennent résultats et refus comme le script le promet', async () => {
  const refus409 = JSON.stringify({ erreur: 'Ouvert ailleurs.', code: 'autre_logiciel', logiciel: 'Live',
    proposer: ['pistes', 'exports'] });
  const { page, contexte } = await ouvrir({
    adresse: PONT_JOUE,
    routes: pontJoue({
      'finder/p': { statut: 204, corps: 'pas du JSON' },
      activites: { statut: 200, corps: '[{"id":1}]' },
      envois: { statut: 200, corps: '' },
      reglages: { statut: 200, corps: 'pas du JSON' },
      maj: { statut: 500, corps: '<html>' },
      rendus: { statut: 404, corps: '{"erreur":"Les rendus automatiques sont mis de côté."}' },
      'en-attente': { statut: 502, corps: '{}' },
      logiciels: { statut: 409, corps: refus409 },
      'etat/p': { statut: 409, corps: refus409 },
      'ouvrir-projet/p': { statut: 424, corps: '{"erreur":"Sans code."}' },
      'creer-projet/p': 'coupe',
      'envois/pause': { statut: 200, corps: '{"suspendu":true}' },
    }),
  });
  const issues = await page.evaluate(async () => {
    const R = window.__VRIX_RADIVO__;
    const issue = (p) => p.then((v) => ({ ok: v }), (e) => {
      if (typeof e === 'string') return { refus: e };
      const { toString, ...code } = e;
      return { code, texte: String(e), toString: typeof toString };
    });
    return {
      finder: await issue(R.finder('p')),
      activites: await issue(R.activites()),
      envois: await issue(R.envois()),
      reglages: await issue(R.reglages()),
      maj: await issue(R.miseAJour()),
      rendus: await issue(R.rendus()),
      enAttente: await issue(R.enAttente()),
      logiciels: await issue(R.logiciels()),
      etat: await issue(R.etat('p')),
      ouvrirProjet: await issue(R.ouvrirProjet('p')),
      creerProjet: await issue(R.creerProjet('p', 't', 'l')),
      pause: await issue(R.pause()),
    };
  });
  assert.deepEqual(issues, {
    finder: { ok: true },
    activites: { ok: [{ id: 1 }] },
    envois: { refus: 'Le bureau VRIX a répondu de façon illisible.' },
    reglages: { refus: 'Le bureau VRIX a répondu de façon illisible.' },
    maj: { refus: 'Le bureau VRIX a répondu de façon illisible.' },
    rendus: { refus: 'Les rendus automatiques sont mis de côté.' },
    enAttente: { refus: 'Le bureau VRIX a refusé la demande.' },
    logiciels: {
      code: { erreur: 'autre_logiciel', message: 'Ouvert ailleurs.', proposer: ['pistes', 'exports'] },
      texte: 'Ouvert ailleurs.',
      toString: 'function',
    },
    etat: { refus: 'Ouvert ailleurs.' },
    ouvrirProjet: { code: { erreur: 'echec', message: 'Sans code.' }, texte: 'Sans code.', toString: 'function' },
    creerProjet: {
      code: { erreur: 'echec', message: "Le bureau VRIX n'est pas joignable sur cet ordinateur." },
      texte: "Le bureau VRIX n'est pas joignable sur cet ordinateur.",
      toString: 'function',
    },
    pause: { ok: { suspendu: true } },
  });
  await contexte.close();
});

test('version 8 seulement pour un drapeau exactement vrai ; les globales disparaissent', async () => {
  for (const [protocole, version] of [['true', 8], ['"true"', 1], ['1', 1], ['false', 1]]) {
    const depuis = requetes.length;
    const { page, contexte } = await ouvrir({ protocole });
    const etat = await page.evaluate(async () => ({
      version: window.__VRIX_RADIVO__.version,
      fige: Object.isFrozen(window.__VRIX_RADIVO__),
      globales: ['__VRIX_PONT_PROTOCOLE__', '__VRIX_PONT_ADRESSE__'].filter((g) => g in window),
      refus: await window.__VRIX_RADIVO__.activites().catch((e) => e),
      code: await window.__VRIX_RADIVO__.logiciels().catch((e) => e.erreur + ' / ' + e.message),
    }));
    assert.equal(etat.version, version, protocole);
    assert.equal(etat.fige, true);
    assert.deepEqual(etat.globales, []);
    if (version === 1) {
      assert.equal(etat.refus, "Le bureau VRIX n'est pas joignable sur cet ordinateur.");
      assert.equal(etat.code, "echec / Le bureau VRIX n'est pas joignable sur cet ordinateur.");
      assert.deepEqual(recues(depuis, '/activites'), [], 'no request without the protocol');
    }
    await contexte.close();
  }
});

test('ouvrir ne prend que les adresses https, même sans le protocole', async () => {
  const { page, contexte } = await ouvrir({ protocole: 'false' });
  assert.deepEqual(await page.evaluate(() => [
    window.__VRIX_RADIVO__.ouvrir('http://exemple.test/'),
    window.__VRIX_RADIVO__.ouvrir(42),
    window.__VRIX_RADIVO__.ouvrir(undefined),
  ]), [false, false, false]);
  assert.equal(page.url(), `${SITE}/app/projects`);
  const [, r] = await Promise.all([page.waitForURL(`${SITE}/desktop`),
    page.evaluate((a) => window.__VRIX_RADIVO__.ouvrir(a), `${SITE}/desktop`)]);
  assert.equal(r, true);
  await contexte.close();
});

test('hors de l\'origine du site, rien n\'atteint le pont et les règles du site dorment', async () => {
  const autre = `https://www.${HOTE}:${new URL(SITE).port}`;
  const contexte = await navigateur.newContext();
  await contexte.route(`${autre}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<body><a id="v" href="https://youtu.be/dQw4w9WgXcQ">v</a><a id="h" href="/app/orders/1">h</a></body>' }));
  await contexte.addInitScript(cadreEssai);
  await contexte.addInitScript({ content: prelude('true', PONT) + SCRIPT });
  const page = await contexte.newPage();
  await page.goto(`${autre}/event`);
  const depuis = requetes.length;
  const etat = await page.evaluate(async () => {
    const refus = await window.__VRIX_RADIVO__.activites().catch((e) => e);
    const code = await window.__VRIX_RADIVO__.logiciels().catch((e) => e.message);
    window.__essai.emettre('vrix-bureau-survol', { dedans: true });
    window.dispatchEvent(new Event('offline'));
    const lien = document.getElementById('v');
    const clic = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
    lien.dispatchEvent(clic);
    return {
      refus, code, video: clic.defaultPrevented,
      lire: window.__VRIX_RADIVO_LIRE_VIDEO__('dQw4w9WgXcQ', ''),
      voile: !!document.getElementById('vrix-bureau-survol'),
      barre: !!document.getElementById('vrix-bureau-hors-ligne'),
    };
  });
  assert.deepEqual(etat, {
    refus: `Le pont VRIX n'est offert qu'à ${HOTE}.`, code: `Le pont VRIX n'est offert qu'à ${HOTE}.`,
    video: false, lire: false, voile: false, barre: false,
  });
  assert.equal(new URL(page.url()).pathname, '/event', 'a hidden section stays where it is');
  assert.deepEqual(recues(depuis, '/activites'), []);
  await contexte.close();
});

test('neuf événements sont relayés, le voile suit le glisser', async () => {
  const { page, contexte } = await ouvrir();
  const resultat = await page.evaluate(() => {
    const vus = [];
    for (const n of ['etat', 'activites', 'envois', 'envoi-fini', 'depot', 'ouverture', 'export', 'maj', 'rendus',
      'survol', 'session-changee']) {
      window.addEventListener(`vrix-bureau:${n}`, (e) => vus.push([e.type, e.detail]));
    }
    const e = window.__essai;
    e.emettre('vrix-bureau-etat', { a: 1 });
    e.emettre('vrix-bureau-activites', { ignore: true });
    e.emettre('vrix-bureau-envois', null);
    e.emettre('vrix-bureau-envoi-fini', { id: 'x' });
    e.emettre('vrix-bureau-depot', { fichiers: 2 });
    e.emettre('vrix-bureau-ouverture', 0);
    e.emettre('vrix-bureau-export', { b: 2 });
    e.emettre('vrix-bureau-maj', { prete: '2.0' });
    e.emettre('vrix-bureau:rendus', { r: 1 });
    e.emettre('vrix-bureau-session-changee', { s: 1 });
    e.emettre('vrix-bureau-survol', { dedans: true });
    const voile = document.getElementById('vrix-bureau-survol');
    const pose = voile && [voile.textContent, voile.getAttribute('style')];
    e.emettre('vrix-bureau-survol', { dedans: true });
    const uneSeule = document.querySelectorAll('#vrix-bureau-survol').length;
    e.emettre('vrix-bureau-survol', null);
    return { vus, ecoutes: window.__essai.ecoutes, pose, uneSeule, parti: !document.getElementById('vrix-bureau-survol') };
  });
  assert.deepEqual(resultat.vus, [
    ['vrix-bureau:etat', { a: 1 }],
    ['vrix-bureau:activites', {}],
    ['vrix-bureau:envois', {}],
    ['vrix-bureau:envoi-fini', { id: 'x' }],
    ['vrix-bureau:depot', { fichiers: 2 }],
    ['vrix-bureau:ouverture', {}],
    ['vrix-bureau:export', { b: 2 }],
    ['vrix-bureau:maj', { prete: '2.0' }],
    ['vrix-bureau:rendus', { r: 1 }],
  ]);
  assert.deepEqual(resultat.ecoutes, ['vrix-bureau-etat', 'vrix-bureau-activites', 'vrix-bureau-envois',
    'vrix-bureau-envoi-fini', 'vrix-bureau-depot', 'vrix-bureau-ouverture', 'vrix-bureau-export', 'vrix-bureau-maj',
    'vrix-bureau:rendus', 'vrix-bureau-survol']);
  assert.deepEqual(resultat.pose, ['Lâche pour envoyer dans VRIX',
    'position:fixed;inset:12px;z-index:2147483646;display:flex;align-items:center;justify-content:center;pointer-events:none;background:rgba(8,9,11,.72);border:2px dashed #5b5d66;border-radius:16px;color:#f2f2f3;font:600 20px -apple-system,system-ui,sans-serif']);
  assert.equal(resultat.uneSeule, 1);
  assert.equal(resultat.parti, true);
  await contexte.close();
});

const LIENS = `
  <a id="v" href="https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=3">v</a>
  <a id="court" href="https://youtu.be/aaaaaaaaaaa">c</a>
  <a id="dix" href="https://www.youtube.com/watch?v=aaaaaaaaaa">10</a>
  <a id="douze" href="https://www.youtube.com/watch?v=aaaaaaaaaaaa">12</a>
  <a id="shorts" href="https://m.youtube.com/shorts/bbbbbbbbbbb">s</a>
  <a id="cache" href="/app/orders/12">o</a>
  <a id="www" href="https://www.HOTE/go/x">g</a>
  <a id="goals" href="/goals">goals</a>
  <a id="dehors" href="https://ailleurs.test/x">d</a>
  <input id="champ"><div id="fond">fond</div>`;

async function avecLiens(page) {
  await page.evaluate((html) => { document.body.innerHTML = html; }, LIENS.replace('HOTE', HOTE));
}

test('les liens vidéo ouvrent le lecteur de la page ; Échap le ferme sans atteindre le site', async () => {
  const { page, contexte } = await ouvrir();
  await avecLiens(page);
  const r = await page.evaluate(async () => {
    const journal = [];
    window.addEventListener('vrix:audio-exclusif', (e) => journal.push(['audio', e.detail]));
    document.addEventListener('keydown', () => journal.push(['touche du site']));
    const clic = (id, o = {}) => {
      const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...o });
      document.getElementById(id).dispatchEvent(e);
      return e.defaultPrevented;
    };
    const pris = { dix: clic('dix'), douze: clic('douze'), milieu: clic('v', { button: 1 }),
      ctrl: clic('v', { ctrlKey: true }), alt: clic('v', { altKey: true }) };
    const aucunLecteur = !document.querySelector('[data-vrix-lecteur-video]');
    document.getElementById('champ').focus();
    pris.v = clic('v');
    const racine = document.querySelector('[data-vrix-lecteur-video]');
    const iframe = racine.querySelector('iframe');
    const bouton = racine.querySelector('button');
    const premier = {
      id: racine.getAttribute('data-vrix-lecteur-video'),
      role: racine.getAttribute('role'), modal: racine.getAttribute('aria-modal'),
      etiquette: racine.getAttribute('aria-label'),
      src: iframe.getAttribute('src'), titre: iframe.title, focus: document.activeElement === bouton,
      bouton: [bouton.textContent, bouton.getAttribute('aria-label'), bouton.type],
      allow: iframe.getAttribute('allow'), plein: iframe.getAttribute('allowfullscreen'),
      referrer: iframe.getAttribute('referrerpolicy'),
    };
    pris.shorts = clic('shorts');
    const lecteurs = [...document.querySelectorAll('[data-vrix-lecteur-video]')].map((e) => e.getAttribute('data-vrix-lecteur-video'));
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    const apresEchap = { lecteur: !!document.querySelector('[data-vrix-lecteur-video]'),
      focus: document.activeElement.id };
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    // The backdrop closes it, the frame does not.
    clic('court');
    document.querySelector('[data-vrix-lecteur-video] > div').click();
    const resteSurCadre = !!document.querySelector('[data-vrix-lecteur-video]');
    document.querySelector('[data-vrix-lecteur-video]').click();
    const fermeSurFond = !document.querySelector('[data-vrix-lecteur-video]');
    return { pris, aucunLecteur, premier, lecteurs, apresEchap, journal, resteSurCadre, fermeSurFond };
  });
  assert.deepEqual(r.pris, { dix: false, douze: false, milieu: false, ctrl: false, alt: false, v: true, shorts: true });
  assert.equal(r.aucunLecteur, true);
  assert.deepEqual(r.premier, {
    id: 'dQw4w9WgXcQ', role: 'dialog', modal: 'true', etiquette: 'Lecteur vidéo',
    src: `https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0&playsinline=1&modestbranding=1&origin=${encodeURIComponent(SITE)}`,
    titre: 'Vidéo', focus: true, bouton: ['Fermer', 'Fermer le lecteur', 'button'],
    allow: 'autoplay; encrypted-media; picture-in-picture; fullscreen', plein: '',
    referrer: 'strict-origin-when-cross-origin',
  });
  assert.deepEqual(r.lecteurs, ['bbbbbbbbbbb'], 'a second video closes the first');
  assert.deepEqual(r.apresEchap, { lecteur: false, focus: 'champ' });
  // Only the Escape with no player open reaches the site.
  assert.deepEqual(r.journal, [['audio', 'clip'], ['audio', 'clip'], ['touche du site'], ['audio', 'clip']]);
  assert.equal(r.resteSurCadre, true);
  assert.equal(r.fermeSurFond, true);
  assert.equal(page.url(), `${SITE}/app/projects`, 'no navigation');
  await contexte.close();
});

test('le lecteur du site, un événement repris, puis le navigateur', async () => {
  const { page, contexte } = await ouvrir();
  const depuis = requetes.length;
  const r = await page.evaluate(() => {
    const L = window.__VRIX_RADIVO_LIRE_VIDEO__;
    const descripteur = Object.getOwnPropertyDescriptor(window, '__VRIX_RADIVO_LIRE_VIDEO__');
    const recus = [];
    const pris = [];
    window.addEventListener('vrix-bureau:lire-video', (e) => { pris.push(e.detail); e.preventDefault(); });
    const evenement = L('dQw4w9WgXcQ', 'https://www.youtube.com/watch?v=zzzzzzzzzzz');
    window.vrixLireYoutube = (lien) => { recus.push(lien); return true; };
    const joue = [L('dQw4w9WgXcQ', 'https://youtu.be/dQw4w9WgXcQ?t=2'), L('dQw4w9WgXcQ', 'https://youtu.be/zzzzzzzzzzz')];
    window.vrixLireYoutube = (lien) => { recus.push(lien); return 'oui'; };
    const refuse = L('dQw4w9WgXcQ');
    return { descripteur: [descripteur.enumerable, descripteur.writable, descripteur.configurable],
      evenement, pris, joue, refuse, recus, court: L('abc'), lecteur: !!document.querySelector('[data-vrix-lecteur-video]') };
  });
  assert.deepEqual(r, {
    descripteur: [false, false, false], evenement: true, pris: [{ id: 'dQw4w9WgXcQ' }], joue: [true, true],
    refuse: true, court: false, lecteur: false,
    recus: ['https://youtu.be/dQw4w9WgXcQ?t=2', 'https://www.youtube.com/watch?v=dQw4w9WgXcQ',
      'https://www.youtube.com/watch?v=dQw4w9WgXcQ'],
  });
  // The refused video goes to the browser through the bridge.
  const demande = await attendreValeur(() => recues(depuis, '/navigateur')[0], 'navigateur');
  if (demande.methode === 'OPTIONS') {
    assert.equal(demande.methode_annoncee, 'POST');
    if (demande.statut === 204) {
      const post = await attendreValeur(() => recues(depuis, '/navigateur').find((x) => x.methode === 'POST'), 'POST');
      assert.equal(post.corps, JSON.stringify({ url: 'https://www.youtube.com/watch?v=dQw4w9WgXcQ' }));
    }
  }
  await contexte.close();
});

test('les sections cachées renvoient aux projets', async () => {
  const { page, contexte } = await ouvrir({ chemin: '/event' });
  await page.waitForURL(`${SITE}/app/projects`);
  await page.evaluate(() => history.pushState({}, '', '/goals'));
  assert.equal(page.url(), `${SITE}/goals`);
  await Promise.all([page.waitForURL(`${SITE}/app/projects`), page.evaluate(() => history.pushState({}, '', '/go/x'))]);
  await page.evaluate(() => history.replaceState({}, '', '/desktop'));
  await avecLiens(page);
  for (const id of ['cache', 'www']) {
    await page.evaluate(() => history.replaceState({}, '', '/desktop'));
    const [, empeche] = await Promise.all([page.waitForURL(`${SITE}/app/projects`), page.evaluate((i) => {
      const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
      let vu = false;
      document.addEventListener('click', () => { vu = true; }, { once: true });
      document.getElementById(i).dispatchEvent(e);
      return e.defaultPrevented && !vu;
    }, id)]);
    assert.equal(empeche, true, id);
    await avecLiens(page);
  }
  await contexte.close();
});

test('le menu contextuel reste sur les champs, liens, médias et sélections seulement', async () => {
  const { page, contexte } = await ouvrir();
  await avecLiens(page);
  const r = await page.evaluate(() => {
    const menu = (el) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      el.dispatchEvent(e);
      return e.defaultPrevented;
    };
    const img = document.body.appendChild(document.createElement('img'));
    const edite = document.body.appendChild(document.createElement('div'));
    edite.setAttribute('contenteditable', '');
    const dedans = edite.appendChild(document.createElement('span'));
    const avant = { fond: menu(document.getElementById('fond')), champ: menu(document.getElementById('champ')),
      lien: menu(document.getElementById('v')), img: menu(img), edite: menu(dedans) };
    getSelection().selectAllChildren(document.getElementById('fond'));
    avant.selection = menu(document.getElementById('fond'));
    return avant;
  });
  assert.deepEqual(r, { fond: true, champ: false, lien: false, img: false, edite: false, selection: false });
  await contexte.close();
});

test('une molette verticale sur une rangée va à la page, pas à la rangée', async () => {
  const { page, contexte } = await ouvrir();
  const r = await page.evaluate(() => {
    document.body.innerHTML = '<div class="ecouter-rangee"><span id="dans">x</span></div>';
    const vus = [];
    document.querySelector('.ecouter-rangee').addEventListener('wheel', (e) => vus.push([e.deltaX, e.deltaY, e.shiftKey]));
    const roue = (o) => document.getElementById('dans').dispatchEvent(new WheelEvent('wheel', { bubbles: true, ...o }));
    roue({ deltaY: 10, deltaX: 3 });
    roue({ deltaY: 5, deltaX: 5 });
    roue({ deltaY: 2, deltaX: 10 });
    roue({ deltaY: 10, shiftKey: true });
    return vus;
  });
  assert.deepEqual(r, [[10, 2, false], [0, 10, true]]);
  await contexte.close();
});

test('hors ligne, la barre paraît et les liens du site restent ; en ligne, elle part', async () => {
  const { page, contexte } = await ouvrir();
  await avecLiens(page);
  await contexte.setOffline(true);
  await attendre(() => page.evaluate(() => !!document.getElementById('vrix-bureau-hors-ligne')), 'bar shown');
  const barre = await page.evaluate(() => {
    const b = document.getElementById('vrix-bureau-hors-ligne');
    return [b.getAttribute('role'), b.textContent, b.getAttribute('style')];
  });
  assert.deepEqual(barre, ['status', 'Pas de connexion. VRIX reprend dès que la ligne revient.',
    'position:fixed;left:50%;bottom:20px;transform:translateX(-50%);z-index:2147483647;background:#1c1d21;color:#f2f2f3;border:1px solid #33343a;border-radius:10px;padding:10px 16px;font:500 13px -apple-system,system-ui,sans-serif;box-shadow:0 6px 24px rgba(0,0,0,.5)']);
  const clics = await page.evaluate((site) => {
    document.getElementById('vrix-bureau-hors-ligne').remove();
    // What the script decided, read before the test keeps any link from leaving.
    const clic = (a) => {
      let empeche;
      const garde = (e) => { empeche = e.defaultPrevented; e.preventDefault(); };
      window.addEventListener('click', garde);
      const e = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
      a.dispatchEvent(e);
      window.removeEventListener('click', garde);
      // A click the script stopped never reaches the window.
      return empeche ?? e.defaultPrevented;
    };
    const site1 = document.body.appendChild(document.createElement('a'));
    site1.href = `${site}/desktop`;
    return { site: clic(site1), barre: !!document.getElementById('vrix-bureau-hors-ligne'),
      dehors: clic(document.getElementById('dehors')) };
  }, SITE);
  assert.deepEqual(clics, { site: true, barre: true, dehors: false });
  await contexte.setOffline(false);
  await attendre(() => page.evaluate(() => !document.getElementById('vrix-bureau-hors-ligne')), 'bar hidden');
  await contexte.close();
});

test('une seconde exécution laisse le premier objet ; sans interface de page le reste marche', async () => {
  const { page, contexte } = await ouvrir({ cadre: false });
  const r = await page.evaluate((texte) => {
    const premier = window.__VRIX_RADIVO__;
    window.__VRIX_PONT_PROTOCOLE__ = false;
    // eslint-disable-next-line no-eval
    (0, eval)(texte);
    return { meme: window.__VRIX_RADIVO__ === premier, version: premier.version,
      globale: window.__VRIX_PONT_PROTOCOLE__, cadre: '__VRIX_CADRE__' in window };
  }, SCRIPT);
  assert.deepEqual(r, { meme: true, version: 8, globale: false, cadre: false });
  const depuis = requetes.length;
  await page.evaluate(() => window.__VRIX_RADIVO__.activites().catch(() => {}));
  await attendreValeur(() => recues(depuis, '/activites')[0], 'a request without the page interface');
  await contexte.close();
});
