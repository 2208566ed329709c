"""FTP server of a recorder boot (pyftpdlib), run inside the container.

    python3 ftpserver.py CONFIG.json   {"port", "root", "user", "password", "rate"}
"""

import json
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    with open(sys.argv[1]) as f:
        conf = json.load(f)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO)
    authorizer = DummyAuthorizer()
    authorizer.add_user(conf["user"], conf["password"], conf["root"], perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = range(30000, 30100)
    # a failed login is answered at once (the default pause of 3 s only slows tests)
    handler.auth_failed_timeout = 0
    if conf.get("rate"):
        ThrottledDTPHandler.write_limit = int(conf["rate"])
        handler.dtp_handler = ThrottledDTPHandler
    server = FTPServer(("127.0.0.1", conf["port"]), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
