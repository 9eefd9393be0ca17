#!/usr/bin/env bash
# The demo without a display: a private X server with a window manager, the downloader in
# it, clicks through the home page, Install and Start, and a screenshot of every state.
# Usage: demo-headless.sh DEMO_DIR DOWNLOADER   (the servers of scripts/demo are running)
set -euo pipefail
demo=$1
downloader=$2
shots=$demo/shots
mkdir -p "$shots" "$demo/bin"

# Pages the downloader opens are recorded, not shown: there is no browser here.
cat >"$demo/bin/xdg-open" <<'SH'
#!/bin/sh
echo "$1" >>"${NORVANE_DEMO_OPENED:?}"
SH
chmod +x "$demo/bin/xdg-open"
export PATH=$demo/bin:$PATH
export NORVANE_DEMO_OPENED=$demo/opened-urls.txt
export NORVANE_TEST_INSTALLER_EXE="Brenvik/Brenvik Astrel for Android/AstrelForAndroid.exe"
export NORVANE_TEST_PRODUCT_RECORD=$demo/product-started.txt
export NORVANE_TEST_INSTALLER_STEP_MS=${NORVANE_TEST_INSTALLER_STEP_MS:-1500}

exec 5>"$demo/xvfb.display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp </dev/null >"$demo/xvfb.log" 2>&1 &
echo $! >"$demo/xvfb.pid"
for _ in $(seq 1 100); do [ -s "$demo/xvfb.display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$demo/xvfb.display")
openbox </dev/null >"$demo/openbox.log" 2>&1 &
echo $! >"$demo/openbox.pid"
sleep 1

log="$NORVANE_PROGRAM_FILES/norvane_down/$(basename "$downloader")/Log/norvane_down.log"
"$downloader" </dev/null >"$demo/downloader.out" 2>&1 &
echo $! >"$demo/downloader.pid"

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  return 1
}
in_log() { grep -q "$1" "$log" 2>/dev/null; }
window_id() { xdotool search --onlyvisible --name "Setup" 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_id)" ]; }

wait_for 30 has_window
wid=$(window_id)
shot() { sleep 0.5; import -window root "$shots/$1.png"; echo "screenshot $shots/$1.png"; }
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }

shot 1-home
click 560 331          # "chk_fold": the path panel unfolds
shot 2-path-panel
click 560 331          # and folds again
sleep 0.5
click 325 206          # "btn_install"
wait_for 60 in_log "UpdateWindowSate:kWindow_Downloading"
# On loopback the download takes a moment only; the progress page stays while the
# installer runs, and the carousel's first banner shows within two seconds.
sleep 2.5
shot 3-progress
wait_for 300 in_log "UpdateWindowSate:kWindow_Finish"
shot 4-finish
# The post-installation page opens a second after the finish page.
wait_for 30 test -s "$NORVANE_DEMO_OPENED"
click 325 206          # "btn_start"
wait_for 30 test -s "$NORVANE_TEST_PRODUCT_RECORD"
wait_for 30 sh -c "! kill -0 $(cat "$demo/downloader.pid") 2>/dev/null"

echo
echo "The product was started:"; sed 's/^/  /' "$NORVANE_TEST_PRODUCT_RECORD"
echo "Pages opened:"; sed 's/^/  /' "$NORVANE_DEMO_OPENED" 2>/dev/null || true
echo "Analytics events received:"
python3 -c 'import json,sys; [print("  " + json.loads(json.loads(l)["body"])["events"][0]["name"]) for l in open(sys.argv[1])]' "$demo/events.jsonl" 2>/dev/null || true
echo "Screenshots: $shots"
