#!/usr/bin/env python3
"""Generates the management API's data model from its schema.

    apigen.py --out DIR [--record-shards N | --consts | --client N] SCHEMA_FILE...

Reads the schema files (grammar: sarn-types/schema/README.md), checks them and
writes into DIR the C++ data model (api_types.h, api_records.h, api_enums.cpp,
api_refs.cpp, api_containers.cpp, api_records_<i>.cpp for i < N,
api_catalogue.cpp) and the schema as data (api.json); with --consts, the error
codes and alerts of the sarn-consts library instead (api_errors.h,
api_errors.cpp, api_messages.h, api_messages.cpp); with --client N, the
management-API client's class records and method tables (client_records.h,
client_methods_<i>.cpp for i < N, client_catalogue.cpp) and its test sweep
(client_sweep_<i>.cpp). A malformed or
inconsistent schema is refused with "<file>:<line>: <message>" on standard
error and exit status 1, and nothing is written. Files whose content would not
change are left untouched.

The parts: schema.py reads and checks the schema, model_output.py writes the
data model and the constants, client_output.py the client, cpp_text.py holds
the C++ text they share. Python 3 standard library only.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # the generator runs from the source tree, which it leaves as it is

from client_output import client_outputs  # noqa: E402
from model_output import consts_outputs, model_outputs  # noqa: E402
from schema import Schema, SchemaError  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description="Generates the management API's data model from its schema.")
    ap.add_argument("--out", required=True, help="directory of the generated files")
    ap.add_argument("--record-shards", type=int, default=4, help="number of record translation units")
    ap.add_argument("--consts", action="store_true",
                    help="write the error codes and alerts (api_errors.h/.cpp, api_messages.h/.cpp) "
                         "instead of the data model")
    ap.add_argument("--client", type=int, metavar="N",
                    help="write the client's class records, method tables in N units and test sweep instead of "
                         "the data model")
    ap.add_argument("schema", nargs="+", help="schema files")
    args = ap.parse_args(argv)
    s = Schema()
    try:
        s.read(args.schema)
    except SchemaError as e:
        print(e, file=sys.stderr)
        return 1
    try:
        if args.consts:
            outputs = consts_outputs(s)
        elif args.client:
            outputs = client_outputs(s, args.client)
        else:
            outputs = model_outputs(s, args.record_shards)
    except SchemaError as e:
        print(e, file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for name, text in outputs.items():
        write_if_changed(os.path.join(args.out, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
