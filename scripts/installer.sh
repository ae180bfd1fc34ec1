#!/usr/bin/env bash
# Installs every Debian package and pinned npm package that the build and the
# tests need. Safe to run again: it does nothing when all is already there.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

mapfile -t paquets < <(grep -vE '^\s*(#|$)' "$racine/scripts/paquets-debian.txt")
# Debian's nodejs comes without npm: each is checked on its own.
command -v node >/dev/null 2>&1 || paquets+=(nodejs)
command -v npm >/dev/null 2>&1 || paquets+=(npm)

manquants=()
for p in "${paquets[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    manquants+=("$p")
  fi
done
if ((${#manquants[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installer : paquets à installer : ${manquants[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${manquants[@]}"
fi

if [ -f "$racine/package-lock.json" ]; then
  empreinte="$racine/node_modules/.empreinte-verrou"
  attendue=$(sha256sum "$racine/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$empreinte" ] || [ "$(cat "$empreinte")" != "$attendue" ]; then
    (cd "$racine" && npm ci --no-audit --no-fund)
    echo "$attendue" > "$empreinte"
  fi
fi
