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
    """pyftpdlib on 127.0.0.1:21 with one user; the files lie in the login directory.
    rate: bytes per second of each download (none: as fast as it goes)."""

    name = "ftp"
    port = 21

    def __init__(self, files=None, user="admin", password="secret", port=None, rate=None):
        super().__init__(files, port)
        self.user = user
        self.password = password
        self.rate = rate

    def prepare(self, rec):
        super().prepare(rec)
        boot = rec.state / "boot" / "servers"
        (boot / "ftp.json").write_text(json.dumps(
            {"port": self.port, "root": self.inside(), "user": self.user, "password": self.password,
             "rate": self.rate}))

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
                    '"status":$status,"bytes":$body_bytes_sent,"scheme":"$scheme",'
                    '"port":$server_port,"host":"$host","tls":"$ssl_protocol",'
                    '"cipher":"$ssl_cipher"}}';
    access_log {boot}/nginx-access.log vrec;
    client_body_temp_path {boot}/nginx-tmp/body;
    proxy_temp_path {boot}/nginx-tmp/proxy;
    fastcgi_temp_path {boot}/nginx-tmp/fastcgi;
    uwsgi_temp_path {boot}/nginx-tmp/uwsgi;
    scgi_temp_path {boot}/nginx-tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
{servers}}}
"""

_NGINX_SERVER = """\
    server {{
        listen 127.0.0.1:{port}{ssl};
{tls}        root {root};
        location / {{ {limit}}}
{redirects}    }}
"""


class HTTP(_Server):
    """nginx on 127.0.0.1:80, static files with byte ranges.

    tls: a vrec.tls.PKI; nginx then also serves HTTPS on 127.0.0.1:443 with
    the certificate the test CA signed (see vrec.tls.trust) and on
    127.0.0.1:4443 with the one nobody trusts, and on 127.0.0.1:8443 with one
    the test CA signed for another host name. limit_rate: bytes per second of
    each response (nginx's limit_rate). tls_protocols: the TLS versions of
    the trusted HTTPS server (nginx's ssl_protocols, e.g. "TLSv1.3" or
    "TLSv1"; TLS 1.0 and 1.1 need OpenSSL's security level 0, which is set for
    them). redirects: path -> address, answered with a 302 on every port.
    Each request's log entry has its scheme, "host" (the Host header), "tls"
    and "cipher" (the TLS version and cipher suite, empty for plain HTTP)."""

    name = "http"
    port = 80

    def __init__(self, files=None, port=None, tls=None, limit_rate=None, tls_port=443,
                 untrusted_port=4443, tls_protocols=None, redirects=None,
                 wrong_name_port=8443):
        super().__init__(files, port)
        self.tls = tls
        self.limit_rate = limit_rate
        self.tls_port = tls_port
        self.untrusted_port = untrusted_port
        self.wrong_name_port = wrong_name_port
        self.tls_protocols = tls_protocols
        self.redirects = redirects or {}

    def prepare(self, rec):
        super().prepare(rec)
        boot = rec.state / "boot" / "servers"
        inside = f"/{STATE}/boot/servers"
        (boot / "nginx-tmp").mkdir(parents=True, exist_ok=True)
        limit = f"limit_rate {int(self.limit_rate)}; " if self.limit_rate else ""
        listens = [(self.port, "", "")]
        if self.tls:
            tls_dir = boot / "tls"
            tls_dir.mkdir(exist_ok=True)
            for name, cert, key, port in (
                    ("trusted", self.tls.cert, self.tls.key, self.tls_port),
                    ("untrusted", self.tls.untrusted_cert, self.tls.untrusted_key,
                     self.untrusted_port),
                    ("wrong-name", self.tls.wrong_name_cert, self.tls.wrong_name_key,
                     self.wrong_name_port)):
                shutil.copyfile(cert, tls_dir / f"{name}.pem")
                shutil.copyfile(key, tls_dir / f"{name}.key")
                tls = (f"        ssl_certificate {inside}/tls/{name}.pem;\n"
                       f"        ssl_certificate_key {inside}/tls/{name}.key;\n")
                if name == "trusted" and self.tls_protocols:
                    tls += f"        ssl_protocols {self.tls_protocols};\n"
                    if "TLSv1 " in self.tls_protocols + " " or "TLSv1.1" in self.tls_protocols:
                        tls += "        ssl_ciphers DEFAULT:@SECLEVEL=0;\n"
                listens.append((port, " ssl", tls))
        redirects = "".join(f"        location = {path} {{ return 302 {to}; }}\n"
                            for path, to in self.redirects.items())
        servers = "".join(_NGINX_SERVER.format(port=port, ssl=ssl, tls=tls, root=self.inside(),
                                               limit=limit, redirects=redirects)
                          for port, ssl, tls in listens)
        (boot / "nginx.conf").write_text(_NGINX_CONF.format(boot=inside, servers=servers))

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
      {"ranges": False}    ignore Range headers (200 with the whole file)
      {"range_start": N}   answer a Range request with 206 from byte N instead
      {"redirect": "ftp://..."} any Location, other schemes too
      {"reset_after": N}   send N body bytes, then reset the connection
      {"announce": N}      claim a Content-Length of N whatever is sent
      {"endless": True}    no Content-Length, and a body without end
      {"drip": [N, S]}     send N body bytes every S seconds
      {}                   a normal answer
    Each logged request says how many body bytes its answer sent ("bytes";
    None for an endless or dripping body).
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
