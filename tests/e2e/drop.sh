#!/usr/bin/env bash
# The download host drops every connection mid-transfer, three times: nginx's workers are
# killed and the master starts new ones. The download carries on over new connections and
# the installer that arrives is whole: it verifies, installs and starts.
source "$(dirname "$0")/lib.sh" "$1" "$2" drop
export DEMO_NGINX_EXTRA="limit_rate 24k;"
e2e_begin
e2e_serve_padded 1600000
size=$(file_size "$E2E_WWW_FILE")

# The bytes the resume record says are in the partial file (the record is written as pieces
# complete), 0 before it exists.
kept() {
  python3 "$(dirname "$0")/record.py" "$E2E_PARTIAL.cfg" "$E2E_PARTIAL.tmp" "$E2E_WWW_FILE" \
    2>/dev/null || echo 0
}
grown_past() { [ "$(kept)" -gt "$1" ]; }
workers() { pgrep -P "$(cat "$E2E_DIR/nginx.pid")" || true; }
has_workers() { [ -n "$(workers)" ]; }

e2e_run
click_install
wait_for 60 in_log "UpdateWindowSate:kWindow_Downloading" || e2e_fail "no download"
for round in 1 2 3; do
  before=$(kept)
  wait_for 120 grown_past "$before" || e2e_fail "round $round: the download made no progress"
  in_log "HttpDownloadEnd" && e2e_fail "round $round: the download ended before the drop"
  [ "$(kept)" -lt "$size" ] || e2e_fail "round $round: nothing left to drop"
  old=$(workers)
  [ -n "$old" ] || e2e_fail "round $round: no nginx workers"
  kill -KILL $old
  wait_for 30 has_workers || e2e_fail "round $round: nginx started no new workers"
done
drops=$(grep -c "exited on signal 9" "$E2E_DIR/nginx/error.log" || true)
[ "$drops" -ge 3 ] || e2e_fail "nginx reports $drops killed workers, not 3"

wait_for 300 in_log "UpdateWindowSate:kWindow_Finish" || e2e_fail "never finished"
in_log "VerifyTrust failed" && e2e_fail "the installer that arrived did not verify"
[ -f "$NORVANE_PROGRAM_FILES/$NORVANE_TEST_INSTALLER_EXE" ] || e2e_fail "product not installed"
if [ -f "$E2E_PARTIAL" ]; then
  cmp -s "$E2E_PARTIAL" "$E2E_WWW_FILE" || e2e_fail "the downloaded installer differs from the served one"
fi
click_install
wait_for 30 test -s "$NORVANE_TEST_PRODUCT_RECORD" || e2e_fail "product not started"
wait_for 30 gone "$E2E_PID" || e2e_fail "window stayed"
echo PASS
