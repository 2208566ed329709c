"""HTTP server that misbehaves on purpose, run inside a recorder boot.

    python3 faulthttp.py CONFIG.json   {"port", "root", "faults", "log"}

Files are served from root with byte ranges; faults maps a path to a list of
plans, one per request to that path, the last one staying in force (see
vrec.servers.FaultHTTP). Every request is logged as one JSON line.
"""

import json
import os
import re
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONF = {}
COUNTS = {}
LOCK = threading.Lock()


def plan_for(path):
    plans = CONF["faults"].get(path)
    with LOCK:
        n = COUNTS.get(path, 0)
        COUNTS[path] = n + 1
    if not plans:
        return n, {}
    return n, plans[min(n, len(plans) - 1)]


def log(entry):
    with LOCK, open(CONF["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        path = self.path.split("?", 1)[0]
        n, plan = plan_for(path)
        entry = {"method": self.command, "path": path, "range": self.headers.get("Range", ""),
                 "request": n, "plan": plan, "t": time.time()}
        if "redirect" in plan:
            entry["status"] = 302
            log(entry)
            self.send_response(302)
            self.send_header("Location", plan["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        file = os.path.join(CONF["root"], path.lstrip("/"))
        status = plan.get("status")
        if status is None and not os.path.isfile(file):
            status = 404
        if status is not None and status >= 400:
            body = b"<html><body>%d</body></html>\n" % status
            entry["status"] = status
            log(entry)
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        with open(file, "rb") as f:
            data = f.read()
        start, end, code = 0, len(data), 200
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m and plan.get("ranges", True):
            start = int(m[1]) if "range_start" not in plan else int(plan["range_start"])
            end = min(int(m[2]) + 1, len(data)) if m[2] else len(data)
            if start >= len(data):
                entry["status"] = 416
                log(entry)
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(data)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            code = 206
        body = data[start:end]
        entry["status"] = code
        # The body bytes this answer sends (an endless or dripping one: None).
        cut = min((plan[k] for k in ("stall_after", "close_after", "reset_after") if k in plan),
                  default=len(body))
        entry["bytes"] = None if plan.get("endless") or "drip" in plan else min(cut, len(body))
        log(entry)
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if code == 206:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        if plan.get("no_length") or plan.get("endless"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(plan.get("announce", len(body))))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        if head:
            return
        if "stall_after" in plan:
            self.wfile.write(body[: plan["stall_after"]])
            self.wfile.flush()
            while True:
                time.sleep(3600)
        if "close_after" in plan:
            self.wfile.write(body[: plan["close_after"]])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if "reset_after" in plan:
            # A reset instead of an orderly close: the client's read fails.
            self.wfile.write(body[: plan["reset_after"]])
            self.wfile.flush()
            time.sleep(0.05)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        try:
            if plan.get("endless"):
                # The file over and over, without end, as fast as it is taken.
                while True:
                    self.wfile.write(body or b"x" * 65536)
            if "drip" in plan:
                # n bytes every so many seconds: alive, but never done.
                n, every = plan["drip"]
                for i in range(0, len(body), n):
                    self.wfile.write(body[i:i + n])
                    self.wfile.flush()
                    time.sleep(every)
                return
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        self.wfile.write(body)


def main():
    with open(sys.argv[1]) as f:
        CONF.update(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", CONF["port"]), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
