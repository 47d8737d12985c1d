#!/usr/bin/env python3
"""Validates quarvel results files (--export-json) against share/results.schema.json.

    validate_results.py FILE...

Exit status: 0 when every file is valid, 1 when one is not (the errors on standard error), 77
when python3-jsonschema is not installed (a test skips then).
"""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:
    print("validate_results: python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(77)

SCHEMA = pathlib.Path(__file__).resolve().parents[2] / "share" / "results.schema.json"


def main(paths):
    schema = json.loads(SCHEMA.read_text())
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    status = 0
    for path in paths:
        try:
            document = json.loads(pathlib.Path(path).read_text(), parse_constant=reject_constant)
        except (OSError, ValueError) as error:
            print(f"{path}: not JSON: {error}", file=sys.stderr)
            status = 1
            continue
        for error in validator.iter_errors(document):
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"{path}: /{where}: {error.message}", file=sys.stderr)
            status = 1
    return status


def reject_constant(name):
    # NaN and Infinity are no JSON, though Python's reader takes them.
    raise ValueError(f"{name} is not JSON")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
