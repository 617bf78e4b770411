#!/usr/bin/python3
"""Serve a directory over HTTPS on a loopback address, for the local APT
repository of the end-to-end machine.

    https_serve.py DIRECTORY ADDRESS PORT CERT KEY

Each connection ends with TLS's close_notify: clients on OpenSSL 3.2 and
later (APT on Debian 13) take a bare close as an error.
"""
import functools
import http.server
import socket
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    # Responses carry Content-Length, so a client may keep the connection.
    protocol_version = "HTTP/1.1"


class Server(http.server.ThreadingHTTPServer):
    def shutdown_request(self, request):
        try:
            if isinstance(request, ssl.SSLSocket):
                request = request.unwrap()
            request.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        request.close()


def main() -> None:
    directory, address, port, cert, key = sys.argv[1:6]
    handler = functools.partial(Handler, directory=directory)
    server = Server((address, int(port)), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
