#!/usr/bin/env bash
# The slowest steps in a build folder's ninja log (each output's latest build),
# slowest first: where compile time goes.
set -euo pipefail
dossier=${1:?dossier de construction}
nombre=${2:-10}
journal="$dossier/.ninja_log"
[ -f "$journal" ] || exit 0
# Columns: start ms, end ms, mtime, output, hash. A later line for the same
# output replaces an earlier one.
awk -F'\t' 'NR > 1 { duree[$4] = $2 - $1 } END { for (s in duree) printf "%8.1f s  %s\n", duree[s] / 1000, s }' "$journal" |
  sort -rn | awk -v n="$nombre" 'NR <= n'  # reads to the end: no broken pipe for sort
