#!/usr/bin/env python3
"""The time of every test case of a run, from the test programs' own reports.

Each GoogleTest program writes a JSON report when GTEST_OUTPUT names a
folder, and ctest a JUnit report of its entries with --output-junit (the
Makefile asks for the first where a program runs all its cases in one
process, the second where each case is an entry of its own: processes of
one program that start at once may pick the same report name); this reads
the reports in that folder, or the one JUnit file, and fails when one case took longer than the
limit, so that a slow case is seen in the run that adds it rather than as a
CI run that slowly grows past its time. The slowest cases are listed either
way.

  case-times.py FOLDER|FILE.xml LIMIT [--top N] [--what unit|cluster]

LIMIT is in seconds; 0 lists the cases and checks nothing. Exit 0 when every
case is within the limit (or no report was found: a run of no test program
is judged elsewhere), 1 when one is not, 2 for a report that cannot be read.
"""

import argparse
import json
import pathlib
import re
import sys
import xml.etree.ElementTree as ET


def seconds(text):
    # GoogleTest writes times as "0.123s".
    return float(text[:-1]) if text.endswith("s") else float(text)


def read_cases(folder):
    cases = []
    unreadable = []
    for report in sorted(pathlib.Path(folder).glob("*.json")):
        try:
            data = json.loads(report.read_text(encoding="utf-8", errors="replace"))
        except (OSError, ValueError):
            # A program killed while writing leaves half a report, and two
            # processes of one program (a case that starts its own program
            # again, or cases run side by side) may pick the same name at
            # once; their own results are what the run shows.
            unreadable.append(report.name)
            continue
        program = re.sub(r"_[0-9]+$", "", report.stem)
        for suite in data.get("testsuites", []):
            for case in suite.get("testsuite", []):
                if case.get("result") == "SKIPPED" or case.get("status") == "NOTRUN":
                    continue
                try:
                    t = seconds(case.get("time", "0s"))
                except ValueError:
                    print(f"case-times: {report.name}: bad time {case.get('time')!r}", file=sys.stderr)
                    sys.exit(2)
                cases.append((t, program, f"{suite.get('name', '?')}.{case.get('name', '?')}"))
    if unreadable:
        print(f"case-times: {len(unreadable)} of the reports could not be read (two writers or a killed program),"
              f" e.g. {unreadable[0]}", file=sys.stderr)
    return cases


def read_junit(path):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as err:
        print(f"case-times: {path}: unreadable report ({err})", file=sys.stderr)
        sys.exit(2)
    cases = []
    for case in root.iter("testcase"):
        if case.get("status") in ("notrun", "disabled") or case.find("skipped") is not None:
            continue
        try:
            t = float(case.get("time", "0"))
        except ValueError:
            print(f"case-times: {path}: bad time {case.get('time')!r}", file=sys.stderr)
            sys.exit(2)
        cases.append((t, "", case.get("name", "?")))
    return cases


def main():
    ap = argparse.ArgumentParser(description="Check the time of every test case of a run.")
    ap.add_argument("folder")
    ap.add_argument("limit", type=float)
    ap.add_argument("--top", type=int, default=5)
    ap.add_argument("--what", default="test")
    args = ap.parse_args()

    if args.folder.endswith(".xml"):
        cases = read_junit(args.folder) if pathlib.Path(args.folder).exists() else []
    else:
        cases = read_cases(args.folder)
    if not cases:
        return 0
    cases.sort(reverse=True)
    print(f"== slowest {args.what} cases of {len(cases)} (limit {args.limit:g} s a case)")
    for t, program, name in cases[: args.top]:
        print(f"  {t:8.2f} s  {name}" + (f"  ({program})" if program else ""))
    over = [c for c in cases if args.limit > 0 and c[0] > args.limit]
    for t, program, name in over:
        where = f" ({program})" if program else ""
        print(f"case-times: {name}{where} took {t:.1f} s, over the {args.what} limit of {args.limit:g} s: "
              "make it faster at its cause, or split it", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
