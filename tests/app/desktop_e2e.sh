#!/usr/bin/env bash
# The desktop application end to end under Xvfb, as a user meets it: the
# window opens on its own server, the page's scripts call the bridge and the
# test answers the real GTK dialogs with xdotool; closing the window ends the
# process with status 0 within 2 s and frees the port, also while a
# validation is decoding (once the user has confirmed it), and leaves no tool
# or web-view process behind. Files dropped from another X client reach the
# page, which stays where it is; a certificate is saved as a PDF that poppler
# renders; the window's place and the page's choices survive a restart; a
# desktop notification goes out through a real session bus and notification
# daemon only while the window is not focused.
#
# The page's side runs through the shell's test hook
# (CORVANE_DESKTOP_TEST_SCRIPT). State, feeds and settings are temporary.
#
# usage: desktop_e2e.sh CORVANE SEND_WM_DELETE SCREENSHOT_DIR DRAG_SOURCE
set -uo pipefail

corvane=$1
send_wm_delete=$2
shots=$3
drag_source=$4
for tool in Xvfb xdotool import pdftoppm dbus-daemon dbus-monitor dunst ffmpeg; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup installs it"; exit 1; }
done

work=$(mktemp -d /tmp/corvane_desktop_e2e.XXXXXX)
xvfb=
app=
helpers_started=()  # drag sources, the bus, its monitor and the notification daemon
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
  local pid
  for pid in "${helpers_started[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/../checks.sh"

