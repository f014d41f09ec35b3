"""The platform's device-address value, as the host reads it from build.prop."""

BDADDR_PROP = "persist.hux.bdaddr_src"


def read_prop(path, key):
    """Last value of key=value in a property file, or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except OSError:
        return None
    found = None
    for ln in lines:
        ln = ln.strip()
        if not ln or ln.startswith("#") or "=" not in ln:
            continue
        k, v = ln.split("=", 1)
        if k.strip() == key:
            found = v.strip()
    return found


def parse_hex8(text):
    text = text.strip()
    if len(text) != 16:
        raise ValueError("device address value must be 16 hex digits")
    return bytes.fromhex(text)


def bdaddr_value(given, build_prop):
    """The 8 bytes: the value given, else the property, else all zero (also for a
    value that is not 16 hex digits, as the host does)."""
    text = given if given is not None else (read_prop(build_prop, BDADDR_PROP) if build_prop else None)
    if text is None:
        return bytes(8)
    try:
        return parse_hex8(text)
    except ValueError:
        return bytes(8)
