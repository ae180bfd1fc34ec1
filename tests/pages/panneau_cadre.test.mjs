// The uploads panel's frame and shared helpers, in headless Chromium over the
// store server, on the stand-in of the page interface.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attente } from './cadre_essai.mjs';
import { ouvrirLePanneau, demarre, signalees, attendre } from './panneau_commun.mjs';

test('les aides de mise en forme, cas par cas', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const r = await page.evaluate(() => ({
    temps: [3000, 57000, 61000, 3600000, 3600001, 0, -5, NaN, Infinity].map(tempsRestant),
    poids: [0, 1023, 1024, 1536, 1048575, 1048576, 1073741824, 1610612736].map(poids),
    nb: [0, 1, 2].map((n) => nb(n, 'fichier', 'fichiers')),
    duree: [0, 1, 2, 89, 90, 5399, 5400].map(duree),
    html: [html('a & b < c "d" > e \'f\''), html(undefined), html(null), html(0)],
  }));
  assert.deepEqual(r.temps, ['encore 5 s', 'encore 60 s', 'encore 2 min', 'encore 60 min', '', '', '', '', '']);
  assert.deepEqual(r.poids, ['0 o', '1023 o', '1 ko', '2 ko', '1024 ko', '1,0 Mo', '1,00 Go', '1,50 Go']);
  assert.deepEqual(r.nb, ['0 fichier', '1 fichier', '2 fichiers']);
  assert.deepEqual(r.duree, ['0 seconde', '1 seconde', '2 secondes', '89 secondes', '2 minutes', '90 minutes', '2 heures']);
  assert.deepEqual(r.html, ['a &amp; b &lt; c &quot;d&quot; > e \'f\'', '', '', '0']);
  await contexte.close();
});

test('l\'avancement se mesure depuis la première mesure et repart quand il recule', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const mesurer = (cle, fait, total) => page.evaluate(([c, f, t]) => avancement(c, f, t), [cle, fait, total]);
  assert.deepEqual(await mesurer('a', 50, 100), { pct: 50, texte: '50 %' }, 'no time at the first call');
  assert.deepEqual(await mesurer('b', 0, 100), { pct: 0, texte: '0 %' });
  assert.deepEqual(await mesurer('c', 0, 1000), { pct: 0, texte: '0 %' });
  assert.deepEqual(await mesurer('d', 50, 100), { pct: 50, texte: '50 %' });
  await page.clock.runFor(10000);
  assert.deepEqual(await mesurer('a', 75, 100), { pct: 75, texte: '75 % · encore 10 s' });
  assert.deepEqual(await mesurer('b', 5, 100), { pct: 5, texte: '5 %' }, 'no time at 5 % or less');
  assert.match((await mesurer('c', 999, 1000)).texte, /^99 %/);
  assert.deepEqual(await mesurer('c', 1000, 1000), { pct: 100, texte: '100 %' });
  assert.deepEqual(await mesurer('z', 3, 0), { pct: 0, texte: '0 %' }, 'a total of 0');
  assert.deepEqual(await mesurer('d', 20, 100), { pct: 20, texte: '20 %' }, 'falling back measures again');
  await page.clock.runFor(10000);
  // From the new first measure (20 % ten seconds ago), not from the old one.
  assert.deepEqual(await mesurer('d', 60, 100), { pct: 60, texte: '60 % · encore 10 s' });
  await contexte.close();
});

test('une ligne d\'avancement par clé, la nouvelle en dernier, retirée à la fin', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const lignes = () => page.evaluate(() => [...$('avancement').children].map((e) => ({
    cle: e.dataset.cle, texte: e.querySelector('.haut').textContent,
    valeur: e.querySelector('.jauge').getAttribute('aria-valuenow'),
    label: e.querySelector('.jauge').getAttribute('aria-label'),
  })));
  await page.evaluate(() => {
    montrerAvancement('miroir', 'Miroir <a>', 1, 10);
    montrerAvancement('montee-p', 'Envoi', 3, 4);
  });
  assert.deepEqual(await lignes(), [
    { cle: 'miroir', texte: 'Miroir <a>10 %', valeur: '10', label: 'Miroir <a>' },
    { cle: 'montee-p', texte: 'Envoi75 %', valeur: '75', label: 'Envoi' },
  ]);
  await page.evaluate(() => montrerAvancement('miroir', 'Miroir', 10, 10));
  assert.deepEqual((await lignes()).map((l) => l.cle), ['montee-p']);
  assert.equal(await page.evaluate(() => debuts.has('miroir')), false, 'its first measure is forgotten');
  await page.evaluate(() => montrerAvancement('miroir', 'Miroir', 2, 10));
  assert.deepEqual((await lignes()).map((l) => l.cle), ['montee-p', 'miroir'], 'a new key comes last');
  await page.evaluate(() => montrerAvancement('montee-p', 'Envoi', 3, 0));
  assert.deepEqual((await lignes()).map((l) => l.cle), ['miroir']);
  // The main column makes room for the floating zone.
  const place = await page.evaluate(() => ({
    bas: document.querySelector('main').style.paddingBottom,
    zone: $('toasts').offsetHeight,
    pied: document.documentElement.style.getPropertyValue('--pied'),
    hauteurPied: document.querySelector('footer').offsetHeight,
  }));
  assert.equal(place.bas, `${12 + place.zone}px`);
  assert.equal(place.pied, `${place.hauteurPied}px`);
  await contexte.close();
});