# A process that is gone or a zombie waiting for its reaper.
gone() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -z "$state" ] || [ "$state" = Z ]
}
all_gone() {
  local pid
  for pid in "$@"; do gone "$pid" || return 1; done
}
# all_gone within 10 s: processes end in their own time on a loaded machine.
# Each one's pidfd becomes readable when it ends, zombie or reaped, so this
# waits for the ends themselves.
soon_gone() {
  python3 - "$@" <<'PY' || return 1
import os, select, sys, time
deadline = time.monotonic() + 10
for pid in map(int, sys.argv[1:]):
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        continue
    ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
    os.close(fd)
    if not ready:
        sys.exit(1)
PY
  all_gone "$@"
}
port_free() { ! (exec 5<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The first visible window titled exactly $1.
wait_window() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
# Whether window $1 has gone within $2 tenths of a second (the next dialog
# may carry the same title).
wait_closed() {
  for _ in $(seq "${2:-100}"); do
    xdotool search --onlyvisible --name . 2>/dev/null | grep -qx "$1" || return 0
    sleep 0.1
  done
  return 1
}

# answer_dialog TITLE [PATH]: cancels the dialog with Escape, or types PATH
# (into the open dialog's location bar, or over the save dialog's name) and
# accepts it; an empty PATH accepts the dialog as it stands. On a loaded
# machine a dialog can take its first keys before it is ready for them, so
# the answer is given again while the dialog stays open.
answer_dialog() {
  local id wait
  id=$(wait_window "$1") || { not_ok "the dialog '$1' opens"; return 1; }
  for wait in 30 100 200; do
    xdotool windowfocus --sync "$id" 2>/dev/null || return 0
    sleep 0.3
    if [ $# -eq 1 ]; then
      xdotool key Escape
    else
      [ "$1" != "Choose a media file" ] || xdotool key ctrl+l
      [ -z "$2" ] || { xdotool key ctrl+a && xdotool type --delay 10 "$2"; }
      sleep 0.3
      xdotool key Return
    fi
    wait_closed "$id" "$wait" && return 0
  done
  not_ok "the dialog '$1' closes"
}

# The line the test hook prints once the page's script has finished.
wait_result() {
  for _ in $(seq 600); do
    if grep -q '^test-script' "$work/out.txt" 2>/dev/null; then
      grep '^test-script' "$work/out.txt"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

start_app() {
  local script=$1
  shift
  (cd "$work/cwd" && exec env CORVANE_DESKTOP_TEST_SCRIPT="$script" "$@" "$corvane") >"$work/out.txt" 2>"$work/err.txt" &
  app=$!
}

# Waits for the application to end; sets `status` and `elapsed` (ms since
# `closed_at`).
wait_exit() {
  wait "$app"
  status=$?
  elapsed=$(($(now_ms) - closed_at))
  app=
}

# ---------------------------------------------------------------------------
# -noreset: an X server resets when its last client leaves, and refuses
# connections while it does; the next start of the program must not meet that.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start: $(cat "$work/xvfb.log")"; exit 1; }
export DISPLAY=":$(head -1 "$work/display")"
unset WAYLAND_DISPLAY XDG_DATA_HOME

mkdir -p "$work/home" "$work/run" "$work/media" "$work/out" "$work/cwd" "$shots"
chmod 700 "$work/run"
# A documents folder, as desktop sessions configure it: the first save starts there.
mkdir -p "$work/home/Documents" "$work/home/.config"
echo 'XDG_DOCUMENTS_DIR="$HOME/Documents"' >"$work/home/.config/user-dirs.dirs"
settings="$work/home/.local/share/Corvane/settings.json"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export CORVANE_HISTORY_DB="$work/history.db" CORVANE_SPEC_CACHE="$work/specs_cache.json"
export CORVANE_SPEC_FEED_URL=https://127.0.0.1:9/specs.json CORVANE_UPDATE_FEED_URL=https://127.0.0.1:9/latest.json
media="$work/media/Take 1.MOV"
: >"$media"

# --- The window, the page and the bridge; closed from another client --------
read -r -d '' page_script <<'JS'
const until = async (test) => {
  for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 50));
  return Boolean(test());
};
const call = (op, args) => window.webkit.messageHandlers.corvane.postMessage({ op, args }).then(
  (value) => ({ value }),
  (error) => ({ error: String(error && error.message !== undefined ? error.message : error) }));
const out = { title: document.title, port: location.port };
out.rendered = await until(() => [...document.querySelectorAll('button')].some((b) => b.textContent.startsWith('Browse')));
out.refused = await call('open_external', { url: 'http://corvane.app/' });
out.unknown = await call('format_disk', {});
out.cancelled = await call('pick_file', {});
out.picked = await call('pick_file', {});
out.suggested = await call('save_text', { content: '<p>A\r\nB \u00e9 \u2713</p>\n', suggested_name: 'certificate.html' });
out.image = await call('save_file', { data_url: 'data:image/png;base64,AAH/\ngHw=', suggested_name: 'frame.png' });
out.bad_padding = await call('save_file', { data_url: 'data:image/png;base64,QUJ', suggested_name: 'bad.png' });
out.unwritable = await call('save_text', { content: 'x', suggested_name: 'x.txt' });
return out;
JS

start_app "$page_script"
window=$(wait_window Corvane) || { not_ok "a window titled Corvane opens"; cat "$work/err.txt"; exit 1; }
ok "a window titled Corvane opens"
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
check "the window is 1000x800 (got $geometry)" [ "$geometry" = 1000x800 ]
hints=$(xprop -id "$window" WM_NORMAL_HINTS 2>/dev/null)
check "its minimum size is 760 by 600" grep -q "minimum size: 760 by 600" <<<"$hints"

answer_dialog "Choose a media file"
answer_dialog "Choose a media file" "$media"
id=$(wait_window Save) && import -window root "$shots/desktop-save-dialog.png"
answer_dialog Save ""
answer_dialog Save "$work/out/frame.png"
answer_dialog Save "$work/out/bad.png"
answer_dialog Save "/proc/corvane-e2e.txt"

result=$(wait_result) || { not_ok "the page's script finishes"; cat "$work/err.txt"; exit 1; }
echo "$result"
has() { grep -qF -- "$1" <<<"$result"; }
check "the page loaded with its title" has '"title":"Corvane"'
check "the interface found the bridge (Browse is offered)" has '"rendered":true'
check "open_external refuses http" has '"refused":{"value":false}'
check "an unknown operation rejects the call" has "\"unknown\":{\"error\":\"unknown bridge operation 'format_disk'\"}"
check "pick_file answers null when cancelled" has '"cancelled":{"value":null}'
check "pick_file answers the chosen path" has "\"picked\":{\"value\":\"$media\"}"
saved=$(sed -n 's/.*"suggested":{"value":"\([^"]*\)"}.*/\1/p' <<<"$result")
check "save_text saves under the suggested name ($saved)" [ "$(basename "$saved")" = certificate.html ]
check "the first save dialog starts in the documents folder" [ "$(dirname "$saved")" = "$HOME/Documents" ]
check "save_text writes the text's exact bytes" cmp -s <(printf '<p>A\r\nB \xc3\xa9 \xe2\x9c\x93</p>\n') "$saved"
check "save_file answers the chosen path" has "\"image\":{\"value\":\"$work/out/frame.png\"}"
check "save_file writes the decoded bytes" cmp -s <(printf '\x00\x01\xff\x80\x7c') "$work/out/frame.png"
check "a Base64 payload with wrong padding rejects the call" has '"bad_padding":{"error":"Incorrect padding"}'
check "and leaves no file" [ ! -e "$work/out/bad.png" ]
check "a failed write rejects the call" has "\"unwritable\":{\"error\":\"cannot write '/proc/corvane-e2e.txt': "

port=$(sed -n 's/.*"port":"\([0-9]*\)".*/\1/p' <<<"$result")
import -window "$window" "$shots/desktop-window.png"
helpers=$(pgrep -P "$app" | tr '\n' ' ')
check "the web view runs in helper processes ($helpers)" [ -n "$helpers" ]
closed_at=$(now_ms)
xdotool windowclose "$window"
wait_exit
check "closing the window from another client ends the program with 0 (got $status)" [ "$status" -eq 0 ]
check "within 2 s (${elapsed} ms)" [ "$elapsed" -lt 2000 ]
check "the port $port is free" port_free "$port"
# shellcheck disable=SC2086
check "no web-view process is left" soon_gone $helpers

# --- A termination signal closes the window the same way -------------------
rm -f "$work/out.txt"
start_app 'return location.port'
if ! { wait_window Corvane >/dev/null && result=$(wait_result); }; then
  echo "--- stderr of the run that was to get SIGTERM"
  cat "$work/err.txt"
fi
port=$(sed -n 's/^test-script: "\([0-9]*\)"$/\1/p' <<<"${result:-}")
closed_at=$(now_ms)
kill -TERM "$app"
wait_exit
check "SIGTERM ends the program with 0 (got $status)" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || { echo "--- its standard error"; cat "$work/err.txt"; }
check "within 2 s (${elapsed} ms)" [ "$elapsed" -lt 2000 ]
check "the port ${port:-?} is free" port_free "${port:-0}"

# --- Closed as a window manager closes it, while a validation decodes -------
mkdir -p "$work/tools"
for tool in ffprobe ffmpeg; do
  printf '#!/bin/sh\necho $$ >>"%s/%s.pids"\nexec sleep 300\n' "$work" "$tool" >"$work/tools/$tool"
  chmod +x "$work/tools/$tool"
done
read -r -d '' validate_script <<JS
fetch('/api/validate', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ path: '$media', library: ['website-h264-2026'], qc: true }) });
return location.port;
JS
rm -f "$work/out.txt"
start_app "$validate_script" PATH="$work/tools:/usr/bin:/bin" CORVANE_TOOL_DIRS=
window=$(wait_window Corvane) || { not_ok "the window opens again"; cat "$work/err.txt"; exit 1; }
result=$(wait_result)
port2=$(sed -n 's/^test-script: "\([0-9]*\)"$/\1/p' <<<"$result")
check "a new start serves again (port $port2)" [ -n "$port2" ]
for _ in $(seq 100); do [ -s "$work/ffmpeg.pids" ] && break; sleep 0.1; done
sleep 0.5  # the concurrent analyses start together
tools=$(cat "$work"/*.pids 2>/dev/null | tr '\n' ' ')
check "the validation's tools are running ($tools)" [ -s "$work/ffmpeg.pids" ]
helpers=$(pgrep -P "$app" | grep -vxF -f <(tr ' ' '\n' <<<"$tools" | grep .) | tr '\n' ' ')
# Closing asks first, naming the run; Cancel keeps the window and the run.
"$send_wm_delete" "$window"
question=$(wait_window "Close Corvane\\?")
check "closing during a run asks first" [ -n "$question" ]
check "the question names the run" grep -qF "close-question: The validation of “Take 1.MOV” is still running." "$work/out.txt"
import -window root "$shots/desktop-close-question.png"
xdotool windowfocus --sync "$question"
xdotool key Escape
wait_closed "$question"
sleep 0.5
check "Cancel keeps the window open" kill -0 "$app"
# shellcheck disable=SC2086
check "and the validation running" bash -c 'for p in "$@"; do [ -e /proc/$p ] || exit 1; done' _ $tools
# Ctrl+Q asks the same; Stop and Close ends it all.
xdotool windowfocus --sync "$window"
xdotool key ctrl+q
question=$(wait_window "Close Corvane\\?")
check "Ctrl+Q during a run asks too" [ -n "$question" ]
xdotool windowfocus --sync "$question"
closed_at=$(now_ms)
xdotool key alt+s
wait_exit
check "closing mid-validation ends the program with 0 (got $status)" [ "$status" -eq 0 ]
check "within 2 s (${elapsed} ms)" [ "$elapsed" -lt 2000 ]
check "the port $port2 is free" port_free "${port2:-0}"
# shellcheck disable=SC2086
check "no FFmpeg tool is left running" all_gone $tools
# shellcheck disable=SC2086
check "no web-view process is left" soon_gone $helpers

# --- Files dropped from another client reach the page; the page stays -------
mkdir -p "$work/media/batch"
: >"$work/media/batch/a.mov"
read -r -d '' drop_script <<'JS'
const home = location.href;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Nothing takes the page elsewhere: a link to another site, a file address,
// a new window.
const link = document.createElement('a');
link.href = 'https://example.invalid/elsewhere';
document.body.append(link);
link.click();
window.open('https://example.invalid/popup');
try { location.assign('file:///etc/hostname'); } catch (e) { /* refused outright is fine too */ }
await sleep(500);
const drop = await new Promise((resolve) => {
  window.addEventListener('corvane:drop', (event) => resolve(event.detail), { once: true });
  setTimeout(() => resolve(null), 60000);
});
await sleep(1000);
// The page's own routes (after '#') are the app moving between its views:
// a file and a folder together go to the Batch view.
const page = (href) => href.split('#')[0];
return { drop, stayed: page(location.href) === page(home), app: Boolean(document.querySelector('.nav')), view: location.hash };
JS
rm -f "$work/out.txt"
start_app "$drop_script"
window=$(wait_window Corvane) || { not_ok "the window opens for the drop"; cat "$work/err.txt"; exit 1; }
uri_of() { printf 'file://%s' "$1" | sed 's/ /%20/g'; }
"$drag_source" "$(uri_of "$media")" "$(uri_of "$work/media/batch")/" >"$work/drag.txt" 2>&1 &
drag_pid=$!
helpers_started+=("$drag_pid")
source_window=$(wait_window "drag source") || not_ok "the drag source opens"
xdotool windowmove --sync "$source_window" 1140 100
sleep 0.5
# Press on the source and move until it says the drag began, move over the
# page until the page takes the drop, let go. Each step waits for the
# drag source's own word (at most a few seconds), not for a guessed time.
# said N TEXT SECONDS: the drag source has printed TEXT N times.
said() {
  timeout "$3" grep -m "$1" -qF "$2" <(tail --pid="$drag_pid" -n +1 -f "$work/drag.txt")
}
drag_once() {
  local n=$1 point
  xdotool mousemove --sync 1190 150 mousedown 1
  for point in "1185 155" "1180 160" "1170 165" "1100 200"; do
    # shellcheck disable=SC2086
    xdotool mousemove --sync $point
    said "$n" "drag began" 1 && break
  done
  for point in "900 300" "600 400" "500 400" "505 405"; do
    # shellcheck disable=SC2086
    xdotool mousemove --sync $point
  done
  said "$n" "drop accepted" 5 || true
  xdotool mouseup 1
}
# A loaded machine may miss a gesture's start: the page waits for a drop,
# so the gesture is made again until the drag source says it ended and
# the page has its answer.
for attempt in 1 2 3; do
  drag_once "$attempt"
  said "$attempt" "drag ended" 10 && break
