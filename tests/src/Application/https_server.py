"""A small HTTPS server for the download tests.

Usage: https_server.py CERT KEY FOLDER. Serves FOLDER and a few fixed paths;
prints the port on the first line of standard output once it listens.
  /redirect?to=URL   answers 302 with Location URL and a body
  /slow              answers after 5 seconds
  /missing           answers 404 with a body
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

cert, key, folder = sys.argv[1:4]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.answer(302, b"<rero>redirection body</rero>", [("Location", target)])
        elif url.path == "/slow":
            time.sleep(5)
            self.answer(200, b"late")
        elif url.path == "/missing":
            self.answer(404, b"<rero>error page</rero>")
        else:
            super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