test('clair dit en français ce qui a échoué', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const cas = [
    ['Failed to fetch', 'Pas de réseau. Vérifie ta connexion, puis réessaie.', false],
    [{ message: 'TypeError: NetworkError when attempting to fetch resource.' }, 'Pas de réseau. Vérifie ta connexion, puis réessaie.', false],
    ['Le projet existe déjà (409).', 'Le projet existe déjà.', false],
    ['Le site ne répond pas (503)', 'Le site ne répond pas.', true],
    ['  Le site ne répond pas (503) . ', 'Le site ne répond pas .', true],
    ['duplicate key value violates unique constraint "files_pkey"', "Ça n'a pas marché.", true],
    ['Your password should be longer', "Ça n'a pas marché.", true],
    ['storage_quota', "Ça n'a pas marché.", true],
    ['session.expiree', "Ça n'a pas marché.", true],
    ['Le dossier mes_pistes est vide.', "Ça n'a pas marché.", true],
    ['Le dossier « mes_pistes » est vide.', 'Le dossier « mes_pistes » est vide.', false],
    ['Le dossier « a » mes_pistes « b » est vide.', "Ça n'a pas marché.", true],
    ['Accès refusé : ta session a expiré.', 'Accès refusé : ta session a expiré.', false],
    ['Déjà là, rien à faire', 'Déjà là, rien à faire', false],
    [{ message: 'Le site a dit non.' }, 'Le site a dit non.', false],
    ['', "Ça n'a pas marché.", true],
    [null, "Ça n'a pas marché.", true],
  ];
  const r = await page.evaluate((liste) => liste.map(([e]) => clair(e)), cas);
  cas.forEach(([echec, texte, deNotreCote], i) => {
    assert.equal(r[i].texte, texte, JSON.stringify(echec));
    assert.equal(r[i].deNotreCote, deNotreCote, JSON.stringify(echec));
  });
  assert.equal(r[3].brut, 'Le site ne répond pas (503)');
  await contexte.close();
});

test('direErreur montre la phrase et signale nos fautes, pas le réseau', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const ligne = () => page.evaluate(() => ({
    texte: $('message').firstChild?.textContent, classe: $('message').className,
    role: $('message').getAttribute('role'), bouton: $('message').querySelector('button')?.textContent ?? null,
  }));
  await page.evaluate(() => direErreur(''));
  assert.deepEqual(await ligne(), {
    texte: "Ça n'a pas marché. Le souci vient de chez nous, on a été prévenus. Réessaie dans un instant.",
    classe: 'bandeau grave', role: 'alert', bouton: null,
  });
  await page.evaluate(() => direErreur('Le site ne répond pas (503)', () => {}));
  assert.deepEqual(await ligne(), {
    texte: 'Le site ne répond pas. Le souci vient de chez nous, on a été prévenus.',
    classe: 'bandeau grave', role: 'alert', bouton: 'Réessayer',
  });
  await page.evaluate(() => direErreur('Failed to fetch', () => {}));
  assert.equal((await ligne()).texte, 'Pas de réseau. Vérifie ta connexion, puis réessaie.');
  await page.evaluate(() => direErreur('Le projet existe déjà (409).'));
  assert.equal((await ligne()).texte, 'Le projet existe déjà.');
  await page.evaluate(() => direErreur('x'.repeat(100000)));
  await attendre(async () => (await signalees(page)).length === 3, 'reports sent');
  // The page sends the text whole; the application cuts it for the journal.
  assert.deepEqual((await signalees(page)).map((t) => (t.length > 50 ? t.length : t)),
    ['erreur sans texte', 'Le site ne répond pas (503)', 100000]);
  await page.evaluate(() => confirmer('Fait.'));
  assert.deepEqual(await ligne(), { texte: 'Fait.', classe: 'bandeau ok', role: 'status', bouton: null });
  await contexte.close();
});

