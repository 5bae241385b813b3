#!/usr/bin/env python3
"""The server's floors may include only their own headers and those of the floors below them.

Reads every source under server/ and fails, naming the file and the line, when a file includes
a header of a floor it may not reach. Run by ctest; takes the tree's top as its argument."""
import pathlib
import re
import sys

# Each floor and the floors it may include, its own included. cli is reached only from the
# top: it prints, and nothing below commands/ and service/ does.
LOWER = {
    "policy": [],
    "protocol": [],
    "store": ["protocol", "policy"],
    "verify": ["store", "protocol", "policy"],
    "transport": ["verify", "store", "protocol", "policy"],
    "api": ["transport", "verify", "store", "protocol", "policy"],
    "cli": [],
    "service": ["api", "transport", "verify", "store", "protocol", "policy", "cli"],
    "commands": ["service", "api", "transport", "verify", "store", "protocol", "policy", "cli"],
    ".": ["commands", "cli"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    server = pathlib.Path(sys.argv[1]) / "server"
    faults = []
    sources = sorted(p for p in server.rglob("*") if p.suffix in (".h", ".cpp"))
    if not sources:
        print(f"no sources under {server}")
        return 1
    for path in sources:
        rel = path.relative_to(server)
        floor = rel.parts[0] if len(rel.parts) > 1 else "."
        if floor not in LOWER:
            faults.append(f"{rel}: {floor}/ is not a known floor")
            continue
        allowed = set(LOWER[floor]) | {floor}
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1).split("/")
            if len(target) < 2 or not (server / m.group(1)).exists():
                faults.append(f"{rel}:{number}: includes \"{m.group(1)}\", not a server header")
            elif target[0] not in allowed:
                faults.append(f"{rel}:{number}: {floor}/ may not include {m.group(1)}")
    for fault in faults:
        print(fault)
    print(f"{len(sources)} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
