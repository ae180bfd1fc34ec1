#!/usr/bin/env bash
# The shipped executable holds none of the test settings' names, and it starts
# and opens its main window (under its own Xvfb, in a home folder of its own).
set -euo pipefail
programme=${1:?usage: verifier-publication.sh <vrix-desktop>}

if [ -z "${VRIX_PUBLICATION_SOUS_XVFB:-}" ]; then
  if grep -aq 'VRIX_TEST_' "$programme"; then
    echo "publication : $programme contient « VRIX_TEST_ »" >&2
    exit 1
  fi
  maison=$(mktemp -d)
  execution=$(mktemp -d)
  chmod 700 "$execution"
  trap 'rm -rf "$maison" "$execution"' EXIT
  env -i PATH="$PATH" HOME="$maison" XDG_RUNTIME_DIR="$execution" NO_AT_BRIDGE=1 VRIX_PUBLICATION_SOUS_XVFB=1 \
    xvfb-run -a -s "-screen 0 1440x900x24" "${BASH_SOURCE[0]}" "$programme"
  echo "publication : sans réglages d'essai, fenêtre ouverte"
  exit 0
fi

# Under Xvfb: poll the display for the window titled "VRIX"; stop the program either way.
sortie="$HOME/sortie.txt"
"$programme" >"$sortie" 2>&1 &
pid=$!
for _ in $(seq 1 240); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "publication : le programme s'est arrêté avant d'ouvrir sa fenêtre" >&2
    cat "$sortie" >&2
    exit 1
  fi
  if xwininfo -root -tree 2>/dev/null | grep -q '"VRIX"'; then
    kill "$pid"; wait "$pid" 2>/dev/null || true
    exit 0
  fi
  sleep 0.5
done
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "publication : aucune fenêtre « VRIX » en 120 s" >&2
cat "$sortie" >&2
exit 1
