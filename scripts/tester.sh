#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the plain build with all
# tests, then the shipped build's check, then the sanitizer build over the
# library, unit and service-double tests, then each benchmark and fuzz target
# briefly.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$racine"
# Each step's time, printed when the next begins and at the end.
debut_etape=$SECONDS
nom_etape="installation"
etape() {
  echo "-- durée : $nom_etape : $((SECONDS - debut_etape)) s"
  nom_etape=$1
  debut_etape=$SECONDS
  echo "== $1"
}
debut_total=$SECONDS
echo "== installation"
"$racine/scripts/installer.sh"
coeurs=$(nproc)

etape "construction normale et tous les tests"
scripts/construire.sh normal
echo "-- étapes les plus longues de la construction normale :"
scripts/plus-lents.sh build/normal
# A test that fails runs once more, and the log shows both runs: the
# scenario and GUI tests drive real threads, sockets and windows on a shared
# machine, and one rare miss must not hide the rest of the run. A test that
# fails twice fails the run.
ctest --test-dir build/normal -j "$coeurs" --output-on-failure --timeout 300 --repeat until-pass:2

etape "saveur publication : sans réglages d'essai"
scripts/construire.sh publication --target vrix-desktop
scripts/verifier-publication.sh build/publication/Vrix.app/Contents/MacOS/vrix-desktop

etape "AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/construire.sh asan --target vrix_tests_sanitizers vrix_tests_gui
echo "-- étapes les plus longues de la construction sous sanitizers :"
scripts/plus-lents.sh build/asan
# Here too a failed test runs once more, and the log says so: besides the
# plain run's reasons, g++ 12's AddressSanitizer does not lock its allocator
# around fork, so a child forked while another thread of the test allocates
# can hang on that lock (seen in about one run in twenty of a fork test under
# load); glibc's malloc is fork-safe.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$coeurs" --output-on-failure --timeout 600 -L 'unitaire|double' \
  --repeat until-pass:2
# The real desktop layer's contract, under its own Xvfb: leaks are still
# reported, but those of GTK, GLib, WebKit and the font stack are theirs; so
# is a vptr check that fires inside JavaScriptCore.
etape "contrat du bureau réel"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$racine/tests/ubsan-gui.supp" \
  LSAN_OPTIONS="suppressions=$racine/tests/lsan-gui.supp:print_suppressions=0" \
  VRIX_PROGRAMME="$racine/build/asan/Vrix.app/Contents/MacOS/vrix-desktop" \
  VRIX_ARTEFACTS="$racine/build/asan/artefacts/gui" \
  timeout 600 build/asan/tests/vrix_tests_gui --gtest_filter='Gtk/ContratBureau*:CadreGtk*'

etape "bancs d'essai (brefs, chiffres non jugés)"
for banc in build/normal/bench/bench_*; do
  [ -x "$banc" ] || continue
  echo "-- $(basename "$banc")"
  # Smaller transfers than a real measure: here they only have to run.
  VRIX_BANC_GROS=$((80 << 20)) VRIX_BANC_FICHIERS=300 VRIX_BANC_OCTETS=$((64 << 20)) \
    "$banc" --benchmark_min_time=0.05 --benchmark_color=false
done

etape "cibles de fuzz (quelques secondes chacune)"
if command -v clang++-16 >/dev/null 2>&1; then
  scripts/construire.sh fuzz --target vrix_fuzz
  for cible in build/fuzz/fuzz/fuzz_*; do
    [ -x "$cible" ] || continue
    nom=$(basename "$cible"); nom=${nom#fuzz_}
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$nom" ] && cp -r "fuzz/corpus/$nom/." "$corpus/"
    echo "-- $nom"
    "$cible" -max_total_time=3 -print_final_stats=0 "$corpus" 2>&1 | tail -n 2
    rm -rf "$corpus"
  done
else
  for cible in build/normal/fuzz/fuzz_*; do
    nom=$(basename "$cible"); nom=${nom#fuzz_}
    [ -d "fuzz/corpus/$nom" ] && "$cible" "fuzz/corpus/$nom"
  done
fi
etape "fin"
echo "-- durée totale : $((SECONDS - debut_total)) s"
echo "== tout est passé"
