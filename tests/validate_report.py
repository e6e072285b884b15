#!/usr/bin/env python3
"""Checks tarvelo JSON reports against docs/report.schema.json.

usage: validate_report.py SCHEMA REPORT...

Prints nothing and exits 0 when every report is valid. Otherwise prints one
line per problem, "REPORT: at /json/pointer: message", and exits 1; a schema
or report that cannot be read or parsed exits 2. Needs python3-jsonschema
(Debian 12 has 4.10, which knows draft 2020-12).

The reports are parsed as strictly as any reader may: a key twice in one
object, or NaN and Infinity (not JSON), are errors, not silently accepted.
"""
import json
import sys

import jsonschema


class ReportUnreadable(Exception):
    pass


def strict_object(pairs):
    keys = [key for key, _ in pairs]
    for key in keys:
        if keys.count(key) > 1:
            raise ReportUnreadable(f"key {key!r} appears twice in one object")
    return dict(pairs)


def not_json(constant):
    raise ReportUnreadable(f"{constant} is not JSON")


def load_strictly(path):
    try:
        with open(path, "rb") as file:
            text = file.read().decode("utf-8")  # strict: invalid UTF-8 is an error
        return json.loads(text, object_pairs_hook=strict_object, parse_constant=not_json)
    except (OSError, UnicodeDecodeError, ValueError, ReportUnreadable) as error:
        raise ReportUnreadable(f"{path}: cannot read as strict JSON: {error}") from error


def pointer(path):
    return "/" + "/".join(str(part) for part in path)


def rule_of(error, schema):
    """The description of the rule across fields that `error` broke, if any:
    jsonschema's own message for those says only which keyword failed."""
    where = list(error.absolute_schema_path)
    if len(where) >= 2 and where[0] == "allOf":
        return schema["allOf"][where[1]].get("description")
    return None


def problems_of(validator, path):
    report = load_strictly(path)
    errors = sorted(validator.iter_errors(report), key=lambda error: list(map(str, error.absolute_path)))
    problems = []
    for error in errors:
        problem = f"{path}: at {pointer(error.absolute_path)}: {error.message}"
        rule = rule_of(error, validator.schema)
        problems.append(problem + (f" (rule: {rule})" if rule else ""))
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        schema = load_strictly(argv[1])
        jsonschema.Draft202012Validator.check_schema(schema)
    except (ReportUnreadable, jsonschema.SchemaError) as error:
        print(f"{argv[1]}: not a usable schema: {error}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    try:
        for path in argv[2:]:
            problems += problems_of(validator, path)
    except ReportUnreadable as error:
        print(error)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
