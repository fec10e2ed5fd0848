#!/usr/bin/env bash
# Runs a Windows console program under 64-bit Wine, headless and quiet:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# PREFIX is the Wine prefix to use. It is created on first use (Wine's first
# start in a new prefix takes a while), under a lock, so that parallel test
# runs wait for it instead of racing to create it. Without PROGRAM the script
# only makes sure the prefix exists.
set -euo pipefail
# Wine wants an absolute path.
prefix=$(realpath -m "$1")
shift

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEARCH=win64
# No display: console programs need none, and no window may open on CI.
unset DISPLAY WAYLAND_DISPLAY
# Don't offer to install Mono or Gecko into a new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Debian keeps the 64-bit loader outside PATH.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
if [ ! -x "$wine" ]; then
    wine=$(command -v wine64 || command -v wine) || {
        echo "wine-run.sh: Wine is not installed (Debian: apt-get install wine64)" >&2
        exit 1
    }
    wineserver=$(command -v wineserver)
fi

if [ ! -e "$prefix/.tavrel-ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -e "$prefix/.tavrel-ready" ]; then
        "$wine" wineboot --init >/dev/null 2>&1
        "$wineserver" -w
        touch "$prefix/.tavrel-ready"
    fi
    exec 9>&-
fi

[ $# -eq 0 ] && exit 0
exec "$wine" "$@"
