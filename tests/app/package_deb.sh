#!/usr/bin/env bash
# The Debian package: built by cpack from the build tree, unpacked into a
# scratch root, and run from there. The unpacked program must find its
# interface, example specs and window module beside it, not in the source
# tree it was built from.
#
# usage: package_deb.sh BUILD_DIR
set -uo pipefail

build=$1
work=$(mktemp -d /tmp/corvane_package.XXXXXX)
server=
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../checks.sh"

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/corvane_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "no package was made"; cat "$work/cpack.log"; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in ffmpeg libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsqlite3-0 libicu72 libre2-9; do
  check "it depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/corvane usr/lib/corvane/corvane-gtk.so usr/lib/corvane/corvane-https.so usr/share/corvane/ui/index.html \
  usr/share/corvane/ui/bridge.js usr/share/corvane/specs/web-1080p25.json \
  usr/share/applications/corvane.desktop usr/share/icons/hicolor/scalable/apps/corvane.svg; do
  check "it installs /$file" [ -s "$root/$file" ]
done
entry=$(cat "$root/usr/share/applications/corvane.desktop")
check "the menu entry starts corvane" grep -qx 'Exec=corvane' <<<"$entry"
check "...with the installed icon" grep -qx 'Icon=corvane' <<<"$entry"
check "the README of the interface stays out" [ ! -e "$root/usr/share/corvane/ui/README.md" ]

# A spec only the unpacked tree has: listed only if that tree is the one read.
cp "$root/usr/share/corvane/specs/web-1080p25.json" "$root/usr/share/corvane/specs/zz-packaged-only.json"
sed -i 's/"name": *"[^"]*"/"name": "Packaged only"/' "$root/usr/share/corvane/specs/zz-packaged-only.json"

export HOME="$work/home" CORVANE_HISTORY_DB="$work/history.db" CORVANE_SPEC_CACHE="$work/specs_cache.json"
export CORVANE_SPEC_FEED_URL=https://127.0.0.1:9/specs.json CORVANE_UPDATE_FEED_URL=https://127.0.0.1:9/latest.json
mkdir -p "$HOME"

coproc SERVE { exec "$root/usr/bin/corvane" serve 0; }
server=$SERVE_PID
read -r -t 30 line <&"${SERVE[0]}"
port=${line##*:}
check "the unpacked program serves ($line)" [ -n "$port" ]

http_get() {
  exec 5<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$1" "$port" >&5
  cat <&5
  exec 5>&-
}
page=$(http_get / | tr -d '\r')
body=${page#*$'\n\n'}
check "GET / is the installed index.html" [ "$body" = "$(cat "$root/usr/share/corvane/ui/index.html")" ]
specs=$(http_get /api/specs)
check "GET /api/specs lists the installed examples" grep -q '"file": "web-1080p25.json"' <<<"$specs"
check "...from the installed specs directory" grep -q '"name": "Packaged only"' <<<"$specs"
kill -INT "$server"
wait "$server"
check "it stops on an interrupt with 0" [ $? -eq 0 ]
server=

# The window module loads from usr/lib/corvane: with an X display that does
# not answer, the failure is the display's, not the module's.
message=$(DISPLAY=127.0.0.1:59 "$root/usr/bin/corvane" 2>&1)
check "the unpacked program loads its window module ($message)" grep -q "cannot open display '127.0.0.1:59'" <<<"$message"

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
