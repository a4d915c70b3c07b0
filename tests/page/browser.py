"""Headless Chromium driven through the DevTools protocol over a pipe (no WebSocket, no
packages beyond the standard library), and a local web server for a folder.

    with Browser(800, 600) as b:
        b.open(url)
        b.wait_for("viewer.world.getItemCount() == 1")
        png = b.screenshot()
"""

import base64
import fcntl
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time


def find_chromium():
    """The Chromium program, or None."""
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One headless Chromium with one page of `width` x `height` CSS pixels, one device
    pixel each. Every URL the page requests is kept in `requests` (which callers may
    clear) and in `requests_all`."""

    def __init__(self, width, height, program=None):
        self.width, self.height = width, height
        self.program = program or find_chromium()
        self.requests = []
        self.requests_all = []
        self._next_id = 0
        self._buffer = b""
        self._events = []

    def __enter__(self):
        self._profile = tempfile.mkdtemp(prefix="pointkit-chromium-")
        to_chromium_r, to_chromium_w = os.pipe()
        from_chromium_r, from_chromium_w = os.pipe()
        args = [self.program, "--headless", "--remote-debugging-pipe", "--no-sandbox",
                "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking",
                "--disable-component-update", "--hide-scrollbars", "--mute-audio",
                "--force-device-scale-factor=1",
                "--user-data-dir=" + self._profile,
                "--window-size=%d,%d" % (self.width, self.height), "about:blank"]

        # Chromium reads commands on its descriptor 3 and answers on 4: the pipes' ends
        # go there through descriptors above both, whatever numbers they had.
        def child_pipes():
            commands = fcntl.fcntl(to_chromium_r, fcntl.F_DUPFD, 10)
            answers = fcntl.fcntl(from_chromium_w, fcntl.F_DUPFD, 10)
            os.dup2(commands, 3)
            os.dup2(answers, 4)

        self._process = subprocess.Popen(args, pass_fds=(3, 4),
                                         preexec_fn=child_pipes, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        os.close(to_chromium_r)
        os.close(from_chromium_w)
        self._write, self._read = to_chromium_w, from_chromium_r
        target = self._call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = self._call("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
        for method in ("Page.enable", "Network.enable", "Runtime.enable"):
            self.call(method)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": 1,
                   "mobile": False})
        return self

    def __exit__(self, *exc):
        try:
            self._call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        os.close(self._write)
        os.close(self._read)
        shutil.rmtree(self._profile, ignore_errors=True)

    def _send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._write, data):]

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise RuntimeError("Chromium did not answer in time")
            chunk = os.read(self._read, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def _call(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._send(message)
        deadline = time.monotonic() + timeout
        while True:
            reply = self._receive(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})
            if reply.get("method") == "Network.requestWillBeSent":
                self.requests.append(reply["params"]["request"]["url"])
                self.requests_all.append(reply["params"]["request"]["url"])

    def call(self, method, params=None, timeout=30):
        """A DevTools command to the page; its result."""
        return self._call(method, params, self._session, timeout)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def open(self, url):
        self.call("Page.navigate", {"url": url})

    def wait_for(self, condition, timeout=20):
        """Waits until the JavaScript `condition` is true in the page, two frames after
        this call at the earliest."""
        deadline = time.monotonic() + timeout
        self.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        while time.monotonic() < deadline:
            try:
                if self.evaluate("(() => { try { return !!(%s); } catch (e) { return false; } })()"
                                 % condition):
                    return
            except RuntimeError:
                pass
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + condition)

    def screenshot(self):
        """The page as PNG bytes, two frames after this call."""
        self.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        return base64.b64decode(data)


class Server:
    """Serves `folder` on a free port of 127.0.0.1 in a thread; `url` is its root."""

    def __init__(self, folder):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
        self.url = "http://127.0.0.1:%d/" % self._server.server_address[1]

    def __enter__(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
