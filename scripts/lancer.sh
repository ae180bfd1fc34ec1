#!/usr/bin/env bash
# Runs the whole system on this machine: the development build of the
# application against the local service (the service double, keeping its data
# and a demonstration account), or the shipped build against a real service
# with --site. Without a display it starts its own Xvfb and saves screenshots.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

aide() {
  cat <<'FIN'
usage :
  scripts/lancer.sh                      l'application (saveur de développement) contre le service
                                         local, avec un compte de démonstration
  scripts/lancer.sh --site https://hote  l'application (saveur publication) contre ce service-là
  scripts/lancer.sh --aide               ce texte
Sans écran, un Xvfb est démarré et la fenêtre principale est photographiée toutes
les 10 s dans build/captures/principale.png. Pendant l'exécution, les adresses
vrix-bureau: s'ouvrent dans cette application ; à la sortie, le gestionnaire
d'avant est rendu. Ctrl-C arrête tout.
FIN
}

site=""
while (($#)); do
  case "$1" in
    --aide|-h|--help) aide; exit 0 ;;
    --site)
      [ $# -ge 2 ] || { aide >&2; exit 2; }
      site=$2; shift 2 ;;
    --site=*) site=${1#--site=}; shift ;;
    *) echo "lancer : argument inconnu : $1" >&2; aide >&2; exit 2 ;;
  esac
done
if [ -n "$site" ] && ! [[ "$site" =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?$ ]]; then
  echo "lancer : --site attend une origine https://hote[:port], pas « $site »" >&2
  exit 2
fi

"$racine/scripts/installer.sh"
if [ -n "$site" ]; then
  # The shipped build reads no test settings: the site is a build setting.
  VRIX_SITE="$site" "$racine/scripts/construire.sh" publication --target vrix-desktop
  programme="$racine/build/publication/Vrix.app/Contents/MacOS/vrix-desktop"
else
  "$racine/scripts/construire.sh" normal --target vrix-desktop vrix-double
  programme="$racine/build/normal/Vrix.app/Contents/MacOS/vrix-desktop"
fi

donnees_xdg=${XDG_DATA_HOME:-$HOME/.local/share}
config_xdg=${XDG_CONFIG_HOME:-$HOME/.config}
applications="$donnees_xdg/applications"
# The run's own handler of vrix-bureau: addresses, under a name of its own so
# that an installed VRIX's entry is never overwritten; what it changes is
# undone at exit (a killed run is tidied by the next one).
entree=vrix-lancer.desktop
type_lien=x-scheme-handler/vrix-bureau
ancien_defaut=""
if command -v xdg-mime >/dev/null 2>&1; then
  ancien_defaut=$(xdg-mime query default "$type_lien" 2>/dev/null || true)
fi
[ "$ancien_defaut" = "$entree" ] && ancien_defaut=""
liste_neuve=""
[ -e "$config_xdg/mimeapps.list" ] || liste_neuve=1

actualiser_applications() {
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$applications" >/dev/null 2>&1 || true
  fi
}

inscrire() {
  mkdir -p "$applications"
  cat > "$applications/$entree" <<FIN
[Desktop Entry]
Type=Application
Name=VRIX (scripts/lancer.sh)
Exec="$programme" %U
Terminal=false
NoDisplay=true
MimeType=$type_lien;
FIN
  actualiser_applications
  if command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default "$entree" "$type_lien" >/dev/null 2>&1 || true
  fi
}

