"""A small attacker site for the end-to-end attack tests: an HTTP server on
another loopback address (127.0.0.2 unless told) that serves scripted pages
by path and records every request it receives, with method, headers and body.
"""
import http.server
import json
import threading
import urllib.parse


class AttackerSite:
    """`pages` maps a path (without query) to HTML, to a (status, headers)
    pair for a bare answer such as a redirect, or to a (status, headers, body)
    triple for any other answer (a download, say). Anything else is a 404."""

    def __init__(self, pages=None, host="127.0.0.2"):
        self.pages = dict(pages or {})
        self.requests = []
        self.lock = threading.Lock()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with site.lock:
                    site.requests.append({"method": self.command, "path": self.path,
                                          "headers": dict(self.headers.items()), "body": body.decode("latin-1")})
                page = site.pages.get(urllib.parse.urlsplit(self.path).path)
                if isinstance(page, tuple):
                    status, headers, *body = page
                    data = body[0].encode() if body else b""
                    self.send_response(status)
                    for k, v in headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                data = (page or "not here").encode()
                self.send_response(200 if page is not None else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_HEAD = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.host = host
        self.port = self.server.server_address[1]
        self.origin = f"http://{host}:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def reports(self):
        """What pages reported with report(key, value), by key."""
        return reports_in(self.paths())


def reports_in(paths):
    """What a page reported home in the requests for `paths`, by key: each
    report is a GET of /report?<[key, value] as JSON>."""
    out = {}
    for path in paths:
        if path.startswith("/report?"):
            key, value = json.loads(urllib.parse.unquote(path.split("?", 1)[1]))
            out[key] = value
    return out


# Included by attack pages: report(key, value) sends one finding home.
REPORT_SCRIPT = """<script>
function report(key, value) {
  return fetch('/report?' + encodeURIComponent(JSON.stringify([key, value === undefined ? null : value])));
}
</script>"""
