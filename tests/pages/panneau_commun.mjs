// What the page tests of the local pages share: the store server, one
// headless Chromium, the native fixtures, and a page (the uploads panel or
// another) opened on the stand-in of the page interface with the clock under
// the test's control.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cadreEssai } from './cadre_essai.mjs';
import { demarrerMagasin, lancerChromium } from './magasin_essai.mjs';

// The records as the application writes them (session, network, queue …).
export const fiches = JSON.parse(execFileSync(process.env.VRIX_FICHES_ESSAI, { encoding: 'utf8' }));

// What every start-up command answers unless a test says otherwise.
export const reponsesDeBase = () => ({
  etat_reseau: fiches.en_ligne,
  etat_session: fiches.session_absente,
  file: fiches.file,
  veilles: [],
  nouvelles: [],
  import_plan: null,
  maj_disponible: null,
  accueil: null,
  version: '1.6.12',
  miroir_etat: null,
  place_etat: null,
  stockage_etat: null,
  canari_phrase: null,
  activites: [],
  erreur_panneau: null,
});

let magasin;
let navigateur;
let base;

before(async () => {
  magasin = await demarrerMagasin();
  base = magasin.base;
  navigateur = await lancerChromium();
});

after(async () => {
  await navigateur?.close();
  await magasin?.arreter();
});

export async function attendre(condition, message) {
  for (let i = 0; i < 800; i++) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(message);
}

// A page of the store on the stand-in, which answers `reponses` only.
// The clock is paused: timers run only when the test moves it on.
export async function ouvrirLaPage(chemin, reponses, options = {}) {
  const contexte = await navigateur.newContext(options);
  const erreurs = [];
  await contexte.addInitScript(cadreEssai, reponses);
  const page = await contexte.newPage();
  page.on('pageerror', (e) => erreurs.push(e));
  // A minute ahead of the pause, so that a loaded machine never pauses in the past.
  await page.clock.install({ time: new Date('2025-12-31T23:59:01Z') });
  await page.clock.pauseAt(new Date('2026-01-01T00:00:01Z'));
  await page.goto(`${base}${chemin}`);
  return { page, contexte, erreurs };
}

// The panel page; `reponses` overrides the base answers.
export const ouvrirLePanneau = ({ reponses = {}, contexte: options = {} } = {}) =>
  ouvrirLaPage('/index.html', { ...reponsesDeBase(), ...reponses }, options);

// The calls the page made, optionally only those of one command.
export const appels = (page, nom) =>
  page.evaluate((n) => window.__essai.appels.filter((a) => n === undefined || a.nom === n), nom);

// The texts the page sent to the journal.
export const signalees = async (page) => (await appels(page, 'erreur_panneau')).map((a) => a.args.texte);

// Once the start-up has asked its last waited-for step: the stand-in answers
// at once, so the steps after it have run by the next round trip.
export async function demarre(page) {
  await attendre(async () => (await appels(page, 'canari_phrase')).length > 0, 'start-up reaches its end');
  await page.evaluate(() => 0);
}

// Replaces page functions by recorders, after start-up: `window.__espions[nom]`
// lists the arguments of each call.
export const espionner = (page, noms) =>
  page.evaluate((liste) => {
    window.__espions = window.__espions ?? {};
    for (const nom of liste) {
      window.__espions[nom] = [];
      window[nom] = (...args) => { window.__espions[nom].push(args); };
    }
  }, noms);

export const espions = (page) => page.evaluate(() => window.__espions);
