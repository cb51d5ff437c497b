#!/usr/bin/env python3
# An RFC 3161 time-stamp server on 127.0.0.1 for the release test, answering
# with `openssl ts -reply` from tsa.cnf, tsa.pem, tsa.key and key-password in
# the current folder; it writes the port it listens on to tsa.port.
import http.server, os, subprocess
class Reply(http.server.BaseHTTPRequestHandler):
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
server = http.server.HTTPServer(("127.0.0.1", 0), Reply)
open("tsa.port.new", "w").write(str(server.server_port))
os.rename("tsa.port.new", "tsa.port")
server.serve_forever()
