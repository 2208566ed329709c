"""Reading an update package ("Program.bin") from outside the recorder: its
version head, its compatible boards and its sub-images, found by their
position in the table (what the boot model learns the images from).

Layout: a 256-byte version head ("$"-separated: inner version, an unused
field, public version, checksum), a 1792-byte board list, at 2048 the count of
sub-image records and at 2052 the records of 144 bytes each (name[128],
length, file offset, flash offset, reserved; little-endian), the sub-images'
bytes from 4096 on.
"""

import struct
from dataclasses import dataclass
from pathlib import Path

HEAD_SIZE = 256
BOARDS_SIZE = 1792
COUNT_AT = 2048
RECORD_SIZE = 144


class PackageError(Exception):
    pass


@dataclass(frozen=True)
class Record:
    name: str
    length: int
    offset: int  # in the package
    flash: int  # in the NOR chip


@dataclass
class Package:
    path: Path
    inner: str
    public: str
    boards: list
    records: list

    def record(self, index):
        """The record at a table position; an absent one (length 0) past the table."""
        if 0 <= index < len(self.records):
            return self.records[index]
        return Record("", 0, 0, 0)

    def image(self, index):
        """The bytes of the sub-image at a table position (b"" when absent)."""
        r = self.record(index)
        if not r.length:
            return b""
        with open(self.path, "rb") as f:
            f.seek(r.offset)
            data = f.read(r.length)
        if len(data) != r.length:
            raise PackageError(f"{self.path}: sub-image {index} ends past the end of the package")
        return data


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def read(path):
    """The head, boards and table of a package file."""
    path = Path(path)
    with open(path, "rb") as f:
        head = f.read(COUNT_AT + 4)
        if len(head) < COUNT_AT + 4:
            raise PackageError(f"{path}: shorter than a package head")
        count = struct.unpack_from("<I", head, COUNT_AT)[0]
        if count == 0 or count > 4096:
            raise PackageError(f"{path}: {count} sub-images")
        table = f.read(count * RECORD_SIZE)
    fields = _text(head[:HEAD_SIZE]).split("$")
    boards = [b for b in _text(head[HEAD_SIZE:HEAD_SIZE + BOARDS_SIZE]).split("$") if b]
    records = []
    for i in range(len(table) // RECORD_SIZE):
        raw = table[i * RECORD_SIZE:(i + 1) * RECORD_SIZE]
        length, offset, flash = struct.unpack_from("<III", raw, 128)
        records.append(Record(_text(raw[:128]), length, offset, flash))
    return Package(path, fields[0] if fields else "", fields[2] if len(fields) > 2 else "", boards,
                   records)
