#!/usr/bin/env bash
# The README's run command in its /uninstall mode (test RunClientUninstall): it says what the
# client's uninstall mode removed and where its report is, and nothing meant for a person who
# logs on (the log-on line, how to watch the display). First, beside a run that holds the demo,
# it waits for it, bounded, and then refuses.
#   RunClientUninstallCheck.sh <i686|x86_64> <build folder>
# The demo is a folder of the test's own (TAVON_DEMO_DIR) whose Wine prefix is kept from one run
# to the next; a demo that never subscribed has no cache folder to remove, which it must say.
set -euo pipefail
arch="$1"
build="$(cd "$2" && pwd)"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
demo="$build/run-client-uninstall"
rm -rf "$demo/client" "$demo/service-state"
mkdir -p "$demo"
trap 'rm -rf "$demo/client" "$demo/service-state" "$demo/run-client.lock" "$demo/said"' EXIT
failed=0
fail() {
    echo "RunClientUninstall: $*" >&2
    failed=1
}
# While another run holds the demo, a run waits for it, bounded, says so, and then ends with the
# reason, having started nothing.
status=0
flock "$demo/run-client.lock" env -u DISPLAY TAVON_DEMO_DIR="$demo" TAVON_RUN_CLIENT_WAIT=1 timeout 300 \
    bash "$repo/tools/run-client.sh" /uninstall --built "$arch" "$build" </dev/null >"$demo/said" 2>&1 || status=$?
if [ "$status" != 1 ] ||
    ! grep -qF "run-client: another run of this command uses the demo's folders in $demo" "$demo/said" ||
    ! grep -qF "waiting for it to end, at most 1 s" "$demo/said" ||
    ! grep -qF "still uses the demo's folders in $demo after 1 s: this run does not start" "$demo/said" ||
    grep -qF "uninstall mode" "$demo/said" || [ -e "$demo/client" ]; then
    fail "a run beside another on the demo (exit $status) did not wait, refuse and start nothing; it said:"
    sed 's/^/  /' "$demo/said" >&2
fi
status=0
env -u DISPLAY TAVON_DEMO_DIR="$demo" timeout 600 bash "$repo/tools/run-client.sh" /uninstall --built "$arch" "$build" \
    </dev/null >"$demo/said" 2>&1 || status=$?
[ "$status" = 0 ] || fail "the run ended with code $status"
report="$demo/client/TavonUninstall.lst"
[ -f "$report" ] || fail "the client wrote no report"
# What must be said, and what must not.
for line in "run-client: no cache folder was removed" "run-client: the client's report is $report"; do
    grep -qxF -- "$line" "$demo/said" || fail "it did not say \"$line\""
done
for text in "log on" "to watch it" "x11vnc" "shows on display"; do
    ! grep -qiF -- "$text" "$demo/said" || fail "it said \"$(grep -iF -m 1 -- "$text" "$demo/said")\", which is not for an uninstall"
done
if [ "$failed" != 0 ]; then
    echo "RunClientUninstall: the run said:" >&2
    sed 's/^/  /' "$demo/said" >&2
    exit 1
fi
echo "RunClientUninstall: the uninstall said what it removed and where its report is, and nothing of a logon"