done
result=$(wait_result) || { not_ok "the drop script finishes"; cat "$work/err.txt"; }
echo "$result"
check "the dropped file and folder reach the page as corvane:drop" \
  grep -qF "\"drop\":{\"paths\":[\"$media\",\"$work/media/batch/\"]}" <<<"$result"
check "the page never navigated away (links, file addresses, drops)" grep -qF '"stayed":true' <<<"$result"
check "and still shows the interface" grep -qF '"app":true' <<<"$result"
check "a file and a folder together open the Batch view" grep -qF '"view":"#/batch"' <<<"$result"
xdotool windowclose "$window"
wait_exit

# --- A certificate saved as PDF; the next save starts in the same folder ----
clip="$work/media/clip.mp4"
ffmpeg -v error -f lavfi -i testsrc2=s=160x90:r=25:d=1 -pix_fmt yuv420p -c:v libx264 "$clip"
mkdir -p "$work/out/pdf"
read -r -d '' pdf_script <<JS
const until = async (test, tries = 400) => {
  for (let i = 0; i < tries && !test(); i++) await new Promise((r) => setTimeout(r, 50));
  return Boolean(test());
};
const call = (op, args) => window.webkit.messageHandlers.corvane.postMessage({ op, args }).then(
  (value) => ({ value }), (error) => ({ error: String(error.message) }));
