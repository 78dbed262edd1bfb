#!/usr/bin/env bash
# The client's artwork: the skinned sheets (main window and new-account wizard), the page,
# close, home and support buttons with their masks, the logon and licence dialogs' skins,
# the pages' buttons, the application, tick and tray animation icons. Sizes follow the
# places the windows give them (see ClientArtworkResource.h). Needs ImageMagick; run from
# anywhere (tools/make-artwork.sh runs every artwork script).
set -euo pipefail
cd "$(dirname "$0")"
. ../../../../tools/artwork-common.sh

# --- Main sheet: 533 x 352. Pages sit at 25,120 (475 x 200) on the light panel, the page
# buttons in the row above it (y 92 to 108), close at the top right, home and support below.
convert -size 533x352 "xc:$DARK" -fill white -font "$FONT" -pointsize 26 -annotate +22+52 'TAVON' \
    -fill "$INNER" -pointsize 11 -annotate +24+72 'Your applications, delivered' \
    -fill "$PANEL" -draw 'rectangle 20,109 505,323' \
    -fill none -stroke "$UP" -draw 'rectangle 19,108 506,324' $(bmp SheetBackground)

# A page button: a tab with slanted sides. Its mask is black where the button is, white
# where the background shows through; edges are not smoothed so that the mask, the images
# and the window region agree pixel for pixel.
tab() { # name-prefix width text
    local n=$1 poly="polygon 0,16 5,0 $(($2 - 6)),0 $(($2 - 1)),16"
    convert -size "$2x17" xc:white +antialias -fill black -draw "$poly" $(bmp "Page${n}Mask")
    convert -size "$2x17" "xc:$DARK" +antialias -fill "$UP" -stroke "$INNER" -draw "$poly" -stroke none \
        -antialias -fill white -font "$FONT" -pointsize 9 -gravity center -annotate +0+1 "$3" $(bmp "Page${n}Normal")
    convert -size "$2x17" "xc:$DARK" +antialias -fill "$PANEL" -stroke "$UP" -draw "$poly" -stroke none \
        -antialias -fill "$DARK" -font "$FONT" -pointsize 9 -gravity center -annotate +0+1 "$3" $(bmp "Page${n}Down")
}
tab Games 97 'MY GAMES'
tab Subscriptions 122 'SUBSCRIPTIONS'
tab Configure 129 'CONFIGURE'
tab Account 91 'ACCOUNT'

# Close: 26 x 25, a cross; pressed is darker and the cross moves down and right by one.
close_button() { # name fill offset
    local o=$3
    convert -size 26x25 "xc:$2" -fill none -stroke "$EDGE" -draw 'rectangle 0,0 25,24' \
        -stroke "$INNER" -draw 'rectangle 1,1 24,23' -stroke white -strokewidth 3 \
        -draw "line $((8 + o)),$((7 + o)) $((17 + o)),$((16 + o))" -draw "line $((17 + o)),$((7 + o)) $((8 + o)),$((16 + o))" \
        $(bmp "$1")
}
close_button CloseUp "$UP" 0
close_button CloseDown "$DOWN" 1

# Home and support: rounded links 13 pixels high below the panel; brighter under the pointer.
link() { # name-prefix width text
    local shape="roundrectangle 0,0 $(($2 - 1)),12 6,6"
    convert -size "$2x13" xc:white +antialias -fill black -draw "$shape" $(bmp "${1}Mask")
    convert -size "$2x13" "xc:$DARK" +antialias -fill "$UP" -draw "$shape" -antialias -fill white \
        -font "$FONT" -pointsize 8 -gravity center -annotate +0+0 "$3" $(bmp "${1}Normal")
    convert -size "$2x13" "xc:$DARK" +antialias -fill "$OVER" -draw "$shape" -antialias -fill white \
        -font "$FONT" -pointsize 8 -gravity center -annotate +0+0 "$3" $(bmp "${1}Over")
}
link Home 89 'HOME PAGE'
link Support 99 'SUPPORT'

# --- Wizard sheet: 515 x 345; pages at 20,100 (475 x 200) on a panel of the colour the
# wizard gives its controls; its buttons (115 x 27) in the row at y 300.
background AcctSheetBackground 515 345 'CREATE NEW ACCOUNT' \
    -fill 'rgb(123,134,116)' -draw 'rectangle 15,95 499,298'
large_up WizardNextUp 'NEXT >'
large_down WizardNextDown 'NEXT >'
large_up WizardBackUp '< BACK'
large_down WizardBackDown '< BACK'
large_disabled WizardBackDisabled '< BACK'
large_up WizardFinishUp 'FINISH'
large_down WizardFinishDown 'FINISH'

# --- Logon dialog: 355 x 360; name and pass phrase at x 135 from y 126, OK at y 225 on the
# panel, New Account and Exit below it.
background LogonBackground 355 360 'LOG ON' -fill "$PANEL" -draw 'rectangle 20,110 334,260'
large_up LogonOkUp 'LOG ON'
large_down LogonOkDown 'LOG ON'
large_up NewAccountUp 'NEW ACCOUNT'
large_down NewAccountDown 'NEW ACCOUNT'

# --- Licence dialog: 530 x 355; the text at 25,100 (480 x 170), the check box at y 273,
# the buttons at y 312.
background EulaBackground 530 355 'LICENCE AGREEMENT' -fill "$PANEL" -draw 'rectangle 20,95 509,298'
large_up AgreeUp 'I AGREE'
large_down AgreeDown 'I AGREE'
large_disabled AgreeDisabled 'I AGREE'
large_up DisagreeUp 'I DO NOT AGREE'
large_down DisagreeDown 'I DO NOT AGREE'

# --- Buttons of the pages, 115 x 27.
for b in Refresh:REFRESH Subscribe:SUBSCRIBE Unsubscribe:UNSUBSCRIBE Logout:LOGOUT Delete:DELETE; do
    large_up "${b%%:*}Up" "${b#*:}"
    large_down "${b%%:*}Down" "${b#*:}"
done
large_disabled SubscribeDisabled SUBSCRIBE
large_disabled UnsubscribeDisabled UNSUBSCRIBE

# --- Icons. The application: a blue tile with a white T. The tray's loading animation: the
# tile with an orange arc that turns once over the 23 frames. The subscribed mark: a red tick.
TILE=(-fill "$UP" -stroke "$EDGE" -draw 'roundrectangle 1,1 30,30 6,6' -stroke none -fill white
      -font "$FONT" -pointsize 22 -gravity center -annotate +0+1 T)
icon Tavon "${TILE[@]}"
for i in $(seq 0 22); do
    arc=$(awk -v i="$i" 'BEGIN { for (k = 0; k <= 11; ++k) { t = (i * 360 / 23 - 90 + k * 10) * 3.14159265 / 180;
        printf "%.2f,%.2f ", 16 + 12 * cos(t), 16 + 12 * sin(t) } }')
    icon "$(printf 'Loading%02d' "$i")" "${TILE[@]}" -fill none -stroke 'rgb(255,160,0)' -strokewidth 4 \
        -draw "stroke-linecap round stroke-linejoin round polyline $arc"
done
icon Tick -fill none -stroke 'rgb(214,24,24)' -strokewidth 5 -draw 'stroke-linecap round stroke-linejoin round polyline 5,17 12,25 27,7'

# --- The licence text, with the carriage-return line ends the dialog expects and no
# terminating zero.
sed 's/$/\r/' Licence.txt > Licence.bin
