#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the model installer's tests.

It makes a throw-away certificate authority and a server certificate in
--certs (ca.pem is what clients trust), serves the files of --dir, and prints
its port on the first line of standard output once it listens. The first
part of a request's path chooses how it answers:

  /files/NAME          the file
  /corrupt/NAME        the file with one byte changed
  /short/NAME          a Content-Length of the whole file, then half of it
  /stall/NAME          the headers and a few bytes, then nothing for a minute
  /missing/NAME        404
  /redirect-http/NAME  302 to the same file over plain http
  /slow/NAME           the file at about 3 MB a second

With --prefix, a path that starts with it names a file after it instead, and
the answer is the mode written in --answer-file (or "files" without one): a
test can then stand in for a real address and change how it answers.
"""
import argparse
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import time


def make_certificates(folder, host):
    if os.path.exists(os.path.join(folder, "server.pem")):
        return
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=listen test CA", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host,
            "-keyout", "server.key", "-out", "server.csr")
    san = ("IP:" if host[0].isdigit() else "DNS:") + host
    with open(os.path.join(folder, "ext.cnf"), "w") as ext:
        ext.write("subjectAltName=" + san + "\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    prefix = None
    answer_file = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.prefix is not None and self.path.startswith(self.prefix):
            mode, name = self.answer(), self.path[len(self.prefix):]
            same = self.path
        else:
            parts = self.path.lstrip("/").split("/", 1)
            mode, name = (parts + [""])[:2]
            same = "/files/" + name
        path = os.path.realpath(os.path.join(self.root, name))
        if mode == "missing" or not path.startswith(self.root) or not os.path.isfile(path):
            self.send_error(404)
            return
        if mode == "redirect-http":
            self.send_response(302)
            host = self.headers.get("Host", "127.0.0.1").split(":")[0]
            self.send_header("Location", "http://%s:%d%s" % (host, self.server.server_address[1], same))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            body = bytearray(f.read())
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if mode == "corrupt":
            body[len(body) // 2] ^= 0xFF
        if mode == "short":
            body = body[: len(body) // 2]
        if mode == "stall":
            self.wfile.write(body[:16])
            self.wfile.flush()
            time.sleep(60)
            return
        if mode == "slow":
            for at in range(0, len(body), 65536):
                self.wfile.write(body[at:at + 65536])
                time.sleep(0.02)
            return
        self.wfile.write(body)

    def answer(self):
        try:
            with open(self.answer_file) as f:
                return f.read().strip() or "files"
        except (TypeError, OSError):
            return "files"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up mid-answer is what some tests do


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--certs", required=True)
    parser.add_argument("--host-name", default="127.0.0.1",
                        help="the name the server's certificate is made for")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--prefix")
    parser.add_argument("--answer-file")
    parser.add_argument("--certificates-only", action="store_true",
                        help="make the certificates (unless there) and end")
    args = parser.parse_args()
    make_certificates(args.certs, args.host_name)
    if args.certificates_only:
        return 0
    Handler.root = os.path.realpath(args.dir)
    Handler.prefix = args.prefix
    Handler.answer_file = args.answer_file
    server = Server(("127.0.0.1", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.certs, "server.pem"), os.path.join(args.certs, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