const answer = await fetch('/api/validate', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ path: '$clip', library: ['website-h264-2026'], loudness: false }) });
const run = await answer.json();
location.hash = '#/certificate/' + run.run_id;
const button = () => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Save as PDF…');
await until(() => button());
const print = [...document.querySelectorAll('button')].some((b) => b.textContent === 'Print…');
button().click();
const status = () => document.querySelector('.view-cert [role=status]')?.textContent || '';
await until(() => /^(Saved to|Could not)/.test(status()), 1200);
const again = await call('save_text', { content: 'x', suggested_name: 'again.txt' });
return { run: run.run_id, print, status: status(), again };
JS
rm -f "$work/out.txt"
start_app "$pdf_script"
window=$(wait_window Corvane) || { not_ok "the window opens for the PDF"; cat "$work/err.txt"; exit 1; }
answer_dialog Save "$work/out/pdf/certificate.pdf"
answer_dialog Save ""
result=$(wait_result) || { not_ok "the PDF script finishes"; cat "$work/err.txt"; }
echo "$result"
check "Save as PDF answers the path" grep -qF "\"status\":\"Saved to $work/out/pdf/certificate.pdf\"" <<<"$result"
check "the window offers Save as PDF instead of Print" grep -qF '"print":false' <<<"$result"
check "the next save dialog starts in the folder used last" grep -qF "\"again\":{\"value\":\"$work/out/pdf/again.txt\"}" <<<"$result"
pdftoppm -f 1 -l 1 -r 40 -png "$work/out/pdf/certificate.pdf" "$work/out/pdf/page" 2>"$work/pdftoppm.txt"
page=$(ls "$work"/out/pdf/page*.png 2>/dev/null | head -1)
check "pdftoppm renders its first page ($(cat "$work/pdftoppm.txt"))" [ -s "$page" ]
[ -s "$page" ] && cp "$page" "$shots/desktop-certificate-pdf.png"
ink=$(convert "$page" -colorspace gray -format '%[fx:mean]' info: 2>/dev/null)
check "and the page is not blank (mean $ink)" awk -v m="${ink:-1}" 'BEGIN { exit !(m < 0.995) }'
xdotool windowclose "$window"
wait_exit

