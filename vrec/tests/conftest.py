MTDCTL = "/.vrec/tools/vrec-mtdctl"


def run_cases(rec, cases, **boot_args):
    """Runs shell snippets one after another in one boot; name -> their output
    (stdout and stderr, stripped)."""
    script = "".join(f"echo '@@{name}'\n{{ {cmd} ; }} 2>&1\n" for name, cmd in cases)
    boot = rec.shell(script, **boot_args)
    out, name = {}, None
    for line in boot.stdout.splitlines():
        if line.startswith("@@"):
            name = line[2:]
            out[name] = []
        elif name is not None:
            out[name].append(line)
    return {k: "\n".join(v).strip() for k, v in out.items()}, boot


def write_package(path, public, inner="INNER", images=None):
    """A package file in the recorder's format (head, board list, table,
    sub-images from 4096 on; the checksum field is not filled in), as the
    boot model reads it. images: {table position: bytes}."""
    import struct

    images = images or {}
    count = max(images) + 1 if images else 1
    head = f"{inner}$tag${public}$0".encode().ljust(256, b"\0") + b"BOARD".ljust(1792, b"\0")
    table, body, at = b"", b"", 4096 + max(0, count * 144 - 2044)
    for index in range(count):
        data = images.get(index, b"")
        table += f"image{index}".encode().ljust(128, b"\0") + struct.pack("<IIII", len(data), at, 0, 0)
        body += data
        at += len(data)
    out = (head + struct.pack("<I", count) + table).ljust(4096, b"\0") + body
    path.write_bytes(out)
    return path
