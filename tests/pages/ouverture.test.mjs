// The opening page of the main window, in headless Chromium with a controlled
// clock; the site is played by routes of the browser context.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { demarrerMagasin, lancerChromium } from './magasin_essai.mjs';

const SITE = 'https://site.essai';
let magasin;
let navigateur;
let base;

before(async () => {
  magasin = await demarrerMagasin(['--site', SITE]);
  base = magasin.base;
  navigateur = await lancerChromium();
});

after(async () => {
  await navigateur?.close();
  await magasin?.arreter();
});

async function attendre(condition, message) {
  for (let i = 0; i < 800; i++) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(message);
}

// A page on the opening page; `site` answers each probe ('abort', a status, or a promise of one).
async function ouvrir(requete = '', site = () => 404) {
  const contexte = await navigateur.newContext();
  const sondes = [];
  await contexte.route(`${SITE}/**`, async (route) => {
    const adresse = route.request().url();
    if (adresse === `${SITE}/robots.txt`) {
      sondes.push(route.request());
      const reponse = await site();
      if (reponse === 'abort') return route.abort('internetdisconnected');
      return route.fulfill({ status: reponse, body: '' });
    }
    return route.fulfill({ status: 200, contentType: 'text/html', body: '<title>site</title>projets' });
  });
  const page = await contexte.newPage();
  // Paused: on a loaded machine, time flowing between steps would fire the
  // 5 s retry on its own.
  await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  await page.goto(`${base}/ouverture.html${requete}`);
  return { page, contexte, sondes };
}

const etat = (page) =>
  page.evaluate(() => {
    const b = document.getElementById('reessayer');
    return {
      sous: document.getElementById('sous').textContent,
      cache: b.hidden,
      texte: b.textContent,
      inactif: b.disabled,
    };
  });

test('va à la page des projets dès que le site répond, même avec un statut d\'erreur', async () => {
  for (const statut of [200, 404, 503]) {
    const { page, contexte } = await ouvrir('', () => statut);
    await page.waitForURL(`${SITE}/app/projects`);
    await page.goBack();
    assert.ok(!page.url().includes('ouverture.html'), 'the opening page leaves no history entry');
    await contexte.close();
  }
});

test('ne dit rien au premier échec, puis montre le message et le bouton', async () => {
  const { page, contexte, sondes } = await ouvrir('', () => 'abort');
  await attendre(async () => sondes.length === 1, 'first probe');
  await page.clock.runFor(100);
  assert.deepEqual(await etat(page), {
    sous: 'Connexion à Vrix…', cache: true, texte: 'Réessayer maintenant', inactif: false,
  });
  await page.clock.runFor(5000);
  await attendre(async () => sondes.length === 2, 'second probe after 5 s');
  await attendre(async () => !(await etat(page)).cache, 'button shown');
  assert.deepEqual(await etat(page), {
    sous: "Pas de connexion. Vrix s'ouvrira tout seul dès que le réseau revient. Tes envois attendent, rien n'est perdu.",
    cache: false, texte: 'Réessayer maintenant', inactif: false,
  });
  await page.clock.runFor(4900);
  assert.equal(sondes.length, 2, 'no try before 5 s');
  await page.clock.runFor(200);
  await attendre(async () => sondes.length === 3, 'tries go on every 5 s');
  await contexte.close();
});

test('un appui essaie aussitôt et le montre, puis le site répond', async () => {
  let liberer;
  let reponse = 'abort';
  const { page, contexte, sondes } = await ouvrir('', () =>
    reponse === 'attente' ? new Promise((r) => { liberer = r; }) : reponse);
  await attendre(async () => sondes.length === 1, 'first probe');
  await page.clock.runFor(5000);
  await attendre(async () => !(await etat(page)).cache, 'button shown');
  reponse = 'attente';
  await page.click('#reessayer');
  await attendre(async () => liberer !== undefined, 'probe on press');
  assert.equal(sondes.length, 3);
  assert.equal((await etat(page)).texte, 'Connexion…');
  assert.equal((await etat(page)).inactif, true);
  liberer('abort');
  await attendre(async () => (await etat(page)).texte === 'Réessayer maintenant', 'button back');
  assert.equal((await etat(page)).inactif, false);
  reponse = 200;
  await page.clock.runFor(5000);
  await page.waitForURL(`${SITE}/app/projects`);
  await contexte.close();
});

test('prend entière une adresse vers sur le site et ignore le reste', async () => {
  const cas = [
    [`${SITE}/app/posts/new?projet=1&x=2`, `${SITE}/app/posts/new?projet=1&x=2`],
    ['http://site.essai/app/x', `${SITE}/app/projects`],
    ['https://site.essai.ailleurs/app/x', `${SITE}/app/projects`],
    ['https://site.essaix/app/x', `${SITE}/app/projects`],
    ['HTTPS://site.essai/app/x', `${SITE}/app/projects`],
    [SITE, `${SITE}/app/projects`],
    ['', `${SITE}/app/projects`],
  ];
  for (const [vers, attendue] of cas) {
    const { page, contexte } = await ouvrir(`?vers=${encodeURIComponent(vers)}`);
    await page.waitForURL((u) => u.origin === SITE || u.href.startsWith(SITE));
    assert.equal(page.url(), attendue, vers);
    await contexte.close();
  }
});
