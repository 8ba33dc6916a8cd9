#!/usr/bin/env python3
"""Validates event lines against the protocol's JSON Schema.

usage: check-events.py SCHEMA [--commands-from DOC.md] FILE_OR_DIR...

Every complete line of every file (a directory: its *.jsonl files) must be one event that
both the schema's root and its `Event` definition accept; an unterminated last line (a
reader that stopped mid-line) is left out. Identical lines are checked once. The root must
also refuse a line of a kind that neither side defines, and, with --commands-from, accept
every command of a known kind that the document's example sessions show (lines starting
`> {`), and refuse those of an unknown kind. Fails when
a line does not validate, and when there is no line at all (nothing was checked).
"""
import json
import pathlib
import re
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("check-events: python3-jsonschema is missing (scripts/setup.sh installs it)")


def files(paths):
    for p in map(pathlib.Path, paths):
        if p.is_dir():
            yield from sorted(p.glob("*.jsonl"))
        elif p.exists():
            yield p


def problem(validator, value):
    errors = list(validator.iter_errors(value))
    # The best match names the line's own definition rather than the oneOf.
    return jsonschema.exceptions.best_match(errors).message if errors else None


def kinds(schema):
    """Every `t` that a definition of the schema names."""
    return {
        d["properties"]["t"]["const"]
        for d in schema["$defs"].values()
        if "const" in d.get("properties", {}).get("t", {})
    }


def check_root(schema, root, docs):
    """Failures of the root on lines whose verdict is known without running the bridge."""
    known = kinds(schema)
    failures = 0
    for unknown in ({"t": "no-such-kind"}, {"t": "Scan"}, {"text": "no kind"}):
        if root.is_valid(unknown):
            print(f"root schema: accepts {json.dumps(unknown)}, a kind nobody defines")
            failures += 1
    if docs:
        text = pathlib.Path(docs).read_text(encoding="utf-8")
        shown = re.findall(r"^> (\{.*\})\s*$", text, re.MULTILINE)
        if not shown:
            print(f"root schema: {docs} shows no command")
            failures += 1
        for line in shown:
            command = json.loads(line)
            if command.get("t") not in known:
                # An example of an unknown command: the root refuses it like the bridge.
                if root.is_valid(command):
                    print(f"{docs}: the root accepts the unknown command {line}")
                    failures += 1
                continue
            message = problem(root, command)
            if message:
                print(f"{docs}: {message}: {line}")
                failures += 1
    return failures


def main(argv):
    args = argv[1:]
    docs = None
    if "--commands-from" in args:
        at = args.index("--commands-from")
        docs = args[at + 1]
        del args[at : at + 2]
    if len(args) < 2:
        sys.exit(__doc__)
    schema = json.loads(pathlib.Path(args[0]).read_text(encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    root = jsonschema.Draft202012Validator(schema)
    events_only = {k: v for k, v in schema.items() if k not in ("oneOf", "anyOf")}
    events_only["oneOf"] = [{"$ref": "#/$defs/Event"}]
    events = jsonschema.Draft202012Validator(events_only)

    failures = check_root(schema, root, docs)
    seen = set()
    checked = 0
    for path in files(args[1:]):
        data = path.read_bytes()
        lines = data.split(b"\n")[:-1]  # the part after the last line feed is unfinished
        for number, raw in enumerate(lines, 1):
            if raw in seen:
                continue
            seen.add(raw)
            checked += 1
            where = f"{path}:{number}"
            try:
                event = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, json.JSONDecodeError) as e:
                print(f"{where}: not a JSON line ({e}): {raw[:200]!r}")
                failures += 1
                continue
            for name, validator in (("Event", events), ("root", root)):
                message = problem(validator, event)
                if message:
                    failures += 1
                    print(f"{where}: {name}: {message}: {raw[:300].decode('utf-8', 'replace')}")
    if checked == 0:
        sys.exit("check-events: no event lines found")
    print(f"check-events: {checked} distinct lines, {failures} invalid")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
