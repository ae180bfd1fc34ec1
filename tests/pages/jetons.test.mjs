// The style sheet, fonts and brand images of the embedded store, loaded in
// headless Chromium from the compiled store served on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ici = dirname(fileURLToPath(import.meta.url));
const racine = join(ici, '..', '..');
const serveurChemin = process.env.VRIX_MAGASIN_ESSAI;
const artefacts = process.env.VRIX_ARTEFACTS ?? join(racine, 'build', 'artefacts', 'pages');

let serveur;
let navigateur;
let base;

async function demarrerServeur() {
  assert.ok(serveurChemin, 'VRIX_MAGASIN_ESSAI names the store server');
  serveur = spawn(serveurChemin, ['--pages', ici], { stdio: ['pipe', 'pipe', 'inherit'] });
  let sortie = '';
  for await (const morceau of serveur.stdout) {
    sortie += morceau;
    const m = /port (\d+)\n/.exec(sortie);
    if (m) return Number(m[1]);
  }
  throw new Error('the store server ended before listening');
}

before(async () => {
  const port = await demarrerServeur();
  base = `http://127.0.0.1:${port}`;
  navigateur = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
});

after(async () => {
  await navigateur?.close();
  if (serveur) {
    serveur.stdin.end();
    if (serveur.exitCode === null) await once(serveur, 'exit');
  }
});

async function ouvrir(options = {}) {
  const contexte = await navigateur.newContext({ viewport: { width: 520, height: 620 }, ...options });
  const page = await contexte.newPage();
  const reponses = new Map();
  page.on('response', (r) => reponses.set(new URL(r.url()).pathname, r));
  const echecs = [];
  page.on('requestfailed', (r) => echecs.push(r.url()));
  await page.goto(`${base}/essai-jetons.html`);
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(async () => {
    await Promise.all([...document.images].map((i) => i.decode()));
  });
  return { contexte, page, reponses, echecs };
}

test('jetons.css et les deux polices viennent du magasin', async () => {
  const { contexte, page, reponses, echecs } = await ouvrir();
  try {
    assert.deepEqual(echecs, []);
    const attendus = {
      '/jetons.css': ['text/css; charset=utf-8', 'interface/jetons.css'],
      '/polices/Manrope-Variable.woff2': ['font/woff2', 'interface/polices/Manrope-Variable.woff2'],
      '/polices/BricolageGrotesque-Variable.woff2': [
        'font/woff2',
        'interface/polices/BricolageGrotesque-Variable.woff2',
      ],
      '/marque/embleme-24.png': ['image/png', 'interface/marque/embleme-24.png'],
      '/marque/medaillon-72.png': ['image/png', 'interface/marque/medaillon-72.png'],
    };
    for (const [chemin, [type, fichier]] of Object.entries(attendus)) {
      const r = reponses.get(chemin);
      assert.ok(r, `${chemin} was requested`);
      assert.equal(r.status(), 200, chemin);
      assert.equal(r.headers()['content-type'], type, chemin);
      assert.ok((await r.body()).equals(readFileSync(join(racine, fichier))), `${chemin}: same bytes`);
    }

    const etat = await page.evaluate(() => {
      const faces = [...document.fonts].map((f) => ({ famille: f.family.replace(/"/g, ''), statut: f.status, poids: f.weight }));
      const style = getComputedStyle(document.documentElement);
      const h1 = getComputedStyle(document.querySelector('h1'));
      return {
        faces,
        clash: document.fonts.check('600 22px "Clash Display"'),
        general: document.fonts.check('400 14px "General Sans"'),
        fond: style.getPropertyValue('--fond').trim(),
        vif: style.getPropertyValue('--vif').trim(),
        corps: getComputedStyle(document.body).fontFamily,
        titre: h1.fontFamily,
        poidsTitre: h1.fontWeight,
        espacement: h1.letterSpacing,
        principal: getComputedStyle(document.querySelector('button.principal')).backgroundColor,
        coinCarte: getComputedStyle(document.querySelector('.carte')).borderTopLeftRadius,
      };
    });
    for (const famille of ['General Sans', 'Clash Display']) {
      const face = etat.faces.find((f) => f.famille === famille);
      assert.ok(face, `${famille} is declared`);
      assert.equal(face.statut, 'loaded', `${famille} loaded`);
      assert.equal(face.poids, '200 700', `${famille} weight range`);
    }
    assert.ok(etat.clash && etat.general);
    assert.equal(etat.fond, '#0f0d0b');
    assert.equal(etat.vif, '#e8743b');
    assert.match(etat.corps, /^"General Sans"/);
    assert.match(etat.titre, /^"Clash Display"/);
    assert.equal(etat.poidsTitre, '600');
    assert.equal(etat.principal, 'rgb(232, 116, 59)');
    assert.equal(etat.coinCarte, '12px');

    // The embedded family draws the text, not a fallback.
    const largeurs = await page.evaluate(() => {
      const mesure = (police) => {
        const c = document.createElement('canvas').getContext('2d');
        c.font = police;
        return c.measureText('Vrix envoie tes projets').width;
      };
      return {
        general: mesure('400 20px "General Sans"'),
        clash: mesure('600 20px "Clash Display"'),
        repli: mesure('400 20px monospace'),
      };
    });
    assert.notEqual(largeurs.general, largeurs.repli);
    assert.notEqual(largeurs.clash, largeurs.repli);
    assert.notEqual(largeurs.general, largeurs.clash);

    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, 'jetons.png'), fullPage: true });
  } finally {
    await contexte.close();
  }
});

test('un écran 2x prend les images de 48 et 144 pixels à 24 et 72 px', async () => {
  const { contexte, page } = await ouvrir({ deviceScaleFactor: 2 });
  try {
    const images = await page.evaluate(() =>
      [...document.images].map((i) => ({
        source: new URL(i.currentSrc).pathname,
        largeur: i.getBoundingClientRect().width,
      })),
    );
    assert.deepEqual(images, [
      { source: '/marque/embleme-48.png', largeur: 24 },
      { source: '/marque/medaillon-144.png', largeur: 72 },
    ]);
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: join(artefacts, 'jetons-2x.png'), fullPage: true });
  } finally {
    await contexte.close();
  }
});

test('un chemin hors du magasin est introuvable', async () => {
  for (const chemin of ['/inconnu.html?x', '/Jetons.css', '/polices/GeneralSans-Variable.woff2', '/../CMakeLists.txt']) {
    const r = await fetch(base + chemin);
    assert.equal(r.status, 404, chemin);
  }
});
