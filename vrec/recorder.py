"""A recorder root on disk and the boots run inside it.

A recorder root is a directory that becomes "/" of a bubblewrap container at
every boot. It holds the recorder's own files (proc files, "/.version",
"/var", the device placeholders under "/dev", the BusyBox applet links) and,
under "/.vrec", the harness state: the chip store (sparse, bytes inverted so
that holes read as erased flash), the NVRAM values, the journal of the
stand-in tools, the fail counters, and the files of the last boot.

One object, Recorder, in five parts: the root (vrec/root.py), the flash chip
(vrec/chip.py), the NVRAM (vrec/nvram.py), the boot model (vrec/bootmodel.py)
and booting (vrec/boot.py).
"""

from . import boot as _boot
from . import bootmodel as _bootmodel
from . import chip as _chip
from . import nvram as _nvram
from . import root as _root
from .boot import Boot, LogLine, Signal
from .bootmodel import BootState
from .root import (
    BIN_TOOLS, CAPS, DEFAULT_BOARD, DEFAULT_CMDLINE, DEFAULT_UBOOT, DEFAULT_VERSION, ENOTSUPP_KERNEL,
    NAND_OOB, NAND_PAGE, NAND_SUBPAGE_DEFAULT, PKG_DIR, PROGRAM_UNIT, REPO, RESULT_FILE, SBIN_TOOLS, STATE,
    USR_SBIN_TOOLS, WATCHES, RecorderError, _errno, _json_lines, _latin1, busybox_applets,
    dynamically_linked, host_program, keys_dir, tools_dir, update_bin)


# What the module offers besides Recorder: the pieces its parts define.
__all__ = [
    "Boot",
    "BootState",
    "LogLine",
    "Signal",
    "BIN_TOOLS",
    "CAPS",
    "DEFAULT_BOARD",
    "DEFAULT_CMDLINE",
    "DEFAULT_UBOOT",
    "DEFAULT_VERSION",
    "ENOTSUPP_KERNEL",
    "NAND_OOB",
    "NAND_PAGE",
    "NAND_SUBPAGE_DEFAULT",
    "PKG_DIR",
    "PROGRAM_UNIT",
    "REPO",
    "RESULT_FILE",
    "SBIN_TOOLS",
    "STATE",
    "USR_SBIN_TOOLS",
    "WATCHES",
    "RecorderError",
    "_errno",
    "_json_lines",
    "_latin1",
    "busybox_applets",
    "dynamically_linked",
    "host_program",
    "keys_dir",
    "tools_dir",
    "update_bin",
    "Recorder",
]


class Recorder:
    """A recorder root. Create one with Recorder.create(); open an existing one
    with Recorder(root)."""

    # the root
    __init__ = _root.__init__
    create = classmethod(_root.create)
    _save = _root._save
    write_proc = _root.write_proc
    set_board_type = _root.set_board_type
    set_uboot_rev = _root.set_uboot_rev
    set_cmdline = _root.set_cmdline
    set_version = _root.set_version
    set_devcap = _root.set_devcap
    write_file = _root.write_file
    trust_key = _root.trust_key
    trusted_keys = _root.trusted_keys
    read_file = _root.read_file
    host_path = _root.host_path
    loaded = _root.loaded
    ubi_volume = _root.ubi_volume

    # the flash chip
    _write_mtd_conf = _chip._write_mtd_conf
    _write_proc_mtd = _chip._write_proc_mtd
    devices = property(_chip.devices)
    device = _chip.device
    add_bad_block = _chip.add_bad_block
    set_device_option = _chip.set_device_option
    _range = _chip._range
    read_flash = _chip.read_flash
    program_flash = _chip.program_flash
    _mark_programmed = _chip._mark_programmed
    erase_flash = _chip.erase_flash
    holds = _chip.holds
    partition_summary = _chip.partition_summary
    disk_usage = _chip.disk_usage

    # the NVRAM
    _escape = staticmethod(_nvram._escape)
    _unescape = staticmethod(_nvram._unescape)
    nvram = _nvram.nvram
    _write_nvram = _nvram._write_nvram
    set_nvram = _nvram.set_nvram

    # the boot model
    registered_images = _bootmodel.registered_images
    has_boot_model = _bootmodel.has_boot_model
    read_image_area = _bootmodel.read_image_area
    holds_image = _bootmodel.holds_image
    register_package = _bootmodel.register_package
    learn_program = _bootmodel.learn_program
    install_package = _bootmodel.install_package
    boot_state = _bootmodel.boot_state
    power_on = _bootmodel.power_on

    # booting
    fail = _boot.fail
    fault = _boot.fault
    powercut = _boot.powercut
    journal = _boot.journal
    log_text = _boot.log_text
    log_lines = _boot.log_lines
    _bwrap_command = _boot._bwrap_command
    _environment = _boot._environment
    boot = _boot.boot
    update = _boot.update
    shell = _boot.shell
    follow_installed_version = _boot.follow_installed_version
    # the names the fixtures document
    run = _boot.boot
