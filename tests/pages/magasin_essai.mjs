// The store server and headless Chromium, as the page tests start them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chromium } from 'playwright-core';

// The embedded store on a loopback port: { base, arreter }.
export async function demarrerMagasin(args = []) {
  const serveur = spawn(process.env.VRIX_MAGASIN_ESSAI, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let base;
  let sortie = '';
  for await (const morceau of serveur.stdout) {
    sortie += morceau;
    const m = /port (\d+)\n/.exec(sortie);
    if (m) {
      base = `http://127.0.0.1:${m[1]}`;
      break;
    }
  }
  assert.ok(base, 'the store server listens');
  return {
    base,
    async arreter() {
      serveur.stdin.end();
      if (serveur.exitCode === null) await once(serveur, 'exit');
    },
  };
}

export const lancerChromium = () =>
  chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