# --- A restart keeps the window's place and the page's choices --------------
read -r -d '' choose_script <<'JS'
// As the user would: type the path, switch QC on, tick a library target.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 400 && !document.querySelector('#panel-library .lib-row input'); i++) await sleep(50);
const field = document.getElementById('media-path');
field.value = '/media/Take 7.mov';
field.dispatchEvent(new Event('input', { bubbles: true }));
document.getElementById('opt-qc').click();
const row = [...document.querySelectorAll('#panel-library .lib-row')].find((r) => r.textContent.includes('website-h264-2026'));
row.querySelector('input').click();
for (let i = 0; i < 100; i++) {
  const kept = await (await fetch('/api/prefs')).json();
  if (kept.path === '/media/Take 7.mov' && kept.qc && (kept.library || []).length) return location.port;
  await sleep(100);
}
return 'not kept';
JS
rm -f "$work/out.txt"
start_app "$choose_script"
window=$(wait_window Corvane) || { not_ok "the window opens to choose"; cat "$work/err.txt"; exit 1; }
result=$(wait_result)
first_port=$(sed -n 's/^test-script: "\([0-9]*\)"$/\1/p' <<<"$result")
check "the choices are kept on the server ($result)" [ -n "$first_port" ]
xdotool windowsize --sync "$window" 1100 850
xdotool windowmove --sync "$window" 40 30
sleep 0.5
xdotool windowfocus --sync "$window"
xdotool key ctrl+q
closed_at=$(now_ms)
wait_exit
check "Ctrl+Q closes the window with 0 (got $status)" [ "$status" -eq 0 ]
check "the settings keep the place ($(tr -d ' \n' <"$settings" 2>/dev/null))" \
  grep -qF '"window":{"x":40,"y":30,"width":1100,"height":850,"maximized":false}' <(tr -d ' \n' <"$settings")

