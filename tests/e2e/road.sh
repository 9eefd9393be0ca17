#!/usr/bin/env bash
# The whole road: home, the path panel, Install, the download with the carousel, the
# silent installation, the finish page, Start. Screenshots of the four states are kept.
source "$(dirname "$0")/lib.sh" "$1" "$2" road
e2e_begin
e2e_run

shot_showing 20 1-home 235 206 62 120 255
click 560 331 # the path panel unfolds
shot_showing 20 2-path-panel 12 400 245 247 250
click 560 331
sleep 0.5
click_install
wait_for 60 in_log "UpdateWindowSate:kWindow_Downloading" || e2e_fail "no download"
# The first banner shows within two seconds; the installer's steps keep the page up.
sleep 2.5
shot_showing 20 3-progress 30 306 47 108 255
wait_for 300 in_log "UpdateWindowSate:kWindow_Finish" || e2e_fail "never finished"
shot_showing 20 4-finish 235 206 28 179 83
# The post-installation page follows the finish page after a second.
wait_for 30 test -s "$NORVANE_DEMO_OPENED" || e2e_fail "post-installation page not opened"
click_install # btn_start sits where btn_install was
wait_for 30 test -s "$NORVANE_TEST_PRODUCT_RECORD" || e2e_fail "product not started"
wait_for 30 gone "$E2E_PID" || e2e_fail "window stayed"

for s in 1-home 2-path-panel 3-progress 4-finish; do not_blank "$s"; done
# Each shot waited for its mark: Install's blue button, the panel's grey band below the
# home page (in its margin, which the path's text never reaches), the progress bar, Start's
# green button. Besides: no band before the panel unfolds, and the banner.
probe 1-home 12 400 0 0 0
probe 3-progress 325 120 43 88 118

grep -q "exe=$NORVANE_PROGRAM_FILES/Brenvik/Brenvik Astrel for Android/AstrelForAndroid.exe" \
  "$NORVANE_TEST_PRODUCT_RECORD" || e2e_fail "wrong product started: $(cat "$NORVANE_TEST_PRODUCT_RECORD")"
grep -q "^https://127.0.0.1:$E2E_APIPORT/producturl?key=installed" "$NORVANE_DEMO_OPENED" ||
  e2e_fail "unexpected page: $(cat "$NORVANE_DEMO_OPENED")"
events=$(python3 -c 'import json,sys; print(" ".join(json.loads(json.loads(l)["body"])["events"][0]["name"] for l in open(sys.argv[1])))' "$E2E_DIR/events.jsonl")
[ "$events" = "Downloader_Start_Install Downloader_Installed Installed_Succeed" ] ||
  e2e_fail "analytics events: $events"
[ ! -e "$E2E_PARTIAL" ] && [ ! -e "$E2E_PARTIAL.tmp" ] || e2e_fail "download files left behind"
echo "screenshots: $E2E_DIR/shots"
echo PASS
