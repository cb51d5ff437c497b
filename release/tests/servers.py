#!/usr/bin/python3
"""The tests' HTTP servers on 127.0.0.1, one program for every test:

    servers.py MODE PORT_FILE [--folder DIR] [--lifetime SECONDS] [--busy N] [--log FILE]

MODE is "files" (serves DIR; with --busy N, the first N requests are
answered 429 with "Retry-After: 1", as a rate-limited archive answers; with
--log, each request is written to FILE, "METHOD PATH STATUS IN-FLIGHT", the
last being how many requests were being answered at once), "silent"
(accepts and never answers) or
"timestamp" (an RFC 3161 time-stamp server answering with `openssl ts -reply`
from tsa.cnf, tsa.pem, tsa.key and key-password in DIR). It writes the port
it listens on to PORT_FILE once it listens.

A server never outlives its test: it ends when the process that started it
ends, however that ends (SIGKILL included), and in any case after its
lifetime (default 3600 s)."""

import argparse
import ctypes
import functools
import http.server
import os
import signal
import socket
import subprocess
import sys
import threading
import time

PR_SET_PDEATHSIG = 1


def end_with_parent(lifetime):
    """Ends this process when its parent ends, or when LIFETIME has passed."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    # The parent may have ended before the request was made.
    if os.getppid() != parent:
        os._exit(0)
    deadline = time.monotonic() + lifetime

    def watch():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


class TimeStamps(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf",
                                "-queryfile", "/dev/stdin", "-signer", "tsa.pem",
                                "-inkey", "tsa.key", "-passin", "file:key-password",
                                "-out", "/dev/stdout"],
                               input=query, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class Files(http.server.SimpleHTTPRequestHandler):
    busy = 0
    log = None
    lock = threading.Lock()
    in_flight = 0

    def log_message(self, *args):
        pass

    def answered(self, method):
        with Files.lock:
            Files.in_flight += 1
            status = 429 if Files.busy > 0 else None
            Files.busy -= status is not None
        try:
            if status:
                self.send_response(status)
                self.send_header("Retry-After", "1")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                getattr(super(), "do_" + method)()
        finally:
            with Files.lock:
                if Files.log:
                    with open(Files.log, "a") as f:
                        f.write(f"{method} {self.path} {status or 'served'} {Files.in_flight}\n")
                Files.in_flight -= 1

    def do_GET(self):
        self.answered("GET")

    def do_HEAD(self):
        self.answered("HEAD")


def main():
    parser = argparse.ArgumentParser(prog="servers.py")
    parser.add_argument("mode", choices=["files", "silent", "timestamp"])
    parser.add_argument("port_file")
    parser.add_argument("--folder", default=".")
    parser.add_argument("--lifetime", type=float, default=3600)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--log")
    arguments = parser.parse_args()
    end_with_parent(arguments.lifetime)
    port_file = os.path.abspath(arguments.port_file)
    Files.busy = arguments.busy
    Files.log = arguments.log and os.path.abspath(arguments.log)
    os.chdir(arguments.folder)

    if arguments.mode == "silent":
        server = socket.create_server(("127.0.0.1", 0))
        port = server.getsockname()[1]
    elif arguments.mode == "files":
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Files, directory=os.getcwd()))
        port = server.server_port
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TimeStamps)
        port = server.server_port
    with open(port_file + ".new", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".new", port_file)

    if arguments.mode == "silent":
        held = []
        while True:
            held.append(server.accept()[0])
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