read -r -d '' restored_script <<'JS'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 400 && !document.querySelector('#panel-library .lib-row input'); i++) await sleep(50);
const row = [...document.querySelectorAll('#panel-library .lib-row')].find((r) => r.textContent.includes('website-h264-2026'));
return { port: location.port, field: document.getElementById('media-path')?.value,
  qc: document.getElementById('opt-qc')?.checked, ticked: row?.querySelector('input').checked };
JS
rm -f "$work/out.txt"
start_app "$restored_script"
window=$(wait_window Corvane) || { not_ok "the window opens again"; cat "$work/err.txt"; exit 1; }
result=$(wait_result)
echo "$result"
geometry=$(xdotool getwindowgeometry "$window")
check "the window opens at its last place ($(tr '\n' ' ' <<<"$geometry"))" grep -q "Position: 40,30" <<<"$geometry"
check "and size" grep -q "Geometry: 1100x850" <<<"$geometry"
check "on a new port" bash -c '! grep -qF "\"port\":\"$1\"" <<<"$2"' _ "$first_port" "$result"
check "the path field shows the chosen path" grep -qF '"field":"/media/Take 7.mov"' <<<"$result"
check "the QC switch is back on" grep -qF '"qc":true' <<<"$result"
check "and the chosen target ticked" grep -qF '"ticked":true' <<<"$result"
xdotool windowfocus --sync "$window"
xdotool key ctrl+w
closed_at=$(now_ms)
wait_exit
check "Ctrl+W closes the window with 0 (got $status)" [ "$status" -eq 0 ]

# --- A notification only while the window is not focused --------------------
dbus-daemon --session --nofork --nopidfile --print-address=5 5>"$work/bus.txt" 2>"$work/bus.err" &
helpers_started+=($!)
for _ in $(seq 100); do [ -s "$work/bus.txt" ] && break; sleep 0.1; done
bus=$(head -1 "$work/bus.txt")
DBUS_SESSION_BUS_ADDRESS=$bus dbus-monitor --session "interface='org.freedesktop.Notifications',member='Notify'" \
  >"$work/monitor.txt" 2>&1 &
helpers_started+=($!)
DBUS_SESSION_BUS_ADDRESS=$bus dunst >"$work/dunst.txt" 2>&1 &
helpers_started+=($!)
"$drag_source" "file:///" >/dev/null 2>&1 &
helpers_started+=($!)
other=$(wait_window "drag source")
xdotool windowmove --sync "$other" 1140 100
read -r -d '' notify_script <<'JS'
const until = async (test) => {
  for (let i = 0; i < 400 && !test(); i++) await new Promise((r) => setTimeout(r, 50));
};
const call = (op, args) => window.webkit.messageHandlers.corvane.postMessage({ op, args });
await until(() => document.getElementById('media-path'));  // the page has read its choices
await until(() => document.hasFocus());
const focused = await call('notify', { title: 'Validation finished: PASS', body: 'focused.mov' });
await fetch('/api/prefs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"asked": 1}' });
await until(() => !document.hasFocus());
const away = await call('notify', { title: 'Validation finished: FAIL', body: 'Take 1.MOV' });
return { focused, away };
JS
rm -f "$work/out.txt"
start_app "$notify_script" DBUS_SESSION_BUS_ADDRESS="$bus"
window=$(wait_window Corvane) || { not_ok "the window opens to notify"; cat "$work/err.txt"; exit 1; }
xdotool windowfocus --sync "$window"
prefs="$work/home/.local/share/Corvane/prefs.json"
for _ in $(seq 300); do grep -q asked "$prefs" 2>/dev/null && break; sleep 0.1; done
xdotool windowfocus --sync "$other"
result=$(wait_result)
echo "$result"
check "no notification while the window is focused" grep -qF '"focused":false' <<<"$result"
check "one when it is not" grep -qF '"away":true' <<<"$result"
for _ in $(seq 50); do grep -q "Take 1.MOV" "$work/monitor.txt" && break; sleep 0.1; done
check "the notification went over the session bus" grep -qF 'string "Validation finished: FAIL"' "$work/monitor.txt"
check "only that one" bash -c '! grep -q focused.mov "$1"' _ "$work/monitor.txt"
sleep 0.5
import -window root "$shots/desktop-notification.png"
xdotool windowclose "$window"
wait_exit

if [ "$failed" -gt 0 ]; then
  echo "--- stderr of the last run"
  cat "$work/err.txt"
fi
echo "desktop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
