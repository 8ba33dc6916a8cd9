#!/usr/bin/env python3
"""Validates event lines against the protocol's JSON Schema.

usage: check-events.py SCHEMA FILE_OR_DIR...

Every complete line of every file (a directory: its *.jsonl files) must be one event that
the schema's `Event` definition accepts; an unterminated last line (a reader that stopped
mid-line) is left out. Identical lines are checked once. Fails when a line does not
validate, and when there is no line at all (nothing was checked).
"""
import json
import pathlib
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


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    schema = json.loads(pathlib.Path(argv[1]).read_text(encoding="utf-8"))
    jsonschema.Draft202012Validator.check_schema(schema)
    events_only = dict(schema, oneOf=[{"$ref": "#/$defs/Event"}])
    validator = jsonschema.Draft202012Validator(events_only)

    seen = set()
    checked = failures = 0
    for path in files(argv[2:]):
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
            errors = list(validator.iter_errors(event))
            if errors:
                failures += 1
                # The best match names the event's own definition rather than the oneOf.
                best = jsonschema.exceptions.best_match(errors)
                print(f"{where}: {best.message}: {raw[:300].decode('utf-8', 'replace')}")
    if checked == 0:
        sys.exit("check-events: no event lines found")
    print(f"check-events: {checked} distinct lines, {failures} invalid")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
