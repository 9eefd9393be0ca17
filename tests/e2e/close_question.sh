#!/usr/bin/env bash
# Closing the window during a download asks first. No: the download goes on to the end.
# Yes: the window goes, and the partial download stays for the next run to resume.
source "$(dirname "$0")/lib.sh" "$1" "$2" close_question
# Slow enough that the download is still running when the question comes.
export DEMO_NGINX_EXTRA="limit_rate 6k;"
e2e_begin
size=$(file_size "$E2E_WWW_FILE")

e2e_run first
click_install
wait_for 60 in_log "UpdateWindowSate:kWindow_Downloading" || e2e_fail "no download"
sleep 3
click_close
answer alt+n
running "$E2E_PID" || e2e_fail "the window closed on No"
in_log "UpdateWindowSate:kWindow_Finish" && e2e_fail "finished before the question was answered"
wait_for 300 in_log "UpdateWindowSate:kWindow_Finish" || e2e_fail "the download did not go on"
in_log "HttpDownloadEnd.*Success" || e2e_fail "no successful download in the log"
[ -f "$NORVANE_PROGRAM_FILES/$NORVANE_TEST_INSTALLER_EXE" ] || e2e_fail "product not installed"
# The finish page closes without a question.
click_close
wait_for 30 gone "$E2E_PID" || e2e_fail "the finish page did not close"

rm -rf "$NORVANE_PROGRAM_FILES/Brenvik" "$NORVANE_REGISTRY_DIR"/*
base=$(log_count "UpdateWindowSate:kWindow_Downloading")
e2e_run second
click_install
wait_log_after 60 "$base" "UpdateWindowSate:kWindow_Downloading" || e2e_fail "no second download"
wait_for 60 test -s "$E2E_PARTIAL.tmp" || e2e_fail "no partial download"
sleep 3
click_close
answer Return # Yes, the first button
wait_for 30 gone "$E2E_PID" || e2e_fail "the window stayed on Yes"
[ -f "$E2E_PARTIAL.tmp" ] || e2e_fail "the partial download was removed"
[ -f "$E2E_PARTIAL.cfg" ] || e2e_fail "the download's record was removed"
[ "$(file_size "$E2E_PARTIAL.cfg")" -gt 0 ] || e2e_fail "empty download record"
[ -f "$NORVANE_PROGRAM_FILES/$NORVANE_TEST_INSTALLER_EXE" ] && e2e_fail "installed although closed"
echo "partial download kept: $(file_size "$E2E_PARTIAL.tmp") of $size bytes"
echo PASS
