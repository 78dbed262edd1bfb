#!/usr/bin/env bash
# Placeholder skin of the cache settings dialog, at the sizes the dialog expects:
# the background (533 x 501) and its three extra buttons (115 x 27, normal and pressed).
# Needs ImageMagick; run in this folder.
set -euo pipefail
button() { # name text fill
    convert -size 115x27 "xc:$3" -fill none -stroke 'rgb(11,31,63)' -draw 'rectangle 0,0 114,26' \
        -stroke 'rgb(201,214,229)' -draw 'rectangle 1,1 113,25' -stroke none -fill white \
        -font DejaVu-Sans-Bold -pointsize 11 -gravity center -annotate +0+0 "$2" -type TrueColor "BMP3:$1.bmp"
}
button CacheFlushUp "Flush Cache" 'rgb(45,95,154)'
button CacheFlushDown "Flush Cache" 'rgb(15,47,95)'
button CacheRepairUp "Repair Cache" 'rgb(45,95,154)'
button CacheRepairDown "Repair Cache" 'rgb(15,47,95)'
button CacheDetailsUp "Details" 'rgb(45,95,154)'
button CacheDetailsDown "Details" 'rgb(15,47,95)'
convert -size 533x501 'xc:rgb(31,63,111)' -fill 'rgb(240,240,240)' -draw 'rectangle 5,70 527,495' \
    -fill white -font DejaVu-Sans-Bold -pointsize 20 -annotate +20+44 'CACHE SETTINGS' \
    -font DejaVu-Sans-Bold -pointsize 16 -annotate +440+44 'TAVON' -type TrueColor BMP3:CachePropertiesBackground.bmp
