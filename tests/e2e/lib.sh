# The real downloader in a real window: a private X server, local servers on the ports the
# downloader was built for, xdotool for the user. Source this file from a scenario with
#   source lib.sh BUILD_DIR SOURCE_DIR NAME
# It builds (once, under a lock) the downloader whose embedded URLs name fixed local ports,
# then starts nginx, the API server, Xvfb and a window manager for the scenario.
set -euo pipefail

E2E_BUILD_ROOT=$1
E2E_SOURCE=$2
E2E_NAME=$3
E2E_BUILD=$E2E_BUILD_ROOT/e2e-build
E2E_DIR=$E2E_BUILD_ROOT/e2e/$E2E_NAME
source "$E2E_SOURCE/scripts/lib/demo-env.sh"

e2e_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# One build for every scenario: ports, certificates and the signed installer are made on the
# first run and kept; later runs only bring the build up to date with the sources.
e2e_build() {
  mkdir -p "$E2E_BUILD"
  (
    flock 9
    local shared=$E2E_BUILD/shared
    mkdir -p "$shared"
    if [ ! -s "$shared/ports" ]; then
      echo "$(demo_free_port) $(demo_free_port)" >"$shared/ports"
    fi
    read -r dlport apiport <"$shared/ports"
    demo_make_certs "$shared"
    if [ ! -f "$E2E_BUILD/CMakeCache.txt" ]; then
      demo_write_config "$E2E_SOURCE/resources/config" "$shared/config" "$dlport" "$apiport"
      cmake -S "$E2E_SOURCE" -B "$E2E_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DNORVANE_BUILD_TESTS=ON -DNORVANE_BUILD_BENCH=OFF -DNORVANE_CONFIG_DIR="$shared/config" \
        -DNORVANE_CAROUSEL_URL_PREFIX="https://127.0.0.1:$apiport/downloader/carousel?" \
        -DNORVANE_GA_HOST="127.0.0.1:$apiport" -DNORVANE_GA_MEASUREMENT_ID=G-E2E \
        -DNORVANE_GA_API_SECRET=e2e-secret >"$E2E_BUILD/configure.log" 2>&1 ||
        { cat "$E2E_BUILD/configure.log"; exit 1; }
    fi
    cmake --build "$E2E_BUILD" --target norvane-setup norvane-sign norvane-test-installer \
      >"$E2E_BUILD/build.log" 2>&1 || { tail -50 "$E2E_BUILD/build.log"; exit 1; }
    if [ ! -f "$shared/installer.exe" ] ||
      [ "$E2E_BUILD/bin/norvane-test-installer" -nt "$shared/installer.exe" ]; then
      "$E2E_BUILD/bin/norvane-sign" sign --key "$shared/pki/sign.key" --cert "$shared/pki/sign.crt" \
        "$E2E_BUILD/bin/norvane-test-installer" "$shared/installer.exe"
    fi
    if [ ! -f "$shared/banners/pr_1.png" ]; then
      mkdir -p "$shared/banners"
      for i in 1 2 3; do
        convert -size 650x240 "xc:#2b5876" "$shared/banners/pr_$i.png"
      done
    fi
  ) 9>"$E2E_BUILD/.lock"
  read -r E2E_DLPORT E2E_APIPORT <"$E2E_BUILD/shared/ports"
  E2E_SHARED=$E2E_BUILD/shared
  E2E_SETUP=$E2E_BUILD/bin/norvane-setup
}

e2e_stop_all() {
  [ -n "${E2E_DIR:-}" ] && demo_stop "$E2E_DIR"
}

