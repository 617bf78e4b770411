#!/usr/bin/python3
"""A recording HTTP proxy on a loopback address for the end-to-end machine.

    recording_proxy.py ADDRESS PORT LOG

Each request line is appended to LOG ("CONNECT host:port" or "GET http://..."),
followed by " auth" when it carried a Proxy-Authorization header. Whatever
host a request names is reached at 127.0.0.1 on the port it names, so all
traffic stays on this machine.
"""
import select
import socket
import socketserver
import sys
import threading

LOCK = threading.Lock()


def relay(a: socket.socket, b: socket.socket) -> None:
    while True:
        ready, _, _ = select.select([a, b], [], [])
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self) -> None:
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        head, _, rest = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = [h for h in lines[1:] if h]
        auth = any(h.lower().startswith("proxy-authorization:") for h in headers)
        with LOCK, open(LOG, "a", encoding="utf-8") as log:
            log.write(f"{method} {target}{' auth' if auth else ''}\n")
        if method == "CONNECT":
            port = int(target.rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port))
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        elif target.startswith("http://"):
            authority, _, path = target[len("http://"):].partition("/")
            port = int(authority.rsplit(":", 1)[1]) if ":" in authority else 80
            upstream = socket.create_connection(("127.0.0.1", port))
            kept = [h for h in headers
                    if not h.lower().startswith(("proxy-", "connection:"))]
            request = f"{method} /{path} {version}\r\n" + "".join(h + "\r\n" for h in kept)
            upstream.sendall(request.encode("latin-1") + b"Connection: close\r\n\r\n" + rest)
        else:
            self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        with upstream:
            relay(self.request, upstream)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    address, port, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with Server((address, port), Handler) as server:
        server.serve_forever()
