"""A proxy on the loopback that stands in for the internet: every page it is
asked for is a small page naming its host. Its port is its one argument."""
import http.server
import sys
import urllib.parse


class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        host = urllib.parse.urlsplit(self.path).hostname or "nowhere"
        body = (f"<!doctype html><title>{host}</title><p>The site {host}.</p>"
                f"<a href='/more'>More of {host}</a>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Site)
server.serve_forever()