# Everything the scenario needs but the downloader itself. The installer sits in
# $E2E_WWW_FILE; the nginx options of DEMO_NGINX_EXTRA apply.
e2e_begin() {
  e2e_build
  rm -rf "$E2E_DIR"
  mkdir -p "$E2E_DIR"/{www/astrelforandroid,programs,registry,shots,bin}
  ln -s "$E2E_SHARED/pki" "$E2E_DIR/pki"
  E2E_WWW_FILE=$E2E_DIR/www/astrelforandroid/brenvik-astrel-android.exe
  cp "$E2E_SHARED/installer.exe" "$E2E_WWW_FILE"
  trap e2e_stop_all EXIT INT TERM
  e2e_start_nginx
  demo_start_api "$E2E_DIR" "$E2E_APIPORT" "$E2E_SHARED/banners"

  cat >"$E2E_DIR/bin/xdg-open" <<'SH'
#!/bin/sh
echo "$1" >>"${NORVANE_DEMO_OPENED:?}"
SH
  chmod +x "$E2E_DIR/bin/xdg-open"
  export PATH=$E2E_DIR/bin:$PATH
  export NORVANE_DEMO_OPENED=$E2E_DIR/opened-urls.txt
  export SSL_CERT_FILE=$E2E_SHARED/pki/bundle.pem
  export NORVANE_TRUST_BUNDLE=$E2E_SHARED/pki/ca.crt
  export NORVANE_PROGRAM_FILES=$E2E_DIR/programs
  export NORVANE_REGISTRY_DIR=$E2E_DIR/registry
  export NORVANE_TEST_INSTALLER_EXE="Brenvik/Brenvik Astrel for Android/AstrelForAndroid.exe"
  export NORVANE_TEST_PRODUCT_RECORD=$E2E_DIR/product-started.txt
  export NORVANE_TEST_INSTALLER_STEP_MS=${NORVANE_TEST_INSTALLER_STEP_MS:-1000}
  E2E_DATA=$NORVANE_PROGRAM_FILES/norvane_down/norvane-setup
  E2E_LOG=$E2E_DATA/Log/norvane_down.log
  E2E_PARTIAL=$E2E_DATA/norvane-download.exe

  exec 5>"$E2E_DIR/xvfb.display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp </dev/null >"$E2E_DIR/xvfb.log" 2>&1 &
  echo $! >"$E2E_DIR/xvfb.pid"
  exec 5>&-
  wait_for 30 test -s "$E2E_DIR/xvfb.display"
  export DISPLAY=:$(head -n1 "$E2E_DIR/xvfb.display")
  unset WAYLAND_DISPLAY
  openbox </dev/null >"$E2E_DIR/openbox.log" 2>&1 &
  echo $! >"$E2E_DIR/openbox.pid"
  sleep 1
}

# e2e_serve_padded BYTES: serves an installer padded with BYTES random bytes, signed again,
# so that a slowed-down download lasts long enough to be interfered with.
e2e_serve_padded() {
  cp "$E2E_BUILD/bin/norvane-test-installer" "$E2E_DIR/padded"
  head -c "$1" /dev/urandom >>"$E2E_DIR/padded"
  "$E2E_BUILD/bin/norvane-sign" sign --key "$E2E_SHARED/pki/sign.key" \
    --cert "$E2E_SHARED/pki/sign.crt" "$E2E_DIR/padded" "$E2E_WWW_FILE"
}

e2e_start_nginx() {
  demo_start_nginx "$E2E_DIR" "$E2E_DIR/www" "$E2E_DLPORT"
}

e2e_stop_nginx() {
  local pid
  pid=$(cat "$E2E_DIR/nginx.pid")
  kill "$pid"
  wait_for 30 sh -c "! kill -0 $pid 2>/dev/null"
  rm -f "$E2E_DIR/nginx.pid"
}

wait_for() { # wait_for SECONDS COMMAND...
  local limit=$1 i
  shift
  for i in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $*" >&2
  return 1
}

in_log() { LC_ALL=C grep -aq "$1" "$E2E_LOG" 2>/dev/null; }
log_count() {
  local n
  n=$(LC_ALL=C grep -ac "$1" "$E2E_LOG" 2>/dev/null) || true
  echo "${n:-0}"
}

# Starts the downloader; its pid is in $E2E_PID and the window in $E2E_WID.
e2e_run() {
  local tag=${1:-downloader}
  "$E2E_SETUP" </dev/null >"$E2E_DIR/$tag.out" 2>&1 &
  E2E_PID=$!
  disown "$E2E_PID"
  echo "$E2E_PID" >"$E2E_DIR/$tag.pid"
  wait_for 60 has_window || e2e_fail "no window"
  E2E_WID=$(window_id)
  E2E_TITLE=$(xdotool getwindowname "$E2E_WID")
  sleep 0.5
  local geo
  geo=$(xdotool getwindowgeometry --shell "$E2E_WID")
  E2E_WX=$(echo "$geo" | sed -n 's/^X=//p')
  E2E_WY=$(echo "$geo" | sed -n 's/^Y=//p')
}