test('la ligne de message part seule après 12 s, et un nouveau message reste', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const etat = () => page.evaluate(() => ({
    texte: $('message').textContent, cache: $('message').hidden, sort: $('message').classList.contains('sort'),
  }));
  await page.evaluate(() => dire('Un'));
  await page.clock.runFor(11999);
  assert.deepEqual(await etat(), { texte: 'Un', cache: false, sort: false });
  await page.clock.runFor(1);
  assert.deepEqual(await etat(), { texte: 'Un', cache: false, sort: true }, 'it fades');
  await page.clock.runFor(180);
  assert.deepEqual(await etat(), { texte: 'Un', cache: true, sort: false });

  await page.evaluate(() => dire('A'));
  await page.clock.runFor(10000);
  await page.evaluate(() => dire('B'));
  await page.clock.runFor(2500);
  assert.deepEqual(await etat(), { texte: 'B', cache: false, sort: false }, 'the second keeps its own 12 s');
  await page.clock.runFor(9500);
  assert.equal((await etat()).sort, true);
  await page.clock.runFor(180);
  assert.equal((await etat()).cache, true);

  await page.evaluate(() => dire('C'));
  await page.clock.runFor(12090);
  assert.equal((await etat()).sort, true, 'C is fading');
  await page.evaluate(() => dire('D'));
  await page.clock.runFor(200);
  assert.deepEqual(await etat(), { texte: 'D', cache: false, sort: false }, 'a message during the fade stays');

  await page.evaluate(() => dire(''));
  assert.deepEqual(await etat(), { texte: '', cache: true, sort: false }, 'an empty text hides at once');
  await contexte.close();
});

test('un message avec Réessayer reste jusqu\'au clic, qui vide la ligne d\'abord', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  await page.evaluate(() => {
    window.__vu = [];
    dire('Ça coince.', 'grave', () => window.__vu.push([$('message').textContent, $('message').hidden]));
  });
  await page.clock.runFor(120000);
  assert.equal(await page.evaluate(() => $('message').hidden), false);
  await page.click('#message button');
  assert.deepEqual(await page.evaluate(() => window.__vu), [['', true]]);
  await contexte.close();
});

test('une erreur levée et un rejet que personne ne prend vont au journal', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await contexte.route('**/essai-erreur.js', (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: '\nthrow new Error("boum");' }));
  await demarre(page);
  await page.evaluate(async () => {
    const s = document.createElement('script');
    s.src = 'essai-erreur.js';
    await new Promise((ok) => { s.onerror = ok; s.onload = ok; document.body.append(s); });
    Promise.reject(new Error('rejet perdu'));
    invoke('commande_absente');
  });
  await attendre(async () => (await signalees(page)).length === 3, 'three reports');
  const [levee, rejet, commande] = await signalees(page);
  assert.match(levee, /^Uncaught Error: boum \(http:\/\/127\.0\.0\.1:\d+\/essai-erreur\.js:2\)$/);
  assert.match(rejet, /^Error: rejet perdu\n\s+at /);
  assert.equal(commande, "la commande commande_absente n'est pas disponible");
  await contexte.close();
});

test('le vocabulaire suit le système : ce PC et l\'Explorateur sous Windows, ce Mac ailleurs', async () => {
  const agents = [
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)', ['Vrix, ce PC', 'Ce PC', 'ce PC', "l'Explorateur"]],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', ['Vrix, ce Mac', 'Ce Mac', 'ce Mac', 'le Finder']],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)', ['Vrix, ce Mac', 'Ce Mac', 'ce Mac', 'le Finder']],
  ];
  for (const [userAgent, attendu] of agents) {
    const { page, contexte } = await ouvrirLePanneau({ contexte: { userAgent } });
    await demarre(page);
    assert.deepEqual(await page.evaluate(() => [document.title, $('poste').textContent, CE_POSTE, FINDER]), attendu, userAgent);
    await contexte.close();
  }
});

