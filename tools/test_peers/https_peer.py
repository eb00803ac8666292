"""What the loopback test peers in this folder share: serving a handler class over HTTPS on
127.0.0.1 with a certificate and key from files, one thread a connection, until stopped; and
resetting a connection in the middle of a request."""

import http.server
import socket
import ssl
import struct


def serve_https(handler, port, cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def reset_connection(handler):
    """An abortive close: the client sees a connection reset in the middle of its body."""
    handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    handler.close_connection = True
    handler.connection.close()
