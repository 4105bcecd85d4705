# What a line of a vorn process's log holds, whatever a client put into the request: no control
# character a terminal would act on (C0, DEL, C1), a bounded size, the request's id from the
# context it was served in, and the server's lines about requests as operators need them. Pure
# Python: vorn.logs needs neither Django nor a server.
import io
import json
import logging
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from vorn import logs  # noqa: E402

# Every control character a client can put into a path or header: C0, DEL and C1 (U+009B is
# an 8-bit CSI, a terminal escape on its own).
CONTROLS = "".join(chr(c) for c in list(range(0x20)) + list(range(0x7f, 0xa0)))


class Captured:
    """A logger of its own, written through both formatters with the filters the kit installs."""

    def __init__(self, name):
        self.streams = {}
        self.logger = logging.getLogger(name)
        self.logger.propagate = False
        self.logger.handlers = []
        self.logger.setLevel(logging.DEBUG)
        for fmt, formatter in logs.FORMATTERS.items():
            stream = io.StringIO()
            handler = logging.StreamHandler(stream)
            handler.setFormatter(formatter())
            handler.addFilter(logs.ServerLines())
            self.logger.addHandler(handler)
            self.streams[fmt] = stream

    def lines(self, fmt):
        return self.streams[fmt].getvalue().splitlines()


class LogLines(unittest.TestCase):
    def setUp(self):
        token = logs.REQUEST_ID.set(None)
        self.addCleanup(logs.REQUEST_ID.reset, token)

    def test_controls_escaped_and_size_bounded(self):
        log = Captured("vorn.test.escape")
        token = logs.REQUEST_ID.set("0123456789abcdef0123456789abcdef")
        try:
            log.logger.warning("Not Found: /%s", CONTROLS + "x" * 100000)
            try:
                raise ValueError("y" * 100000)
            except ValueError:
                log.logger.error("failed", exc_info=True)
        finally:
            logs.REQUEST_ID.reset(token)
        text = log.streams["text"].getvalue()
        # One line for the refusal; the traceback's lines follow the error's.
        self.assertEqual([c for c in text if c in CONTROLS and c != "\n"], [])
        self.assertIn("\\x9b", text)
        first = log.lines("text")[0]
        self.assertIn(" [0123456789abcdef0123456789abcdef] vorn.test.escape: Not Found: /", first)
        self.assertLess(len(text), logs.MAX_MESSAGE * 2 + logs.MAX_TRACEBACK + 1000)
        records = [json.loads(line) for line in log.lines("json")]
        self.assertEqual(len(records), 2)
        raw = log.streams["json"].getvalue()
        self.assertEqual([c for c in raw if c in CONTROLS and c != "\n"], [])
        self.assertIn(CONTROLS[1:], records[0]["message"])
        self.assertEqual({r["request_id"] for r in records}, {"0123456789abcdef0123456789abcdef"})
        self.assertLess(len(raw), logs.MAX_MESSAGE * 2 + logs.MAX_TRACEBACK + 1000)

    def test_server_lines(self):
        log = Captured("uvicorn.error")
        cases = [
            # (label, the server's message, logged inside this exception or None, what the line says or None: dropped)
            ("malformed request", "Invalid HTTP request received.", ValueError("illegal request line: b'GET / a b'"),
             "Invalid HTTP request received (ValueError: illegal request line: b'GET / a b'); answered 400"),
            ("malformed, no exception at hand", "Invalid HTTP request received.", None,
             "Invalid HTTP request received (no reason given); answered 400"),
            ("upgrade refused", "Unsupported upgrade request.", None, None),
            ("WebSocket advice", "No supported WebSocket library detected. Please use \"pip install 'uvicorn[standard]'\", "
                                 "or install 'websockets' or 'wsproto' manually.", None, None),
            ("another line", "Exceeded concurrency limit.", None, "Exceeded concurrency limit."),
        ]
        for label, message, error, said in cases:
            with self.subTest(label):
                before = len(log.lines("text"))
                if error is not None:
                    try:
                        raise error
                    except ValueError:
                        log.logger.warning(message)
                else:
                    log.logger.warning(message)
                new = log.lines("text")[before:]
                if said is None:
                    self.assertEqual(new, [])
                    continue
                self.assertEqual(len(new), 1, new)
                self.assertTrue(new[0].endswith("uvicorn.error: " + said), new[0])
                if message.startswith("Invalid HTTP"):
                    # It never reached the application: an id of its own, in both formats.
                    self.assertRegex(new[0], r" \[[0-9a-f]{32}\] uvicorn\.error: ")
                    self.assertRegex(json.loads(log.lines("json")[-1])["request_id"], r"^[0-9a-f]{32}$")

    def test_request_ids(self):
        # (label, X-Request-ID the request carried, the context's id, what the line carries)
        cases = [
            ("the proxy's id", "8d3f0c5be2a14e7f9b61c0d2a4e85f37", None, "8d3f0c5be2a14e7f9b61c0d2a4e85f37"),
            ("a client's made-up id, the host's in the context", "<script>\x01", "made-here", "made-here"),
            ("none, and none in the context", None, None, logs.NO_ID),
            ("no request object, the context's", False, "from-context", "from-context"),
        ]
        for label, header, context, expected in cases:
            with self.subTest(label):
                token = logs.REQUEST_ID.set(context)
                try:
                    request = None
                    if header is not False:
                        request = type("Request", (), {"META": {} if header is None else {"HTTP_X_REQUEST_ID": header}})()
                    self.assertEqual(logs.request_id(request), expected)
                finally:
                    logs.REQUEST_ID.reset(token)


if __name__ == "__main__":
    unittest.main()