test('une ligne n\'arrive qu\'une fois par liste, même repeinte', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const long = 'p'.repeat(80);
  const neufs = (contenu, id = 'liste') => page.evaluate(async ([c, i]) => {
    $(i).innerHTML = c;
    await Promise.resolve();
    return [...$(i).children].map((e) => e.classList.contains('neuf'));
  }, [contenu, id]);
  const ligne = (nom, sous = '') => `<div class="ligne"><span class="nom">${nom}<span class="sous">${sous}</span></span></div>`;
  assert.deepEqual(await neufs(ligne('a.wav', '10 %')), [true]);
  assert.deepEqual(await neufs(ligne('a.wav', '20 %') + ligne('b.wav')), [false, true], 'a repaint replays nothing');
  assert.deepEqual(await neufs(ligne(`${long}1`) + ligne(`${long}2`)), [true, false], 'the first 80 characters name a line');
  assert.deepEqual(await neufs('<li data-cle="x">un</li><li data-cle="x">deux</li><li>trois</li>'), [true, false, true]);
  assert.deepEqual(await neufs(ligne('a.wav'), 'activites'), [true], 'each list has its own keys');
  await contexte.close();
});

test('le chargement a déjà la forme de ce qui vient', async () => {
  // The activities never answer: the placeholders stay.
  const { page, contexte } = await ouvrirLePanneau({ reponses: { activites: attente() } });
  await demarre(page);
  const r = await page.evaluate(() => ({
    puces: $('activites').querySelectorAll('.puce-attente').length,
    label: $('activites').firstElementChild.getAttribute('aria-label'),
    arbre: $('arbre').querySelectorAll('.squelette-ligne').length,
    occupe: $('arbre').getAttribute('aria-busy'),
    squelette: squelette(2),
    animation: getComputedStyle($('arbre').querySelector('.barre')).animationName,
  }));
  assert.deepEqual(r, {
    puces: 3, label: 'Chargement', arbre: 3, occupe: 'true',
    squelette: '<div class="squelette-ligne"><div class="barre"></div><div class="barre"></div></div>'.repeat(2),
    animation: 'vrix-souffle',
  });
  await contexte.close();
});

test('occupe garde la couleur du bouton et le rend tel qu\'il était', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  const r = await page.evaluate(() => {
    const b = $('maj-installer');
    b.parentElement.hidden = false;
    const rendre = occupe(b, 'Installation…');
    const pendant = [b.textContent, b.disabled, b.getAttribute('aria-busy'), getComputedStyle(b).opacity, getComputedStyle(b).cursor];
    rendre();
    return { pendant, apres: [b.textContent, b.disabled, b.getAttribute('aria-busy')] };
  });
  assert.deepEqual(r, {
    pendant: ['Installation…', true, 'true', '0.8', 'progress'],
    apres: ['Installer et relancer', false, null],
  });
  await contexte.close();
});

test('mouvement réduit : l\'arrivée ne garde que le fondu ; double densité : les images doubles', async () => {
  const arrivee = async (options) => {
    const { page, contexte } = await ouvrirLePanneau({ contexte: options });
    await demarre(page);
    const r = await page.evaluate(async () => {
      $('liste').innerHTML = '<div class="ligne"><span class="nom">a.wav</span></div>';
      await Promise.resolve();
      const ligne = $('liste').firstElementChild;
      const [a] = ligne.getAnimations();
      a.pause();
      a.currentTime = 60;
      const s = getComputedStyle(ligne);
      const img = document.querySelector('header img');
      $('accueil').hidden = false;
      const medaillon = document.querySelector('.medaillon');
      await Promise.all([img, medaillon].map((i) => (i.complete ? null : new Promise((ok) => { i.onload = ok; }))));
      return {
        deplace: s.transform !== 'none', fondu: Number(s.opacity) < 1,
        embleme: img.currentSrc.replace(/^.*\/marque\//, ''), medaillon: medaillon.currentSrc.replace(/^.*\/marque\//, ''),
      };
    });
    await contexte.close();
    return r;
  };
  assert.deepEqual(await arrivee({}),
    { deplace: true, fondu: true, embleme: 'embleme-24.png', medaillon: 'medaillon-72.png' });
  assert.deepEqual(await arrivee({ reducedMotion: 'reduce', deviceScaleFactor: 2 }),
    { deplace: false, fondu: true, embleme: 'embleme-48.png', medaillon: 'medaillon-144.png' });
});

test('ouvrirPanneau demande le focus de la fenêtre', async () => {
  const { page, contexte } = await ouvrirLePanneau();
  await demarre(page);
  await page.evaluate(() => ouvrirPanneau());
  assert.equal(await page.evaluate(() => window.__essai.focus), 1);
  await contexte.close();
});
