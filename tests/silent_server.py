#!/usr/bin/env python3
# A server on 127.0.0.1 for the release test that takes every connection and
# never answers, as a hung time-stamp server does; it writes the port it
# listens on to silent.port in the current folder.
import os, socket
server = socket.create_server(("127.0.0.1", 0))
open("silent.port.new", "w").write(str(server.getsockname()[1]))
os.rename("silent.port.new", "silent.port")
held = []
while True:
    held.append(server.accept()[0])