desinscrire() {
  rm -f "$applications/$entree"
  actualiser_applications
  # The entry out of every list of handlers that names it (defaults and added
  # associations), in place: the rest of each file stays as it is.
  local liste
  for liste in "$config_xdg/mimeapps.list" "$applications/mimeapps.list"; do
    [ -f "$liste" ] && grep -q "^$type_lien=.*$entree" "$liste" || continue
    awk -v prefixe="$type_lien=" -v entree="$entree" '
      index($0, prefixe) == 1 {
        n = split(substr($0, length(prefixe) + 1), noms, ";")
        reste = ""
        for (i = 1; i <= n; i++) if (noms[i] != "" && noms[i] != entree) reste = reste noms[i] ";"
        if (reste != "") print prefixe reste
        next
      }
      { print }' "$liste" > "$liste.lancer" && cat "$liste.lancer" > "$liste"
    rm -f "$liste.lancer"
  done
  if [ -n "$ancien_defaut" ] && command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default "$ancien_defaut" "$type_lien" >/dev/null 2>&1 || true
  fi
  # A list this run created and that names nothing any more goes too.
  if [ -n "$liste_neuve" ] && [ -f "$config_xdg/mimeapps.list" ] &&
    ! grep -qvE '^[[:space:]]*(\[.*\])?[[:space:]]*$' "$config_xdg/mimeapps.list"; then
    rm -f "$config_xdg/mimeapps.list"
  fi
}

travail=$(mktemp -d)
pids=()
arreter() {
  trap - INT TERM EXIT
  [ -n "${capture:-}" ] && capturer || true
  # Last started, first stopped: the application before the service and the screen.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  desinscrire || true
  rm -rf "$travail"
}
trap arreter EXIT
trap 'exit 130' INT TERM
inscrire

if [ -z "$site" ]; then
  service="$donnees_xdg/vrix-service-local"
  mkdir -p "$service"
  "$racine/build/normal/tests/vrix-double" --dossier "$service/certificats" --donnees "$service" --demo \
    > "$travail/double.txt" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^VRIX_TEST_SITE=' "$travail/double.txt" 2>/dev/null && break
    kill -0 "${pids[0]}" 2>/dev/null || { echo "lancer : le service local n'a pas démarré" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^VRIX_TEST_SITE=' "$travail/double.txt" || { echo "lancer : le service local ne répond pas" >&2; exit 1; }
  # The application's own test settings: where the service is, and its authority.
  while IFS='=' read -r nom valeur; do
    export "$nom=$valeur"
  done < <(grep '^VRIX_TEST_' "$travail/double.txt")
  read -r _ courriel mot_de_passe < <(grep '^compte ' "$travail/double.txt")
  echo "service local : $VRIX_TEST_SITE (données dans $service)"
  echo "compte de démonstration : $courriel, mot de passe $mot_de_passe"
fi

capture=""
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # Away from :0 and the numbers other servers of this machine take first.
  for n in $(seq 90 189); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1440x900x24 -nolisten tcp 2>/dev/null &
    xvfb=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
      pids+=("$xvfb")
      export DISPLAY=":$n"
      break
    fi
  done
  [ -n "${DISPLAY:-}" ] || { echo "lancer : Xvfb n'a pas démarré" >&2; exit 1; }
  capture="$racine/build/captures/principale.png"
  mkdir -p "$(dirname "$capture")"
  echo "pas d'écran : Xvfb sur $DISPLAY ; la fenêtre est photographiée toutes les 10 s dans $capture"
fi
# The main window alone: the toplevel titled "VRIX" of the application's process.
fenetre_principale() {
  local id
  for id in $(xwininfo -display "$DISPLAY" -root -children 2>/dev/null | awk '$2 == "\"VRIX\":" { print $1 }'); do
    if [ "$(xprop -display "$DISPLAY" -id "$id" _NET_WM_PID 2>/dev/null | awk '{ print $3 }')" = "${application:-}" ]; then
      echo "$id"
      return 0
    fi
  done
  return 1
}
capturer() {
  local id
  id=$(fenetre_principale) || return 1
  import -display "$DISPLAY" -window "$id" "$capture.tmp.png" 2>/dev/null && mv "$capture.tmp.png" "$capture"
}

# Its journal lines also go to the terminal, as they are written.
"$programme" &
pids+=($!)
application=$!

if [ -n "$capture" ]; then
  (while sleep 10; do capturer || true; done) &
  pids+=($!)
fi

set +e
wait "$application"
statut=$?
set -e
exit "$statut"
