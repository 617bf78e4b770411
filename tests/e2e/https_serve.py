#!/usr/bin/python3
"""Serve a directory over HTTPS on a loopback address, for the local APT
repository of the end-to-end machine.

    https_serve.py DIRECTORY ADDRESS PORT CERT KEY
"""
import functools
import http.server
import ssl
import sys


def main() -> None:
    directory, address, port, cert, key = sys.argv[1:6]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    server = http.server.ThreadingHTTPServer((address, int(port)), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
