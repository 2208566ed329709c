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
