#!/usr/bin/env python3
"""The maker's web API as the demo and the end-to-end tests need it, on 127.0.0.1 only.

Serves over HTTPS:
  GET  /downloader/carousel?pid=..&lang=..  the banner list of the images in --banners
  GET  /banners/<file>                       one banner image
  POST /mp/collect?...                       an analytics event; each is appended to --events
  GET  anything else                         a small page (licence, post-installation)
Every request line is appended to --requests when given.
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse


def make_handler(args, port_holder):
    lock = threading.Lock()

    def append(path, record):
        if not path:
            return
        with lock, open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def send_body(self, status, body, ctype):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def banner_list(self):
            names = sorted(n for n in os.listdir(args.banners) if n.endswith(".png")) if args.banners else []
            base = "https://127.0.0.1:%d/banners/" % port_holder[0]
            items = []
            for n in names:
                with open(os.path.join(args.banners, n), "rb") as f:
                    items.append({"url": base + n, "md5": hashlib.md5(f.read()).hexdigest()})
            return items

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            append(args.requests, {"method": "GET", "path": self.path})
            if url.path == "/downloader/carousel":
                reply = {"code": 1, "message": "success", "data": {"list": self.banner_list()}}
                self.send_body(200, json.dumps(reply).encode(), "application/json")
            elif url.path.startswith("/banners/") and args.banners:
                name = os.path.basename(url.path)
                path = os.path.join(args.banners, name)
                if not os.path.isfile(path):
                    self.send_body(404, b"not found", "text/plain")
                    return
                with open(path, "rb") as f:
                    self.send_body(200, f.read(), "image/png")
            else:
                page = "<html><body><h1>Norvane</h1><p>%s</p></body></html>" % url.path
                self.send_body(200, page.encode(), "text/html; charset=utf-8")

        do_HEAD = do_GET

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            append(args.requests, {"method": "POST", "path": self.path})
            if urllib.parse.urlsplit(self.path).path == "/mp/collect":
                append(args.events, {"path": self.path,
                                     "content_type": self.headers.get("Content-Type", ""),
                                     "body": body})
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_body(404, b"not found", "text/plain")

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file", help="where the chosen port is written")
    p.add_argument("--banners", help="folder of banner PNG files")
    p.add_argument("--events", help="JSON-lines file of the analytics events received")
    p.add_argument("--requests", help="JSON-lines file of every request line")
    args = p.parse_args()

    port_holder = [0]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args, port_holder))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port_holder[0] = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port_holder[0]))
        os.replace(tmp, args.port_file)
    print("api server on 127.0.0.1:%d" % port_holder[0], file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
