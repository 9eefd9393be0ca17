#!/usr/bin/env bash
# A download that fails asks Abort, Retry or Ignore; Retry, once the host is right again,
# downloads and installs. Once with the file missing (404), once with the host down.
source "$(dirname "$0")/lib.sh" "$1" "$2" retry
e2e_begin
export E2E_DIALOG_WAIT=180
mv "$E2E_WWW_FILE" "$E2E_DIR/installer.exe"

round() { # round NAME BREAK MEND
  local base_fail base_finish
  base_fail=$(log_count "HttpDownloadEnd")
  base_finish=$(log_count "UpdateWindowSate:kWindow_Finish")
  rm -rf "$NORVANE_PROGRAM_FILES/Brenvik" "$NORVANE_REGISTRY_DIR"/*
  "$2"
  e2e_run "$1"
  click_install
  wait_for 180 has_dialog || e2e_fail "$1: the failure was not reported"
  [ "$(log_count "UpdateWindowSate:kWindow_Finish")" -gt "$base_finish" ] &&
    e2e_fail "$1: finished although the download failed"
  [ -f "$NORVANE_PROGRAM_FILES/$NORVANE_TEST_INSTALLER_EXE" ] && e2e_fail "$1: installed without a download"
  "$3"
  answer alt+r
  wait_log_after 300 "$base_finish" "UpdateWindowSate:kWindow_Finish" || e2e_fail "$1: Retry did not get to the end"
  [ -f "$NORVANE_PROGRAM_FILES/$NORVANE_TEST_INSTALLER_EXE" ] || e2e_fail "$1: product not installed"
  [ "$(log_count "HttpDownloadEnd")" -gt "$base_fail" ] || e2e_fail "$1: no download ended"
  click_close
  wait_for 30 gone "$E2E_PID" || e2e_fail "$1: the finish page did not close"
}

file_gone() { :; }
file_back() { cp "$E2E_DIR/installer.exe" "$E2E_WWW_FILE"; }
round not_found file_gone file_back
grep -q '"GET /astrelforandroid/brenvik-astrel-android.exe[^"]*" 404' "$E2E_DIR/nginx/access.log" ||
  e2e_fail "the host never answered 404"

host_down() { e2e_stop_nginx; }
host_up() { e2e_start_nginx; }
round host_down host_down host_up
echo PASS
