#!/usr/bin/env bash
# How the README's run command reads its command line (test RunClientArgs): every word is a mode,
# an option of the mode given, or an error, before anything is set up, built or started: a line
# that names the word, and a line that points to --help, the last on the screen (the usage only
# on --help); words for the client go after "--".
#   RunClientArgsCheck.sh <build folder>
# The command is run with TAVON_RUN_CLIENT_PARSE_ONLY, which prints what it understood and ends.
set -euo pipefail
build="$(cd "$1" && pwd)"
script="$(cd "$(dirname "$0")/../.." && pwd)/tools/run-client.sh"
failed=0
fail() {
    echo "RunClientArgs: $*" >&2
    failed=1
}
out="$(mktemp -d "${TMPDIR:-/tmp}/tavon-run-client-args.XXXXXX")"
trap 'rm -rf "$out"' EXIT

# Accepted: the words (@BUILD@ is a build folder that is there), then what the command took them
# for.
accepted=(
    "|mode=plain variant= reset=0 built=no print-targets=0 client=0"
    "--reset|mode=plain variant= reset=1 built=no print-targets=0 client=0"
    "--reset -- /background|mode=plain variant= reset=1 built=no print-targets=0 client=1[/background]"
    "-- --smoke --slow-login|mode=plain variant= reset=0 built=no print-targets=0 client=2[--smoke][--slow-login]"
    "--|mode=plain variant= reset=0 built=no print-targets=0 client=0"
    "/uninstall|mode=uninstall variant= reset=0 built=no print-targets=0 client=0"
    "-- /uninstall|mode=uninstall variant= reset=0 built=no print-targets=0 client=0"
    "--smoke|mode=smoke variant= reset=0 built=no print-targets=0 client=0"
    "--twice|mode=twice variant= reset=0 built=no print-targets=0 client=0"
    "--walk|mode=walk variant= reset=0 built=no print-targets=0 client=0"
    "--cancel-timing|mode=cancel-timing variant= reset=0 built=no print-targets=0 client=0"
    "--cancel-timing --silent-login|mode=cancel-timing variant=silent-login reset=0 built=no print-targets=0 client=0"
    "--slow-login --cancel-timing|mode=cancel-timing variant=slow-login reset=0 built=no print-targets=0 client=0"
    "--cancel-timing --actions|mode=cancel-timing variant=actions reset=0 built=no print-targets=0 client=0"
    "--cancel-timing --exit|mode=cancel-timing variant=exit:10 reset=0 built=no print-targets=0 client=0"
    "--exit 25 --cancel-timing|mode=cancel-timing variant=exit:25 reset=0 built=no print-targets=0 client=0"
    "--cancel-timing --auth-silent|mode=cancel-timing variant=auth-silent:handshake reset=0 built=no print-targets=0 client=0"
    "--cancel-timing --auth-silent handshake|mode=cancel-timing variant=auth-silent:handshake reset=0 built=no print-targets=0 client=0"
    "--cancel-timing --auth-silent 10|mode=cancel-timing variant=auth-silent:10 reset=0 built=no print-targets=0 client=0"
    "--auth-silent 10 --cancel-timing|mode=cancel-timing variant=auth-silent:10 reset=0 built=no print-targets=0 client=0"
    "--print-targets --walk|mode=walk variant= reset=0 built=no print-targets=1 client=0"
    "--smoke --built x86_64 @BUILD@|mode=smoke variant= reset=0 built=x86_64 print-targets=0 client=0"
    "--built i686 @BUILD@ -- /background|mode=plain variant= reset=0 built=i686 print-targets=0 client=1[/background]"
)
# Refused: the words, then what the error line must say.
refused=(
    "--slow-login|--slow-login is an option of --cancel-timing, not of the plain run"
    "--silent-login|--silent-login is an option of --cancel-timing"
    "--actions|--actions is an option of --cancel-timing"
    "--exit 3|--exit is an option of --cancel-timing"
    "--cancel-timing --exit 0|\"0\" is neither a mode nor an option"
    "--cancel-timing --exit --actions|--exit and --actions are two ways of --cancel-timing"
    "--auth-silent|--auth-silent is an option of --cancel-timing"
    "--auth-silent 10|--auth-silent is an option of --cancel-timing"
    "--smoke --slow-login|--slow-login is an option of --cancel-timing, not of --smoke"
    "/uninstall --actions|--actions is an option of --cancel-timing, not of /uninstall"
    "--cancel-timing --slow-login --actions|--slow-login and --actions are two ways of --cancel-timing"
    "--smoke --walk|--smoke and --walk are two modes"
    "--cancel-timing --cancel-timing|--cancel-timing and --cancel-timing are two modes"
    "--reset --smoke|--reset is an option of the plain run, not of --smoke"
    "/uninstall --reset|--reset is an option of the plain run, not of /uninstall"
    "--smoke -- /background|words for the client (after --) go with the plain run, not with --smoke"
    "/uninstall -- /background|words for the client (after --) go with the plain run"
    "--frobnicate|\"--frobnicate\" is neither a mode nor an option"
    "smoke|\"smoke\" is neither a mode nor an option"
    "/background|\"/background\" is neither a mode nor an option"
    "--cancel-timing --auth-silent banana|\"banana\" is neither a mode nor an option"
    "--reset /background|\"/background\" is neither a mode nor an option"
    "--built|--built takes the width (i686 or x86_64) and the build folder"
    "--built i686|--built takes the width"
    "--built arm @BUILD@|--built: the width is i686 or x86_64, not \"arm\""
    "--built i686 @BUILD@/no-such-folder|is not there"
)

