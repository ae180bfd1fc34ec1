#!/usr/bin/env bash
# Installs what is needed, builds, and runs the application (under its own
# Xvfb when no display is set). The desktop file hands vrix-bureau: addresses
# to the application.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$racine/scripts/installer.sh"
"$racine/scripts/construire.sh" normal --target vrix-desktop
programme="$racine/build/normal/Vrix.app/Contents/MacOS/vrix-desktop"

applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
cat > "$applications/vrix-bureau.desktop" <<FIN
[Desktop Entry]
Type=Application
Name=VRIX
Exec="$programme" %U
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/vrix-bureau;
FIN
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$applications" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default vrix-bureau.desktop x-scheme-handler/vrix-bureau >/dev/null 2>&1 || true
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$programme" "$@"
fi
exec "$programme" "$@"