window_id() { xdotool search --onlyvisible --name "Setup" 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_id)" ]; }
running() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

click() { xdotool mousemove --window "$E2E_WID" "$1" "$2" click 1; }
click_install() { click 325 206; }
click_close() { click 624 22; }

# The message box the window shows: a visible window of the same title that is not the main one.
dialog_id() {
  local w
  for w in $(xdotool search --onlyvisible --name "$E2E_TITLE" 2>/dev/null); do
    [ "$w" != "$E2E_WID" ] && { echo "$w"; return 0; }
  done
  return 1
}
has_dialog() { dialog_id >/dev/null; }

# answer KEYS: waits for the message box and presses KEYS in it (Return: its first button).
answer() {
  wait_for "${E2E_DIALOG_WAIT:-60}" has_dialog || e2e_fail "no message box"
  local d
  d=$(dialog_id)
  sleep 0.5
  xdotool windowactivate --sync "$d" 2>/dev/null || xdotool windowfocus --sync "$d"
  xdotool key --clearmodifiers "$@"
  wait_for 30 sh -c "! xdotool search --onlyvisible --name '$E2E_TITLE' 2>/dev/null | grep -qvx '$E2E_WID'" ||
    e2e_fail "message box stayed open"
}

shot() { import -window root "$E2E_DIR/shots/$1.png"; }

# Sum of the response bytes nginx logged for the installer since line $1 of its access log.
bytes_sent_since() {
  tail -n +"$(($1 + 1))" "$E2E_DIR/nginx/access.log" |
    awk '$7 ~ /brenvik-astrel-android/ && $6 == "\"GET" { s += $10 } END { print s + 0 }'
}
access_lines() { wc -l <"$E2E_DIR/nginx/access.log" 2>/dev/null || echo 0; }

file_size() { stat -c %s "$1"; }

# pixel SHOT X Y: "R G B" of the screenshot at the point relative to where the window opened.
pixel() {
  local x=$E2E_WX y=$E2E_WY
  convert "$E2E_DIR/shots/$1.png" -format "%[fx:int(255*p{$((x + $2)),$((y + $3))}.r)] %[fx:int(255*p{$((x + $2)),$((y + $3))}.g)] %[fx:int(255*p{$((x + $2)),$((y + $3))}.b)]" info:
}

# near SHOT X Y R G B: the pixel is within 40 of the colour in every channel.
near() {
  local r g b d
  read -r r g b <<<"$(pixel "$1" "$2" "$3")"
  for d in $((r - $4)) $((g - $5)) $((b - $6)); do
    [ "${d#-}" -le 40 ] || return 1
  done
}

probe() { near "$@" || e2e_fail "$1 at ($2,$3): $(pixel "$1" "$2" "$3"), expected about $4 $5 $6"; }

# shot_showing SECONDS SHOT X Y R G B: takes the shot again until the colour shows there,
# since a loaded machine can take its time to repaint the window after a click.
shot_near() { shot "$1" && near "$@"; }
shot_showing() {
  local limit=$1
  shift
  wait_for "$limit" shot_near "$@" || probe "$@"
}

# not_blank SHOT: the picture has more than one colour to speak of.
not_blank() {
  local sd
  sd=$(convert "$E2E_DIR/shots/$1.png" -format '%[fx:int(1000*standard_deviation)]' info:)
  [ "$sd" -gt 20 ] || e2e_fail "$1 looks blank (deviation $sd)"
}

# Stops the downloader if it is still running at the end.
e2e_kill_downloader() {
  [ -n "${E2E_PID:-}" ] && running "$E2E_PID" && kill "$E2E_PID" 2>/dev/null
  return 0
}

# wait_log_after SECONDS BASE PATTERN: waits until PATTERN is in the log more than BASE times.
wait_log_after() {
  wait_for "$1" log_more "$2" "$3"
}
log_more() { [ "$(log_count "$2")" -gt "${1:-0}" ]; }
