#!/usr/bin/env bash
# A second start while the window is open brings that window to the front and ends with -1.
source "$(dirname "$0")/lib.sh" "$1" "$2" second_instance
e2e_begin
e2e_run first
xdotool windowminimize --sync "$E2E_WID"
wait_for 30 sh -c '[ -z "$(xdotool search --onlyvisible --name Setup 2>/dev/null)" ]' ||
  e2e_fail "the window did not go down"

rc=0
timeout 120 "$E2E_SETUP" </dev/null >"$E2E_DIR/second.out" 2>&1 || rc=$?
[ "$rc" -eq 255 ] || e2e_fail "the second instance ended with $rc, not -1"
wait_for 30 has_window || e2e_fail "the first window was not brought back"
[ "$(window_id)" = "$E2E_WID" ] || e2e_fail "another window showed"
active_is_ours() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$E2E_WID" ]; }
wait_for 30 active_is_ours || e2e_fail "the first window is not in front"
running "$E2E_PID" || e2e_fail "the first instance went away"

# Still the one window: closing it asks, and Yes ends it.
click_close
answer Return
wait_for 30 gone "$E2E_PID" || e2e_fail "the first window did not close"
echo PASS
