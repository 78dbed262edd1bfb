#!/usr/bin/env bash
# Regenerates every bitmap, icon and generated text of the programs' resources. Needs
# ImageMagick and the DejaVu fonts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(cd "$root/MorvaneProto/Client/Dovrel/res" && bash MakeCachePropertiesBitmaps.sh)
bash "$root/MorvaneProto/Client/Dovrel/res/MakeClientArtwork.sh"
bash "$root/MorvaneProto/Tools/Installer/res/MakeSetupArtwork.sh"
