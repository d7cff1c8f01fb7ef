#!/usr/bin/env python3
"""Runs the schema generator on every case under a folder.

    schema_cases.py APIGEN CASES_DIR

A case is a folder of schema files. When it holds a file `expect`, the
generator must fail with exit status 1 and print exactly its first line on
standard error (paths relative to the case folder). Otherwise it must succeed
and write an api.json equal to the case's `api.json`. A file `args` holds
further arguments of the generator (e.g. --consts), on one line.
"""

import json
import os
import subprocess
import sys
import tempfile


def run_case(apigen, case):
    files = sorted(os.path.join(root, f)[len(case) + 1:] for root, _, fs in os.walk(case)
                   for f in fs if f.endswith(".api"))
    args = []
    if os.path.exists(os.path.join(case, "args")):
        with open(os.path.join(case, "args"), encoding="utf-8") as f:
            args = f.readline().split()
    with tempfile.TemporaryDirectory() as out:
        p = subprocess.run([sys.executable, apigen, "--out", out, *args, *files], cwd=case, capture_output=True,
                           text=True)
        expect = os.path.join(case, "expect")
        if os.path.exists(expect):
            with open(expect, encoding="utf-8") as f:
                want = f.readline().rstrip("\n")
            got = p.stderr.rstrip("\n")
            if p.returncode != 1 or got != want or os.listdir(out):
                return f"want status 1 and '{want}', got status {p.returncode} and '{got}'"
            return None
        if p.returncode != 0:
            return f"refused: {p.stderr.strip()}"
        with open(os.path.join(out, "api.json"), encoding="utf-8") as f:
            got = json.load(f)
        with open(os.path.join(case, "api.json"), encoding="utf-8") as f:
            want = json.load(f)
        if got != want:
            return f"api.json differs:\n{json.dumps(got, indent=1)}"
        return None


def main(apigen, cases):
    failed = 0
    names = sorted(os.listdir(cases))
    for name in names:
        problem = run_case(apigen, os.path.join(cases, name))
        print(f"{'FAIL' if problem else 'ok  '} {name}" + (f": {problem}" if problem else ""))
        failed += problem is not None
    print(f"{len(names) - failed}/{len(names)} cases passed")
    return 1 if failed or not names else 0


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
