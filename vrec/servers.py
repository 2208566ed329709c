"""Servers started inside a recorder boot, on the container's loopback.

Each server is a real program: tftpd-hpa, pyftpdlib, nginx, and for the
faults no real server makes on purpose, the small HTTP server of
vrec/faulthttp.py. A test passes server objects to Recorder.boot(servers=...);
the files they serve are put under /.vrec/srv/NAME of the recorder root.
"""

import json
import os
import shutil

from .recorder import STATE, _json_lines, host_program

PYTHON = "/usr/bin/python3"


def _put_files(folder, files):
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    for name, content in (files or {}).items():
        target = folder / str(name).lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, os.PathLike):
            try:
                os.link(content, target)
            except OSError:
                shutil.copyfile(content, target)
        else:
            target.write_bytes(content.encode() if isinstance(content, str) else bytes(content))


class _Server:
    name = "server"
    proto = "tcp"

    def __init__(self, files=None, port=None):
        self.files = files or {}
        if port is not None:
            self.port = port

    def folder(self, rec):
        return rec.state / "srv" / self.name

    def inside(self, *parts):
        return "/".join([f"/{STATE}/srv/{self.name}", *parts])

    def prepare(self, rec):
        _put_files(self.folder(rec), self.files)

    def command(self, rec):
        raise NotImplementedError

    def requests(self, rec):
        return []


class TFTP(_Server):
    """tftpd-hpa on 127.0.0.1:69, serving files (name -> bytes or host path)."""

    name = "tftp"
    proto = "udp"
    port = 69

    def command(self, rec):
        return [host_program("in.tftpd"), "--listen", "--foreground", "--ipv4", "--user", "root",
                "--address", f"127.0.0.1:{self.port}", "--secure", self.inside()]


class FTP(_Server):
    """pyftpdlib on 127.0.0.1:21 with one user; the files lie in the login directory."""

    name = "ftp"
    port = 21

    def __init__(self, files=None, user="admin", password="secret", port=None):
        super().__init__(files, port)
        self.user = user
        self.password = password

    def prepare(self, rec):
        super().prepare(rec)
        boot = rec.state / "boot" / "servers"
        (boot / "ftp.json").write_text(json.dumps(
            {"port": self.port, "root": self.inside(), "user": self.user, "password": self.password}))

    def command(self, rec):
        return [PYTHON, f"/{STATE}/py/vrec/ftpserver.py", f"/{STATE}/boot/servers/ftp.json"]


_NGINX_CONF = """\
daemon off;
master_process off;
user root root;
worker_processes 1;
pid {boot}/nginx.pid;
error_log {boot}/nginx-error.log info;
events {{ worker_connections 64; }}
http {{
    log_format vrec '{{"method":"$request_method","path":"$uri","range":"$http_range",'
                    '"status":$status,"bytes":$body_bytes_sent}}';
    access_log {boot}/nginx-access.log vrec;
    client_body_temp_path {boot}/nginx-tmp/body;
    proxy_temp_path {boot}/nginx-tmp/proxy;
    fastcgi_temp_path {boot}/nginx-tmp/fastcgi;
    uwsgi_temp_path {boot}/nginx-tmp/uwsgi;
    scgi_temp_path {boot}/nginx-tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{ }}
    }}
}}
"""


class HTTP(_Server):
    """nginx on 127.0.0.1:80, static files with byte ranges."""

    name = "http"
    port = 80

    def prepare(self, rec):
        super().prepare(rec)
        boot = rec.state / "boot" / "servers"
        (boot / "nginx-tmp").mkdir(parents=True, exist_ok=True)
        (boot / "nginx.conf").write_text(_NGINX_CONF.format(
            boot=f"/{STATE}/boot/servers", port=self.port, root=self.inside()))

    def command(self, rec):
        conf = f"/{STATE}/boot/servers/nginx.conf"
        return [host_program("nginx"), "-p", f"/{STATE}/boot/servers", "-e",
                f"/{STATE}/boot/servers/nginx-error.log", "-c", conf]

    def requests(self, rec):
        out = []
        for r in _json_lines(rec.state / "boot" / "servers" / "nginx-access.log"):
            r["server"] = self.name
            out.append(r)
        return out


class FaultHTTP(_Server):
    """The fault-injecting HTTP server on 127.0.0.1:8080.

    files: path -> content. faults: path -> list of fault plans, one per
    request to that path (the last plan stays for later requests; a path
    without faults is served normally, with byte ranges). A plan is a dict:
      {"stall_after": N}   send N body bytes, then send nothing more
      {"close_after": N}   send N body bytes, then close the connection
      {"status": 404}      answer that status with a short page
      {"no_length": True}  no Content-Length; the body ends with the connection
      {"redirect": "/x"}   302 to another path
      {"ranges": False}    ignore Range headers
      {}                   a normal answer
    """

    name = "faulthttp"
    port = 8080

    def __init__(self, files=None, faults=None, port=None):
        super().__init__(files, port)
        self.faults = faults or {}

    def prepare(self, rec):
        super().prepare(rec)
        boot = rec.state / "boot" / "servers"
        (boot / "faulthttp.json").write_text(json.dumps(
            {"port": self.port, "root": self.inside(), "faults": self.faults,
             "log": f"/{STATE}/boot/servers/faulthttp-requests.log"}))

    def command(self, rec):
        return [PYTHON, f"/{STATE}/py/vrec/faulthttp.py", f"/{STATE}/boot/servers/faulthttp.json"]

    def requests(self, rec):
        out = []
        for r in _json_lines(rec.state / "boot" / "servers" / "faulthttp-requests.log"):
            r["server"] = self.name
            out.append(r)
        return out
