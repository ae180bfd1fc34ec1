#!/usr/bin/env bash
# Installs what is needed, builds, and runs the application.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$racine/scripts/installer.sh"
"$racine/scripts/construire.sh" normal --target vrix-desktop
exec "$racine/build/normal/Vrix.app/Contents/MacOS/vrix-desktop" "$@"
