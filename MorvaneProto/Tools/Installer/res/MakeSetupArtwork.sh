#!/usr/bin/env bash
# The installer's and the uninstaller's icons (resource 128 of each program, see
# SetupArtworkResource.h): the client's blue tile with an arrow into a tray (install) or a
# red cross (uninstall). Needs ImageMagick; run from anywhere.
set -euo pipefail
cd "$(dirname "$0")"
. ../../../../tools/artwork-common.sh

TILE=(-fill "$UP" -stroke "$EDGE" -draw 'roundrectangle 1,1 30,30 6,6' -stroke none)
icon Installer "${TILE[@]}" -fill white -draw 'polygon 12,5 20,5 20,13 25,13 16,22 7,13 12,13' \
    -fill none -stroke white -strokewidth 3 -draw 'polyline 6,20 6,26 26,26 26,20'
icon Uninstaller "${TILE[@]}" -fill none -stroke 'rgb(235,60,50)' -strokewidth 5 \
    -draw 'stroke-linecap round line 9,9 23,23' -draw 'stroke-linecap round line 23,9 9,23'
