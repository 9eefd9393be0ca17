#!/usr/bin/env bash
# A download cut short by killing the downloader is resumed by the next run, which fetches
# little more than what the first run had not got.
source "$(dirname "$0")/lib.sh" "$1" "$2" resume
export DEMO_NGINX_EXTRA="limit_rate 24k;"
e2e_begin
# A larger installer, so that the pieces the connections hold when cut are a small part.
e2e_serve_padded 1600000
size=$(file_size "$E2E_WWW_FILE")

e2e_run first
click_install
wait_for 60 in_log "UpdateWindowSate:kWindow_Downloading" || e2e_fail "no download"
# Cut once the record holds a good part of the file, well before the end.
kept_enough() {
  local k
  k=$(python3 "$(dirname "$0")/record.py" "$E2E_PARTIAL.cfg" "$E2E_PARTIAL.tmp" "$E2E_WWW_FILE" 2>/dev/null) &&
    [ "$k" -ge $((size * 3 / 10)) ]
}
wait_for 120 kept_enough || e2e_fail "the record never held a third of the file"
in_log "HttpDownloadEnd" && e2e_fail "the download ended before it was cut"
kill -KILL "$E2E_PID"
wait_for 30 gone "$E2E_PID" || e2e_fail "the downloader outlived SIGKILL"
# nginx logs a request once its connection is gone.
sleep 2
lines=$(access_lines)
[ -f "$E2E_PARTIAL.tmp" ] && [ -f "$E2E_PARTIAL.cfg" ] || e2e_fail "no partial download left"
# What the record says is done must be in the partial file; the rest is what is missing.
kept=$(python3 "$(dirname "$0")/record.py" "$E2E_PARTIAL.cfg" "$E2E_PARTIAL.tmp" "$E2E_WWW_FILE") ||
  e2e_fail "bad resume record"
[ "$kept" -ge $((size * 3 / 10)) ] || e2e_fail "the first run kept too little to tell ($kept of $size)"
missing=$((size - kept))

base=$(log_count "UpdateWindowSate:kWindow_Finish")
e2e_run second
click_install
wait_log_after 300 "$base" "UpdateWindowSate:kWindow_Finish" || e2e_fail "the second run did not finish"
second=$(bytes_sent_since "$lines")
echo "size $size, kept by the first run $kept, fetched by the second run $second"
[ "$second" -gt 0 ] || e2e_fail "the second run fetched nothing"
# A piece's worth over, for the last piece rounding.
[ "$second" -le $((missing + 16384)) ] ||
  e2e_fail "the second run fetched $second bytes; $missing were missing"
[ -f "$NORVANE_PROGRAM_FILES/$NORVANE_TEST_INSTALLER_EXE" ] || e2e_fail "product not installed"
click_install
wait_for 30 test -s "$NORVANE_TEST_PRODUCT_RECORD" || e2e_fail "product not started"
wait_for 30 gone "$E2E_PID" || e2e_fail "window stayed"
echo PASS
