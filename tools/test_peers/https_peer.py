"""What the loopback test peers in this folder share: serving a handler class over HTTPS on
127.0.0.1 with a certificate and key from files, one thread a connection, until stopped."""

import http.server
import ssl


def serve_https(handler, port, cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
