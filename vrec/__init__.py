"""The virtual recorder: the update command's platform on a PC.

    from vrec import Recorder, TFTP, FTP, HTTP, FaultHTTP
    rec = Recorder.create("/tmp/rec", profile=7, board_type="DXS-N9616-H")
    boot = rec.boot(["update", "-v"])

See vrec/README.md.
"""

from .profiles import PROFILES, profile
from .recorder import Boot, LogLine, Recorder, RecorderError, Signal, tools_dir, update_bin
from .servers import FTP, HTTP, TFTP, FaultHTTP

__all__ = [
    "Boot", "FTP", "FaultHTTP", "HTTP", "LogLine", "PROFILES", "Recorder", "RecorderError",
    "Signal", "TFTP", "profile", "tools_dir", "update_bin",
]
