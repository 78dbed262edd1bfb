# Palette and drawing helpers shared by the artwork scripts (sourced, not run). Needs
# ImageMagick 6 and the DejaVu fonts. Every bitmap is written as a plain 24-bit BMP, which
# the resource compiler and LoadImage take as they are.

DARK='rgb(31,63,111)'      # window backgrounds
PANEL='rgb(240,240,240)'   # where pages and text sit
UP='rgb(45,95,154)'        # a button at rest
DOWN='rgb(15,47,95)'       # a button pressed or checked
OVER='rgb(74,132,196)'     # a button under the pointer
EDGE='rgb(11,31,63)'       # outer frame of a button
INNER='rgb(201,214,229)'   # inner frame of a button at rest
GREY='rgb(124,124,124)'    # a disabled button
GREYEDGE='rgb(86,86,86)'
GREYTEXT='rgb(194,194,194)'
FONT=DejaVu-Sans-Bold

bmp() { echo "-type TrueColor BMP3:$1.bmp"; }

# A framed rectangular button: name width height text fill frame inner-frame text-colour
framed_button() {
    convert -size "$2x$3" "xc:$5" -fill none -stroke "$6" -draw "rectangle 0,0 $(($2 - 1)),$(($3 - 1))" \
        -stroke "$7" -draw "rectangle 1,1 $(($2 - 2)),$(($3 - 2))" -stroke none -fill "$8" \
        -font "$FONT" -pointsize 11 -gravity center -annotate +0+0 "$4" $(bmp "$1")
}
# The three looks of a 115 x 27 button, as the error box's buttons have them.
large_up() { framed_button "$1" 115 27 "$2" "$UP" "$EDGE" "$INNER" white; }
large_down() { framed_button "$1" 115 27 "$2" "$DOWN" "$EDGE" "$UP" white; }
large_disabled() { framed_button "$1" 115 27 "$2" "$GREY" "$GREYEDGE" 'rgb(121,121,121)' "$GREYTEXT"; }

# A background: name width height title, dark with the title and the product's name on top.
background() {
    convert -size "$2x$3" "xc:$DARK" -fill white -font "$FONT" -pointsize 20 -annotate +22+46 "$4" \
        -fill "$INNER" -pointsize 13 -annotate +22+70 'T A V O N' "${@:5}" $(bmp "$1")
}

# An icon of the sizes 32 and 16 from one 32 x 32 drawing: name, then drawing arguments.
icon() {
    local name=$1; shift
    convert -size 32x32 xc:none "$@" "$TMPDIR_ART/$name.png"
    convert "$TMPDIR_ART/$name.png" -resize 16x16 "$TMPDIR_ART/$name-16.png"
    convert "$TMPDIR_ART/$name.png" "$TMPDIR_ART/$name-16.png" "$name.ico"
}
TMPDIR_ART=$(mktemp -d)
trap 'rm -rf "$TMPDIR_ART"' EXIT
