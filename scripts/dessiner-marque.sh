#!/usr/bin/env bash
# Redraws the brand images and the bundle's icons from their drawings in
# app/icons/dessins/ (librsvg2-bin, imagemagick, icnsutils). The results are committed, so
# the build needs neither tool; run this after changing a drawing.
set -euo pipefail
racine=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dessins="$racine/app/icons/dessins"
png() { rsvg-convert -w "$2" -h "$2" -f png -o "$3" "$dessins/$1.svg"; }

png embleme 24 "$racine/interface/marque/embleme-24.png"
png embleme 48 "$racine/interface/marque/embleme-48.png"
png medaillon 72 "$racine/interface/marque/medaillon-72.png"
png medaillon 144 "$racine/interface/marque/medaillon-144.png"

png embleme 32 "$racine/app/icons/32x32.png"
png embleme 128 "$racine/app/icons/128x128.png"
png embleme 256 "$racine/app/icons/128x128@2x.png"
tmp=$(mktemp -d)
for t in 16 24 32 48 64 256; do png embleme "$t" "$tmp/$t.png"; done
/usr/bin/convert "$tmp"/16.png "$tmp"/24.png "$tmp"/32.png "$tmp"/48.png "$tmp"/64.png "$tmp"/256.png \
  "$racine/app/icons/icon.ico"
for t in 16 32 128 256 512; do png embleme "$t" "$tmp/icns-$t.png"; done
png2icns "$racine/app/icons/icon.icns" "$tmp"/icns-16.png "$tmp"/icns-32.png "$tmp"/icns-128.png \
  "$tmp"/icns-256.png "$tmp"/icns-512.png >/dev/null

# The tray icon: a 36 × 36 template image (black, the shape in its alpha, the
# emblem's dark strokes cut out of it), shipped in the bundle's Resources.
png embleme 36 "$tmp/barre.png"
/usr/bin/convert "$tmp/barre.png" -alpha on -channel A -fx 'a*min(1,max(0,(u.intensity-0.15)/0.3))' +channel \
  -channel RGB -evaluate set 0 +channel "PNG32:$racine/app/icons/barre-36.png"
rm -rf "$tmp"

# The default window icon, decoded once: 32 × 32 RGBA, rows top to bottom.
/usr/bin/convert "$racine/app/icons/32x32.png" -depth 8 "rgba:$racine/app/configuration/icone/32x32.rgba"
