"""The recorder's NVRAM values, as the emulated driver keeps them (one
"name=value" line each, escaped) and as "/proc/nvram" lists them. The
functions taking `self` are methods of vrec.recorder.Recorder.
"""


def _escape(value):
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"n": "\n", "r": "\r"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def nvram(self):
    """The NVRAM values as a dict."""
    values = {}
    try:
        text = (self.state / "nvram").read_text(encoding="latin-1")
    except FileNotFoundError:
        return values
    for line in text.split("\n"):
        name, eq, value = line.partition("=")
        if eq:
            values[name] = self._unescape(value)
    return values


def _write_nvram(self, values):
    for name, value in values.items():
        if not name or len(name) > 63 or "=" in name or "\n" in name:
            raise ValueError(f"bad NVRAM name {name!r}")
        if len(value) > 1023:
            raise ValueError(f"NVRAM value of {name} longer than 1023 characters")
    text = "".join(f"{k}={self._escape(v)}\n" for k, v in values.items())
    (self.state / "nvram").write_text(text, encoding="latin-1")
    self.write_proc("nvram", "".join(f"{k}:{v}\n" for k, v in values.items()).encode("latin-1"))


def set_nvram(self, name, value):
    values = self.nvram()
    values[name] = value
    self._write_nvram(values)
