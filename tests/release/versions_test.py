#!/usr/bin/env python3
"""One version: the CMake project's (given), the Node client's package.json and lockfile,
the bridge's --version and its ready event's version must be the same text.

    versions_test.py VERSION BRIDGE REPOSITORY
"""

import json
import os
import subprocess
import sys


def main(version, bridge, repository):
    client = os.path.join(repository, "clients", "node")
    with open(os.path.join(client, "package.json")) as handle:
        package = json.load(handle)
    with open(os.path.join(client, "package-lock.json")) as handle:
        lock = json.load(handle)
    said = subprocess.run([bridge, "--version"], capture_output=True, text=True, timeout=30)
    env = {k: v for k, v in os.environ.items() if k not in ("TRELMO_SIM_WORLD", "TRELMO_STACK")}
    # With its input at its end at once, the bridge writes ready and exits.
    first = subprocess.run([bridge], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=30, env=env).stdout.split("\n", 1)[0]
    try:
        ready = json.loads(first)
    except ValueError:
        ready = {}
    found = {
        "clients/node/package.json": package.get("version"),
        "clients/node/package-lock.json": lock.get("version"),
        "clients/node/package-lock.json (root package)": lock.get("packages", {}).get("", {}).get("version"),
        "trelmo-bridge --version": said.stdout.strip().removeprefix("trelmo-bridge "),
        "ready.version": ready.get("version") if ready.get("t") == "ready" else f"no ready: {first!r}",
    }
    wrong = {where: got for where, got in found.items() if got != version}
    for where, got in found.items():
        print(f"{'ok  ' if got == version else 'FAIL'} {where}: {got}")
    if wrong:
        print(f"FAIL the project's version is {version} (CMakeLists.txt project(VERSION)); "
              f"these differ: {', '.join(wrong)}")
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
