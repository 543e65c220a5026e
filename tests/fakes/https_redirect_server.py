"""An HTTPS server on 127.0.0.1 for the redirect tests (standard library only).

Usage: python3 https_redirect_server.py CERT.pem KEY.pem
Prints the port it listens on, one line, then serves until it is killed:
  GET /redirect?to=URL  302 with Location: URL
  GET /final            200 "arrived"
"""

import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/redirect":
            self._send(302, b"moved", [("Location", parse_qs(url.query)["to"][0])])
        elif url.path == "/final":
            self._send(200, b"arrived")
        else:
            self._send(404, b"not found")


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