run() {   # <words>
    local -a words=()
    [ -z "$1" ] || read -r -a words <<<"${1//@BUILD@/$build}"
    status=0
    TAVON_RUN_CLIENT_PARSE_ONLY=1 timeout 60 bash "$script" "${words[@]}" >"$out/stdout" 2>"$out/stderr" || status=$?
}

for case in "${accepted[@]}"; do
    words="${case%%|*}"
    want="${case#*|}"
    run "$words"
    got="$(cat "$out/stdout")"
    if [ "$status" != 0 ] || [ "$got" != "$want" ]; then
        fail "\"$words\": exit $status, took for \"$got\", not \"$want\"; it said: $(head -c 400 "$out/stderr")"
    fi
done

for case in "${refused[@]}"; do
    words="${case%%|*}"
    want="${case#*|}"
    run "$words"
    if [ "$status" != 2 ]; then
        fail "\"$words\": exit $status, not 2 (refused); it printed: $(head -c 200 "$out/stdout")"
    elif [ -s "$out/stdout" ]; then
        fail "\"$words\": refused, but printed on the output: $(head -c 200 "$out/stdout")"
    elif ! head -n 1 "$out/stderr" | grep -qF -- "$want"; then
        fail "\"$words\": its first line is \"$(head -n 1 "$out/stderr")\", which does not say \"$want\""
    elif [ "$(wc -l <"$out/stderr")" != 2 ] ||
        [ "$(tail -n 1 "$out/stderr")" != "run-client: tools/run-client.sh --help lists the modes and their options" ]; then
        fail "\"$words\": refused with more than its line and the pointer to --help: $(head -c 300 "$out/stderr")"
    fi
done

# --help prints the usage, which names every mode and option the command takes.
run "--help"
if [ "$status" != 0 ]; then
    fail "--help: exit $status"
fi
for word in "run-client.sh [--reset] [-- client arguments...]" "run-client.sh /uninstall" "run-client.sh --smoke" \
    "run-client.sh --twice" "run-client.sh --walk" "run-client.sh --cancel-timing --silent-login" \
    "run-client.sh --cancel-timing --slow-login" "run-client.sh --cancel-timing --auth-silent [handshake|COMMAND]" \
    "run-client.sh --cancel-timing --actions" "run-client.sh --cancel-timing --exit [ROUNDS]" \
    "run-client.sh --print-targets [mode]" "run-client.sh --help" \
    "--built <i686|x86_64> <build folder>"; do
    grep -qF -- "$word" "$out/stdout" || fail "--help does not name \"$word\""
done
if grep -q '^#' "$out/stdout" || grep -q 'set -euo' "$out/stdout"; then
    fail "--help prints the script's code or comment marks: $(grep -m1 -e '^#' -e 'set -euo' "$out/stdout")"
fi

[ "$failed" = 0 ] || exit 1
echo "RunClientArgs: ${#accepted[@]} command lines taken as meant, ${#refused[@]} refused with the reason and a pointer to --help"
