#!/usr/bin/env python3
"""What a Wine prefix's registry holds beyond another's: the keys and values added or changed.

    registry_diff.py BASE_PREFIX PREFIX [--ignore REGEX]...

Reads the prefixes' system.reg (HKLM) and user.reg (HKCU) as Wine writes them (the prefix's
wineserver must have ended, or have been told to write them out). Prints one line per key or
value PREFIX has and BASE_PREFIX has not, or holds with other data:
    + HKLM\\Software\\Classes\\CLSID\\{...}
    + HKLM\\Software\\Classes\\CLSID\\{...}\\InprocServer32 [ThreadingModel] = "Apartment"
and one line per key or value gone ("- ..."). Names compare without regard to case, as the
registry does; key timestamps and Wine's own '#' lines are not data. Paths matching an --ignore
pattern (Python regex, searched in the line's path without regard to case) are left out.
"""
import os
import re
import sys

HIVES = (("system.reg", "HKLM"), ("user.reg", "HKCU"))


def parse(path, hive):
    """{key: {value name: data}} with lowercase names as keys, display names kept apart."""
    keys = {}
    names = {}
    current = None
    pending = ""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for raw in f:
            # Long data goes on over lines that end in a backslash; the next one is indented.
            line = pending + (raw.strip() if pending else raw.rstrip("\n"))
            if line.endswith("\\") and current is not None and not line.startswith("["):
                pending = line[:-1]
                continue
            pending = ""
            if line.startswith("["):
                end = line.rfind("]")
                name = hive + "\\" + line[1:end].replace("\\\\", "\\")
                current = name.lower()
                keys.setdefault(current, {})
                names[current] = name
            elif current is None or not line or line.startswith("#") or line.startswith(";"):
                continue
            elif line.startswith("@="):
                keys[current][""] = ("", line[2:])
            elif line.startswith('"'):
                match = re.match(r'"((?:[^"\\]|\\.)*)"=(.*)$', line)
                if match:
                    value = match.group(1).replace("\\\\", "\\").replace('\\"', '"')
                    keys[current][value.lower()] = (value, match.group(2))
    return keys, names


def load(prefix):
    keys, names = {}, {}
    for file, hive in HIVES:
        k, n = parse(os.path.join(prefix, file), hive)
        keys.update(k)
        names.update(n)
    # Wine writes out only the keys that hold values or have no subkeys; the levels above them
    # are there all the same.
    for key in list(keys):
        parts = names[key].split("\\")
        for depth in range(1, len(parts)):
            parent = "\\".join(parts[:depth])
            if parent.lower() not in keys:
                keys[parent.lower()] = {}
                names[parent.lower()] = parent
    return keys, names


def diff(base, other):
    base_keys, base_names = load(base)
    keys, names = load(other)
    lines = []
    for key in sorted(keys):
        values = keys[key]
        before = base_keys.get(key)
        if before is None:
            lines.append(("+", names[key], None, None))
            before = {}
        for value in sorted(values):
            name, data = values[value]
            if before.get(value, (None, None))[1] != data:
                lines.append(("+", names[key], name, data))
    for key in sorted(base_keys):
        if key not in keys:
            lines.append(("-", base_names[key], None, None))
            continue
        for value in sorted(base_keys[key]):
            if value not in keys[key]:
                lines.append(("-", base_names[key], base_keys[key][value][0], None))
    return lines


def main(argv):
    args = argv[1:]
    ignore = []
    while "--ignore" in args:
        at = args.index("--ignore")
        ignore.append(re.compile(args[at + 1], re.IGNORECASE))
        del args[at:at + 2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for sign, key, name, data in diff(args[0], args[1]):
        if any(p.search(key) for p in ignore):
            continue
        if name is None:
            print(f"{sign} {key}")
        elif data is None:
            print(f"{sign} {key} [{name}]")
        else:
            print(f"{sign} {key} [{name}] = {data}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
