"""Black-box tests of the package download and its checksum, through download_driver.

Every case talks to servers started here on 127.0.0.1 (ephemeral ports): a package
server with redirect chains, gzip, an empty body and a body cut off mid-way; an HTTPS
server with a certificate made at test time (so not trusted); a small forwarding proxy
that alone knows the host name "pkg.internal.test".
"""
import gzip
import hashlib
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import harness  # noqa: E402

STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d) \[ DEBUG \] "
# Crosses several 32 KiB buffer boundaries and ends inside one.
PACKAGE = bytes((i * 7919 + (i >> 9)) & 0xFF for i in range(300_000)) + b"end"
PACKAGE_SUM = hashlib.sha256(PACKAGE).hexdigest()
NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>\n"
PROXY_ONLY_HOST = "pkg.internal.test"
SECRET = "s3cr3tPW"
# Bodies in a content coding, served at /coded/<name>: (Content-Encoding, body as sent).
# Only gzip, the coding the client offers, is decoded (in any letter case); every other
# body is stored as received.
GZIPPED = gzip.compress(PACKAGE)
BROTLI_LIKE = b"\x1b\x2b\x00\xf8 not really brotli, stored as it came"
CODED = {
    "gzip": ("gzip", GZIPPED),
    "GZIP": ("GZIP", GZIPPED),
    "Gzip": ("Gzip", GZIPPED),
    "gZiP": ("gZiP", GZIPPED),
    "x-gzip": ("x-gzip", GZIPPED),
    "gzip-2-members": ("gzip", gzip.compress(PACKAGE[:1000]) + gzip.compress(PACKAGE[1000:])),
    "deflate": ("deflate", zlib.compress(PACKAGE)),
    "br": ("br", BROTLI_LIKE),
    "zstd": ("zstd", BROTLI_LIKE),
    "gzip-then-br": ("gzip, br", BROTLI_LIKE),
    "gzip-corrupt": ("gzip", GZIPPED[:1000] + bytes(b ^ 0x55 for b in GZIPPED[1000:1100]) + GZIPPED[1100:]),
    "gzip-cut": ("gzip", GZIPPED[:-20]),
}


def log_line(message):
    """A regex for one full log line with the message (bytes) fixed; the logger adds a
    newline unless the message ends with one."""
    return STAMP + re.escape(message) + (b"" if message.endswith(b"\n") else rb"\n")


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []  # (path, headers)

    def add(self, path, headers):
        with self.lock:
            self.requests.append((path, headers))

    def paths(self):
        with self.lock:
            return [p for p, _ in self.requests]


class PackageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    recorder = None

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.recorder.add(self.path, dict(self.headers))
        path = self.path
        if path == "/pkg.zip":
            self.send_body(200, PACKAGE, [("Content-Type", "application/zip")])
        elif path.startswith("/r/"):
            # /r/N answers with a redirect to /r/N-1 (a body that must not be stored);
            # /r/0 serves the package.
            n = int(path[3:])
            if n == 0:
                self.send_body(200, PACKAGE)
            else:
                self.send_body(302, b"redirect body, not the package", [("Location", "/r/%d" % (n - 1))])
        elif path == "/to-proxy-only":
            self.send_body(301, b"", [("Location", "http://%s/pkg.zip" % PROXY_ONLY_HOST)])
        elif path == "/gzip":
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                self.send_body(200, gzip.compress(PACKAGE), [("Content-Encoding", "gzip")])
            else:
                self.send_body(200, PACKAGE)
        elif path.startswith("/coded/") and path[7:] in CODED:
            coding, body = CODED[path[7:]]
            self.send_body(200, body, [("Content-Encoding", coding)])
        elif path == "/empty":
            self.send_body(200, b"")
        elif path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(PACKAGE)))
            self.end_headers()
            self.wfile.write(PACKAGE[:40_000])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif path in ("/chunked", "/chunked-cut", "/chunked-cut-size"):
            # The package in chunks of 64 KiB, its last one shorter; "-cut" breaks off inside
            # a chunk, "-cut-size" after a whole chunk, before the next chunk's size line.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 1 << 16
            for at in range(0, len(PACKAGE), step):
                piece = PACKAGE[at:at + step]
                if path == "/chunked-cut" and at >= 2 * step:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece[:1000])
                    break
                if path == "/chunked-cut-size" and at >= 2 * step:
                    break
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            if path != "/chunked":
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        elif path == "/server-error":
            self.send_body(500, b"internal error page\n")
        else:
            self.send_body(404, NOT_FOUND_PAGE, [("Content-Type", "text/html")])


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """A forwarding proxy that knows one host only: requests come in absolute form.
    Tunnels (CONNECT) are recorded and refused."""
    protocol_version = "HTTP/1.1"
    recorder = None

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        self.recorder.add("CONNECT " + self.path, dict(self.headers))
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        # "http://host/p" and "http://host:80/p" name the same target.
        u = urllib.parse.urlsplit(self.path)
        target = "%s://%s%s" % (u.scheme, u.hostname, u.path) if u.port in (None, 80) else self.path
        self.recorder.add(target, dict(self.headers))
        if target == "http://%s/pkg.zip" % PROXY_ONLY_HOST:
            body, status = PACKAGE, 200
        else:
            body, status = b"unknown host\n", 502
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server:
    def __init__(self, handler, tls_context=None):
        self.recorder = Recorder()
        cls = type("H", (handler,), {"recorder": self.recorder})
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), cls)
        self.httpd.daemon_threads = True
        if tls_context:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, scheme="http", userinfo=""):
        return "%s://%s127.0.0.1:%d%s" % (scheme, userinfo, self.port, path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class PausedHandler(http.server.BaseHTTPRequestHandler):
    """Serves PACKAGE at any path: the first half, then nothing until `resume` is set."""
    protocol_version = "HTTP/1.1"
    half_sent = None  # threading.Event, set once the first half is out
    resume = None     # threading.Event the second half waits for

    def log_message(self, *args):
        pass

    def do_GET(self):
        half = len(PACKAGE) // 2
        self.send_response(200)
        self.send_header("Content-Length", str(len(PACKAGE)))
        self.end_headers()
        self.wfile.write(PACKAGE[:half])
        self.wfile.flush()
        self.half_sent.set()
        self.resume.wait(120)
        self.wfile.write(PACKAGE[half:])


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(PackageHandler)
        cls.proxy = Server(ProxyHandler)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.proxy.close()

    def setUp(self):
        self.scratch = harness.ScratchDir()
        self.dir = self.scratch.__enter__()

    def tearDown(self):
        self.scratch.__exit__(None, None, None)

    def driver(self, *args, env=None):
        clean = {k: "" for k in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy",
                                 "no_proxy", "REQUEST_METHOD")}
        for name in env or {}:
            # Windows names are case-blind: one value per name.
            for other in list(clean):
                if other.upper() == name.upper():
                    del clean[other]
        clean.update(env or {})
        return harness.run("download_driver", list(args), cwd=self.dir, env=clean)

    def start_driver(self, *args):
        env = dict(os.environ, WINEDEBUG="-all")
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy"):
            env.pop(k, None)
        return subprocess.Popen(harness.command(harness.program("download_driver"), list(args)), cwd=self.dir,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def write_package(self, name, text):
        """Another program writes text at the start of the file: (status, its output)."""
        r = harness.run("package_writer", [name, text], cwd=self.dir)
        return harness.status(r.returncode), r.stdout

    def content(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def assert_fatal(self, r, message_regex):
        self.assertEqual(harness.status(r.returncode), 1, r)
        self.assertRegex(r.stdout, rb"\A" + STAMP + message_regex + rb"\n\Z")
        self.assertEqual(r.stderr, b"")

    # --- successful downloads ------------------------------------------------

    def test_stored_bodies(self):
        # Whatever status arrives, the (decoded) body is stored and counted.
        cases = [
            ("package", "/pkg.zip", PACKAGE),
            ("404 page", "/missing.zip", NOT_FOUND_PAGE),
            ("500 page", "/server-error", b"internal error page\n"),
            ("gzip decoded", "/gzip", PACKAGE),
            ("gzip, lower case", "/coded/gzip", PACKAGE),
            ("gzip, upper case", "/coded/GZIP", PACKAGE),
            ("gzip, capitalised", "/coded/Gzip", PACKAGE),
            ("gzip, mixed case", "/coded/gZiP", PACKAGE),
            ("x-gzip, the same coding", "/coded/x-gzip", PACKAGE),
            ("gzip, two members", "/coded/gzip-2-members", PACKAGE),
            ("deflate, never offered: as received", "/coded/deflate", CODED["deflate"][1]),
            ("br: as received", "/coded/br", BROTLI_LIKE),
            ("zstd: as received", "/coded/zstd", BROTLI_LIKE),
            ("two codings: as received", "/coded/gzip-then-br", BROTLI_LIKE),
            ("empty body", "/empty", b""),
            ("chunked", "/chunked", PACKAGE),
            ("9 redirects", "/r/9", PACKAGE),
        ]
        for name, path, body in cases:
            with self.subTest(name):
                url = self.server.url(path)
                r = self.driver("-v", "get", "pkg.zip", url)
                self.assertEqual(r.returncode, 0, r)
                self.assertRegex(r.stdout, rb"\A" + log_line(b"Downloading %s => pkg.zip" % url.encode()) +
                                 log_line(b"Downloaded %d bytes" % len(body)) + rb"\Z")
                self.assertEqual(r.stderr, b"ok pkg.zip\n")
                self.assertEqual(self.content("pkg.zip"), body)

    def test_quiet_success_and_mismatch_write_nothing(self):
        # The sum taken while downloading is of the bytes written: the decoded ones for gzip.
        for path in ("/pkg.zip", "/gzip", "/coded/gzip-2-members"):
            with self.subTest(path):
                url = self.server.url(path)
                r = self.driver("run", "pkg.zip", url, PACKAGE_SUM)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b"ok pkg.zip\nok\n"))
                r = self.driver("run", "pkg.zip", url, "0" * 64)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (3, b"", b"ok pkg.zip\nerror Checksum mismatched\n"))

    def test_gzip_is_offered(self):
        self.driver("get", "pkg.zip", self.server.url("/gzip"))
        headers = [h for p, h in self.server.recorder.requests if p == "/gzip"][-1]
        self.assertIn("gzip", headers.get("Accept-Encoding", ""))

    def test_old_file_is_replaced(self):
        with open(os.path.join(self.dir, "pkg.zip"), "wb") as f:
            f.write(b"x" * 1_000_000)
        r = self.driver("get", "pkg.zip", self.server.url("/empty"))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.content("pkg.zip"), b"")

    def test_redirect_bodies_never_reach_the_file(self):
        r = self.driver("get", "pkg.zip", self.server.url("/r/3"))
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.content("pkg.zip"), PACKAGE)

    # --- fatal request failures ---------------------------------------------

    def test_tenth_redirect_is_fatal(self):
        before = len(self.server.recorder.paths())
        r = self.driver("get", "pkg.zip", self.server.url("/r/10"))
        self.assert_fatal(r, re.escape(b'Get "/r/0": stopped after 10 redirects'))
        self.assertEqual(self.content("pkg.zip"), b"")
        # Ten requests in all: /r/10 .. /r/1.
        self.assertEqual(self.server.recorder.paths()[before:], ["/r/%d" % n for n in range(10, 0, -1)])

    def test_closed_port_is_fatal_and_empties_old_file(self):
        with open(os.path.join(self.dir, "pkg.zip"), "wb") as f:
            f.write(b"old content")
        url = "http://127.0.0.1:%d/pkg.zip" % closed_port()
        r = self.driver("get", "pkg.zip", url)
        self.assert_fatal(r, re.escape(b'Get "%s": ' % url.encode()) + rb"[^\n]+")
        self.assertEqual(self.content("pkg.zip"), b"")

    def test_bad_urls_are_fatal(self):
        cases = [
            ("ftp://127.0.0.1/pkg.zip", b'Get "ftp://127.0.0.1/pkg.zip": unsupported protocol scheme "ftp"'),
            ("pkg.zip", b'Get "pkg.zip": unsupported protocol scheme ""'),
            ("http:///pkg.zip", b'Get "http:///pkg.zip": no host in request URL'),
        ]
        for url, message in cases:
            with self.subTest(url):
                r = self.driver("get", "out.zip", url)
                self.assert_fatal(r, re.escape(message))
                self.assertEqual(self.content("out.zip"), b"")

    def test_file_that_cannot_be_created_is_fatal_before_any_request(self):
        before = len(self.server.recorder.paths())
        name = os.path.join("no-such-dir", "pkg.zip")
        r = self.driver("get", name, self.server.url("/pkg.zip"))
        self.assert_fatal(r, re.escape(b"open %s: " % name.encode()) + rb"[^\n]+")
        self.assertEqual(self.server.recorder.paths()[before:], [])

    # --- a body that breaks off ---------------------------------------------

    def test_cut_body(self):
        # A body that ends before its announced length, or before its last chunk: the same
        # line on every system; what arrived stays in the file.
        cases = [
            ("short of its Content-Length", "/cut", PACKAGE[:40_000]),
            ("inside a chunk", "/chunked-cut", PACKAGE[:2 * 65536 + 1000]),
            ("between chunks", "/chunked-cut-size", PACKAGE[:2 * 65536]),
        ]
        for name, path, kept in cases:
            with self.subTest(name):
                if path.startswith("/chunked") and harness.is_windows():
                    # Windows' WinHTTP fails the read when the connection closes before the
                    # last chunk (ERROR_WINHTTP_CONNECTION_ERROR, read as "unexpected EOF");
                    # wine's ends the body there without an error, so wine cannot show it.
                    self.skipTest("wine's WinHTTP reports no error for a chunked body cut short")
                url = self.server.url(path)
                r = self.driver("-v", "get", "pkg.zip", url)
                self.assertEqual(r.returncode, 3, r)
                self.assertRegex(r.stdout, rb"\A" + log_line(b"Downloading %s => pkg.zip" % url.encode()) +
                                 re.escape(b"Error while downloading %s - unexpected EOF\n" % url.encode()) + rb"\Z")
                self.assertEqual(r.stderr, b"error unexpected EOF\n")
                self.assertEqual(self.content("pkg.zip"), kept)

    def test_broken_gzip_bodies(self):
        # The same failure on every system, with our reason; what was decoded stays.
        cases = [
            ("corrupt data", "/coded/gzip-corrupt", rb"gzip: [^\n]+"),
            ("ends inside the member", "/coded/gzip-cut", rb"unexpected EOF"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                url = self.server.url(path)
                r = self.driver("get", "pkg.zip", url)
                self.assertEqual(r.returncode, 3, r)
                self.assertRegex(r.stdout, rb"\AError while downloading " + re.escape(url.encode()) + rb" - " +
                                 reason + rb"\n\Z")
                if name == "ends inside the member":
                    self.assertTrue(PACKAGE.startswith(self.content("pkg.zip")))

    @unittest.skipUnless(os.path.exists("/dev/full") and not harness.is_windows(), "needs /dev/full")
    def test_file_that_cannot_be_written(self):
        url = self.server.url("/pkg.zip")
        r = self.driver("get", "/dev/full", url)
        self.assertEqual(r.returncode, 3, r)
        self.assertEqual(r.stdout, b"Error while downloading %s - write /dev/full: No space left on device\n" %
                         url.encode())
        self.assertEqual(r.stderr, b"error write /dev/full: No space left on device\n")

    # --- TLS -----------------------------------------------------------------

    def test_untrusted_certificate_is_fatal(self):
        if not shutil.which("openssl"):
            self.skipTest("openssl not installed")
        certdir = tempfile.mkdtemp(prefix="vesk-cert-")
        try:
            key, cert = os.path.join(certdir, "key.pem"), os.path.join(certdir, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            tls = Server(PackageHandler, ctx)
            try:
                url = tls.url("/pkg.zip", scheme="https")
                r = self.driver("get", "pkg.zip", url)
                self.assert_fatal(r, re.escape(b'Get "%s": ' % url.encode()) + rb"[^\n]+")
                self.assertEqual(self.content("pkg.zip"), b"")
                self.assertEqual(tls.recorder.paths(), [])
            finally:
                tls.close()
        finally:
            shutil.rmtree(certdir, ignore_errors=True)

    @unittest.skipIf(harness.is_windows(), "wine's WinHTTP applies no timeout to the TLS handshake")
    def test_stalled_tls_handshake_ends(self):
        # A server that accepts and then says nothing: the handshake limit (10 s) ends it.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        try:
            url = "https://127.0.0.1:%d/pkg.zip" % listener.getsockname()[1]
            r = self.driver("get", "pkg.zip", url)
            self.assert_fatal(r, re.escape(b'Get "%s": TLS handshake timeout' % url.encode()) + rb"[^\n]*")
        finally:
            listener.close()

    # --- proxies ---------------------------------------------------------------

    def test_proxy_choice(self):
        proxy = "127.0.0.1:%d" % self.proxy.port
        target = "http://%s/pkg.zip" % PROXY_ONLY_HOST
        # (name, environment, whether the download goes through the proxy)
        cases = [
            ("HTTP_PROXY", {"HTTP_PROXY": "http://" + proxy}, True),
            ("http_proxy, no scheme", {"http_proxy": proxy}, True),
            ("NO_PROXY domain", {"HTTP_PROXY": "http://" + proxy, "NO_PROXY": "internal.test"}, False),
            ("no_proxy with port", {"HTTP_PROXY": proxy, "no_proxy": "other.example, %s:80" % PROXY_ONLY_HOST}, False),
            ("NO_PROXY other port", {"HTTP_PROXY": proxy, "NO_PROXY": "%s:8080" % PROXY_ONLY_HOST}, True),
            ("NO_PROXY star", {"HTTP_PROXY": proxy, "NO_PROXY": "*"}, False),
            ("HTTPS_PROXY only", {"HTTPS_PROXY": "http://" + proxy}, False),
        ]
        for name, env, proxied in cases:
            with self.subTest(name):
                before = len(self.proxy.recorder.paths())
                r = self.driver("get", "pkg.zip", target, env=env)
                if proxied:
                    self.assertEqual((r.returncode, r.stdout), (0, b""), r)
                    self.assertEqual(self.content("pkg.zip"), PACKAGE)
                    self.assertEqual(self.proxy.recorder.paths()[before:], [target])
                else:
                    # Direct: the name is unknown outside the proxy.
                    self.assert_fatal(r, re.escape(b'Get "%s": ' % target.encode()) + rb"[^\n]+")
                    self.assertEqual(self.proxy.recorder.paths()[before:], [])

    def test_https_goes_through_https_proxy_tunnel(self):
        target = "https://%s/pkg.zip" % PROXY_ONLY_HOST
        env = {"HTTPS_PROXY": "127.0.0.1:%d" % self.proxy.port, "HTTP_PROXY": "127.0.0.1:%d" % closed_port()}
        before = len(self.proxy.recorder.paths())
        r = self.driver("get", "pkg.zip", target, env=env)
        self.assert_fatal(r, re.escape(b'Get "%s": ' % target.encode()) + rb"[^\n]+")
        self.assertEqual(self.proxy.recorder.paths()[before:], ["CONNECT %s:443" % PROXY_ONLY_HOST])

    def test_loopback_never_uses_the_proxy(self):
        env = {"HTTP_PROXY": "http://127.0.0.1:%d" % closed_port()}
        r = self.driver("get", "pkg.zip", self.server.url("/pkg.zip"), env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.content("pkg.zip"), PACKAGE)

    def test_each_redirect_hop_chooses_its_proxy(self):
        # The first hop is loopback (direct); its redirect names a host only the proxy knows.
        env = {"HTTP_PROXY": "http://127.0.0.1:%d" % self.proxy.port}
        before = len(self.proxy.recorder.paths())
        r = self.driver("get", "pkg.zip", self.server.url("/to-proxy-only"), env=env)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(self.content("pkg.zip"), PACKAGE)
        self.assertEqual(self.proxy.recorder.paths()[before:], ["http://%s/pkg.zip" % PROXY_ONLY_HOST])

    def test_unusable_proxy_setting_is_fatal(self):
        target = "http://%s/pkg.zip" % PROXY_ONLY_HOST
        r = self.driver("get", "pkg.zip", target, env={"HTTP_PROXY": "gopher://u:%s@127.0.0.1:1" % SECRET})
        self.assert_fatal(r, re.escape(b'Get "%s": invalid proxy address "gopher://u:xxxxx@127.0.0.1:1": '
                                       b'unsupported proxy scheme "gopher"' % target.encode()))

    # --- passwords ---------------------------------------------------------------

    def test_password_never_shown_but_sent(self):
        userinfo = "admin:%s@" % SECRET
        cases = [
            ("verbose success", ("-v", "get", "pkg.zip", self.server.url("/pkg.zip", userinfo=userinfo))),
            ("cut body", ("get", "pkg.zip", self.server.url("/cut", userinfo=userinfo))),
            ("closed port", ("get", "pkg.zip", "http://%s127.0.0.1:%d/x" % (userinfo, closed_port()))),
            ("redirect cap", ("get", "pkg.zip", self.server.url("/r/10", userinfo=userinfo))),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = self.driver(*args)
                self.assertNotIn(SECRET.encode(), r.stdout + r.stderr)
                if name != "redirect cap":
                    self.assertIn(b"admin:xxxxx@127.0.0.1", r.stdout + r.stderr)
        auth = [h.get("Authorization") for p, h in self.server.recorder.requests if p == "/pkg.zip"]
        import base64
        self.assertIn("Basic " + base64.b64encode(("admin:" + SECRET).encode()).decode(), auth)

    # --- checksum ----------------------------------------------------------------

    def test_checksum_forms(self):
        with open(os.path.join(self.dir, "pkg.zip"), "wb") as f:
            f.write(PACKAGE)
        cases = [
            ("exact", PACKAGE_SUM, True),
            ("upper case", PACKAGE_SUM.upper(), False),
            ("leading blank", " " + PACKAGE_SUM, False),
            ("trailing blank", PACKAGE_SUM + " ", False),
            ("trailing newline", PACKAGE_SUM + "\n", False),
            ("truncated", PACKAGE_SUM[:63], False),
            ("empty", "", False),
        ]
        for name, expected, match in cases:
            with self.subTest(name):
                r = self.driver("-v", "verify", "pkg.zip", expected)
                if match:
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b"ok\n"))
                else:
                    self.assertEqual(r.returncode, 3, r)
                    self.assertRegex(r.stdout, rb"\A" + log_line(
                        b"Checksum mismatch! %s != %s\n" % (expected.encode(), PACKAGE_SUM.encode())) + rb"\Z")
                    self.assertEqual(r.stderr, b"error Checksum mismatched\n")

    # --- nobody else writes what is verified ----------------------------------

    def test_writer_during_the_download_never_gets_its_bytes_verified(self):
        if harness.under_qemu():
            self.skipTest("qemu-i386: a thread started after a lease-break signal cannot be joined "
                          "(tests/emulator/lease_break_join.cpp)")
        # Linux: the writer's open breaks the download's write lease, so the verification
        # reads the file and finds the forged bytes. Windows: the download's handle shares
        # no writing, so the writer is refused and the download's digest is taken.
        handler = type("P", (PausedHandler,), {"half_sent": threading.Event(), "resume": threading.Event()})
        server = Server(handler)
        try:
            proc = self.start_driver("-t", "run", "pkg.zip", server.url("/p.zip"), PACKAGE_SUM)
            try:
                self.assertTrue(handler.half_sent.wait(60))
                path = os.path.join(self.dir, "pkg.zip")
                for _ in range(600):  # the first buffers reach the file
                    if os.path.exists(path) and os.path.getsize(path) >= 65536:
                        break
                    threading.Event().wait(0.05)
                writer = self.write_package("pkg.zip", "FORGED")
            finally:
                handler.resume.set()
            out, err = proc.communicate(timeout=120)
        finally:
            server.close()
        if harness.is_windows():
            self.assertEqual(writer, (1, b"refused 32\n"))
            self.assertEqual((proc.returncode, out, err), (0, b"", b"ok pkg.zip\nok digest\n"))
            self.assertEqual(self.content("pkg.zip"), PACKAGE)
        else:
            self.assertEqual(writer, (0, b"written\n"))
            self.assertEqual((proc.returncode, out, err), (3, b"", b"ok pkg.zip\nerror Checksum mismatched\n"))
            self.assertEqual(self.content("pkg.zip"), b"FORGED" + PACKAGE[6:])

    def test_writer_while_the_package_is_held(self):
        # Linux: the writer's open breaks the read lease: the holder ends at once with one
        # line, before its hold is over, and only then does the writer's open go on.
        # Windows: the held handle shares no writing, so the writer is refused.
        with open(os.path.join(self.dir, "pkg.zip"), "wb") as f:
            f.write(PACKAGE)
        proc = self.start_driver("-t", "hold", "pkg.zip", PACKAGE_SUM, "8000")
        try:
            self.assertEqual(proc.stderr.readline(), b"ok read\n")
            writer = self.write_package("pkg.zip", "FORGED")
            out, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if harness.is_windows():
            self.assertEqual(writer, (1, b"refused 32\n"))
            self.assertEqual((proc.returncode, out, err), (0, b"", b"released\n"))
            self.assertEqual(self.content("pkg.zip"), PACKAGE)
        else:
            self.assertEqual(writer, (0, b"written\n"))
            self.assertEqual(harness.status(proc.returncode), 1)
            self.assertRegex(out, rb"\A" + log_line(b"pkg.zip: opened for writing by another process") + rb"\Z")
            self.assertEqual(err, b"")  # never released: it ended during its hold

    def test_checksum_of_known_contents(self):
        cases = [b"", b"abc", b"a" * 1_000_000]
        for data in cases:
            with self.subTest(len(data)):
                with open(os.path.join(self.dir, "f.bin"), "wb") as f:
                    f.write(data)
                r = self.driver("verify", "f.bin", hashlib.sha256(data).hexdigest())
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b"ok\n"))

    def test_checksum_file_failures_are_fatal(self):
        os.mkdir(os.path.join(self.dir, "adir"))
        cases = [
            ("missing file", "missing.zip", b"open missing.zip: "),
            # A directory opens on POSIX and fails at the first read; Windows refuses the open.
            ("directory", "adir", b"open adir: " if harness.is_windows() else b"read adir: "),
        ]
        for name, path, prefix in cases:
            with self.subTest(name):
                r = self.driver("verify", path, PACKAGE_SUM)
                self.assert_fatal(r, re.escape(prefix) + rb"[^\n]+")


if __name__ == "__main__":
    harness.main()
