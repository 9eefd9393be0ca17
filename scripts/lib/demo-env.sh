# Local servers that play the maker's hosts for the demo and the end-to-end tests:
# a certificate authority of their own, real nginx as the download host and the API
# server (carousel, analytics collector, pages). Everything listens on 127.0.0.1 only.
# Source this file; every function takes the demo folder as its first argument.

demo_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# CA, a server certificate for 127.0.0.1/localhost and a code-signing certificate.
demo_make_certs() {
  local d=$1/pki
  mkdir -p "$d"
  [ -f "$d/bundle.pem" ] && return 0
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$d/ca.key" -out "$d/ca.crt" -days 30 \
    -subj "/O=Norvane Demo/CN=Norvane Demo Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
    -days 30 -sha256 -extfile "$d/server.ext" -out "$d/server.crt" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$d/sign.key" -out "$d/sign.csr" -subj "/O=Norvane Demo/CN=Norvane Demo Publisher" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$d/sign.ext"
  openssl x509 -req -in "$d/sign.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial \
    -days 30 -sha256 -extfile "$d/sign.ext" -out "$d/sign.crt" 2>/dev/null
  # What the downloader trusts for TLS: the demo CA and the system's roots.
  cat "$d/ca.crt" /etc/ssl/certs/ca-certificates.crt >"$d/bundle.pem" 2>/dev/null || cp "$d/ca.crt" "$d/bundle.pem"
}

# nginx serving $2 over HTTPS with ranges on port $3. DEMO_NGINX_EXTRA, when set, is added
# to the server block (the end-to-end tests slow the host down or make it fail with it).
demo_start_nginx() {
  local dir=$1 root=$2 port=$3 n=$1/nginx
  mkdir -p "$n/tmp"
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$n/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 256; }
http {
  access_log $n/access.log;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi;
  scgi_temp_path $n/tmp/scgi;
  types { application/octet-stream exe; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/pki/server.crt;
    ssl_certificate_key $dir/pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $root;
    ${DEMO_NGINX_EXTRA:-}
  }
}
CONF
  nginx -e "$n/error.log" -c "$n/nginx.conf" -p "$n" </dev/null >"$n/stdout.log" 2>&1 &
  echo $! >"$dir/nginx.pid"
  demo_wait_port "$port"
}

# The API server on port $2 with banners from $3; events land in $1/events.jsonl.
demo_start_api() {
  local dir=$1 port=$2 banners=$3 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  python3 "$here/tests/support/api_server.py" --cert "$dir/pki/server.crt" --key "$dir/pki/server.key" \
    --port "$port" --banners "$banners" --events "$dir/events.jsonl" --requests "$dir/requests.jsonl" \
    </dev/null >"$dir/api.log" 2>&1 &
  echo $! >"$dir/api.pid"
  demo_wait_port "$port"
}

demo_wait_port() {
  local i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Copies the shipped configuration to $2 with its URL hosts pointed at the local servers.
demo_write_config() {
  local src=$1 dst=$2 dlport=$3 apiport=$4 f
  rm -rf "$dst"
  mkdir -p "$(dirname "$dst")"
  cp -r "$src" "$dst"
  for f in "$dst"/*/UrlInfo.ini; do
    # UTF-16LE with a byte-order mark and CR LF, as shipped.
    iconv -f UTF-16LE -t UTF-8 "$f" |
      sed -e "s#https://dl\.norvane\.com/#https://127.0.0.1:$dlport/#g" \
          -e "s#https://www\.norvane\.com/#https://127.0.0.1:$apiport/#g" |
      iconv -f UTF-8 -t UTF-16LE >"$f.new"
    mv "$f.new" "$f"
  done
}

demo_stop() {
  local dir=$1 p
  for p in "$dir"/*.pid; do
    [ -f "$p" ] || continue
    kill "$(cat "$p")" 2>/dev/null || true
    rm -f "$p"
  done
}
