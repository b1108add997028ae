#!/usr/bin/env python3
"""Big-table checks of the kyvo tool: time to the first row of `kyvo dump`, peak memory
of `kyvo import` and `kyvo dump`, and `kyvo count` side by side with SQLite's
`SELECT count(*)`, at a given number of rows (default 1,000,000).

    python3 bench/first_row.py [--kyvo PATH] [--rows N] [--dir D]

Makes a table people(id int64, name 32byte, score int32, city 16byte), imports N JSON
lines into it (peak memory read with /usr/bin/time -v), dumps it whole to /dev/null (peak
memory and time), then runs `kyvo dump DB people` five times reading only its first
line, as `| head -1` does, and prints the time from start to that line. Then it loads the
same rows into an SQLite file (Python's sqlite3 module) and times, as whole processes, the
best of five runs of `kyvo count DB people [--where "score >= 90"]` against
`sqlite3 FILE "SELECT count(*) FROM people [WHERE score >= 90]"`. The limits: first row
under 50 ms; peak memory at most the cache (64 MiB) plus 32 MiB; each count within 2 times
SQLite's.
"""

import argparse
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

CACHE_MIB = 64
LIMIT_MIB = CACHE_MIB + 32


def peak_rss_mib(cmd, stdin=None):
    """Runs cmd under /usr/bin/time -v; returns (peak RSS in MiB, seconds)."""
    t0 = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=False)
    secs = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit(f"first_row.py: {' '.join(cmd)} failed:\n{p.stderr}")
    kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    return kib / 1024, secs


def best_of(cmd, runs=5):
    """The best wall time in seconds of `runs` runs of cmd, and its output."""
    best, out = None, ""
    for _ in range(runs):
        t0 = time.monotonic()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           check=False)
        secs = time.monotonic() - t0
        if p.returncode != 0:
            sys.exit(f"first_row.py: {' '.join(cmd)} failed:\n{p.stderr}")
        best, out = (secs, p.stdout.strip()) if best is None or secs < best else (best, out)
    return best, out


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kyvo", default=os.path.join(repo, "build-bench", "kyvo"))
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--dir", help="where the scratch files go (default $TMPDIR or /tmp)")
    args = ap.parse_args()
    kyvo = os.path.abspath(args.kyvo)

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        db = os.path.join(tmp, "big.kyvo")
        lines = os.path.join(tmp, "rows.jsonl")
        with open(lines, "w") as f:
            for i in range(1, args.rows + 1):
                f.write(f'{{"id": {i}, "name": "person {i}", "score": {(i * 7919) % 100}, '
                        f'"city": "city {i % 1000}"}}\n')
        subprocess.run([kyvo, "create", db, "people", "id:int64", "name:32byte", "score:int32",
                        "city:16byte"], check=True, stdout=subprocess.DEVNULL)
        with open(lines) as f:
            imp_mib, imp_s = peak_rss_mib([kyvo, "import", db, "people", "--quiet"], stdin=f)
        dump_mib, dump_s = peak_rss_mib([kyvo, "dump", db, "people"])
        firsts = []
        for _ in range(5):
            t0 = time.monotonic()
            p = subprocess.Popen([kyvo, "dump", db, "people"], stdout=subprocess.PIPE)
            line = p.stdout.readline()
            firsts.append((time.monotonic() - t0) * 1000)
            p.kill()
            p.wait()
            if not line:
                sys.exit("first_row.py: dump printed nothing")
        size_mb = os.path.getsize(db) / 1e6

        sq = os.path.join(tmp, "big.sqlite")
        con = sqlite3.connect(sq)
        con.execute("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, score INTEGER, "
                    "city TEXT)")
        con.executemany("INSERT INTO people VALUES (?, ?, ?, ?)",
                        ((i, f"person {i}", (i * 7919) % 100, f"city {i % 1000}")
                         for i in range(1, args.rows + 1)))
        con.commit()
        con.close()
        counts = []
        for label, kyvo_args, where in (("count", [], ""),
                                        ("count --where", ["--where", "score >= 90"],
                                         " WHERE score >= 90")):
            k_s, k_out = best_of([kyvo, "count", db, "people"] + kyvo_args)
            s_s, s_out = best_of(["sqlite3", sq, "SELECT count(*) FROM people" + where])
            if k_out.split()[-1] != s_out:
                sys.exit(f"first_row.py: {label}: kyvo says {k_out}, SQLite {s_out}")
            counts.append((label, k_s, s_s))

    print(f"{args.rows} rows, file {size_mb:.0f} MB")
    print(f"import: peak {imp_mib:.0f} MiB, {imp_s:.1f} s (limit {LIMIT_MIB} MiB)")
    print(f"dump:   peak {dump_mib:.0f} MiB, {dump_s:.1f} s (limit {LIMIT_MIB} MiB)")
    print("dump | head -1: first row after " + ", ".join(f"{t:.0f}" for t in firsts)
          + " ms (limit 50 ms)")
    for label, k_s, s_s in counts:
        print(f"{label}: kyvo {k_s * 1000:.1f} ms, SQLite {s_s * 1000:.1f} ms, "
              f"kyvo/SQLite {k_s / s_s:.2f} (limit 2)")
    ok = (imp_mib <= LIMIT_MIB and dump_mib <= LIMIT_MIB and min(firsts) < 50
          and all(k_s <= 2 * s_s for _, k_s, s_s in counts))
    print("within the limits" if ok else "OUTSIDE the limits")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
