#!/usr/bin/env bash
# Configures and builds one flavour of the project: normal (default), asan or fuzz,
# which honour the test settings, or publication, the shipped build, which does not.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
saveur=${1:-normal}
shift || true
dossier="$racine/build/$saveur"
# Test flavours keep line tables only (-g1): stack traces and sanitizer
# reports still name file and line, and full debug information made every
# compile a third slower. The sanitizer and fuzz flavours build at -O1, the
# usual level under instrumentation, and cheaper to compile.
case "$saveur" in
  normal)
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
             -DVRIX_TEST_SETTINGS=ON) ;;
  asan)
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
             -DVRIX_TEST_SETTINGS=ON -DVRIX_SANITIZE=ON -DVRIX_BENCH=OFF) ;;
  fuzz)
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
             -DCMAKE_CXX_COMPILER=clang++-16 -DVRIX_FUZZ=ON -DVRIX_TEST_SETTINGS=ON -DVRIX_TESTS=OFF
             -DVRIX_BENCH=OFF) ;;
  publication)
    # -O2: g++ 12 at -O3 gives false -Wrestrict warnings inside std::string.
    options=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DVRIX_TEST_SETTINGS=OFF
             -DVRIX_TESTS=OFF -DVRIX_BENCH=OFF) ;;
  *) echo "saveur inconnue : $saveur" >&2; exit 2 ;;
esac
# The site origin built in: VRIX_SITE when given (scripts/lancer.sh --site), else the default again.
if [ -n "${VRIX_SITE:-}" ]; then options+=("-DVRIX_SITE=$VRIX_SITE"); else options+=(-UVRIX_SITE); fi
# Four flavours of the tree overflow ccache's default 5 GB: raised, never lowered.
if command -v ccache >/dev/null 2>&1; then
  taille=$(ccache -k max_size 2>/dev/null || echo 0)
  case "$taille" in
    0 | 0.0 | 0.0? | *T) ;;  # unlimited, or already large
    *G)
      gigas=${taille%G}
      [ "${gigas%%.*}" -ge 16 ] 2>/dev/null || ccache -M 16G >/dev/null
      ;;
    *) ccache -M 16G >/dev/null ;;
  esac
fi
cmake -S "$racine" -B "$dossier" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dossier" "$@"
