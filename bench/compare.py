#!/usr/bin/env python3
"""Runs the kyvo/SQLite benchmark suite and prints a side-by-side table (Markdown).

Workload 1 (bulk insert) runs once per side in a child process of its own, so that the
peak resident memory the parent reads from the child's resource usage (wait4) belongs to
that side's bulk insert alone. The other workloads run in four more children: 1b, 2 to
8 and 11, the synced commits of 9 and 10 (where SQLite also runs in WAL mode), and the
updates and deletes of 12.

    python3 bench/compare.py [--bench PATH] [--rows N] [--dir D] [--json OUT]
                             [--only GROUP[,GROUP...]]

--only runs only the named groups of workloads (insert, random, reads, commits, changes,
scans) and prints only their rows. "scans" is the part of "reads" run at ten million rows:
full read, point lookup and the unindexed filter (run one or the other, not both).

Progress from the benchmark binary goes to stderr; the table goes to stdout.
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile

SIDES = ("kyvo", "sqlite")

# (benchmark family, label, how the figure is shown: "total" = time per run with rows/s,
# "op" = time per operation, "batch" = time per iteration divided by its "ops" counter[,
# the SQLite side to compare with, "sqlite" when absent])
WORKLOADS = [
    ("w1_bulk_insert", "1. bulk insert, {rows} rows, automatic keys", "total"),
    ("w1b_bulk_insert_random_keys", "1b. bulk insert, {rows} rows, explicit keys in random order",
     "total"),
    ("w2_full_read", "2. full read: FindAll / SELECT * ({rows} rows)", "total"),
    ("w3_point_lookup", "3. point lookup by key", "op"),
    ("w4_key_range", "4. key range, 100 consecutive keys", "op"),
    ("w5_filter_unindexed", "5. filter Score >= 90, unindexed (10% match)", "total"),
    ("w6_secondary_index_eq", "6. City = c through a secondary index (~100 rows)", "op"),
    ("w11a_count", "11a. count every row: Count() / SELECT count(*)", "total"),
    ("w11b_count_filtered", "11b. count Score >= 90, unindexed: Count() / count(*) WHERE", "total"),
    ("w7a_add_column", "7a. add a column + first query (one row by key)", "op"),
    ("w7b_drop_column", "7b. drop a column + first query (one row by key)", "op"),
    ("w8_reopen_find_all", "8. reopen + first FindAll / SELECT *", "total"),
    ("w9_single_row_commits",
     "9. 1000 single-row commits, each synced (SQLite: rollback journal, synchronous=FULL)",
     "total"),
    ("w9_single_row_commits", "9w. the same, SQLite in WAL mode, synchronous=FULL", "total",
     "sqlite_wal"),
    ("w10_bulk_insert_one_transaction",
     "10. bulk insert, {rows} rows, one synced transaction (SQLite: rollback journal, "
     "synchronous=FULL)", "total"),
    ("w10_bulk_insert_one_transaction", "10w. the same, SQLite in WAL mode, synchronous=FULL",
     "total", "sqlite_wal"),
    ("w12a_update_by_key", "12a. update by key: Score of one random key", "batch"),
    ("w12b_update_by_city_index",
     "12b. update through a secondary index: Score WHERE City = c (~100 rows)", "batch"),
    ("w12c_delete_by_key", "12c. delete by key: one random key", "batch"),
    ("w12d_delete_key_range", "12d. delete of a key range: 1% of the rows in one statement",
     "batch"),
]

# The child runs: (group name, benchmark filter, side whose peak memory it measures).
RUNS = ([("insert", f"^w1_bulk_insert/{side}/", side) for side in SIDES]
        + [("random", "^w1b_", None), ("reads", "^w[2-8]|^w11", None),
           ("commits", "^w9_|^w10_", None), ("changes", "^w12", None),
           # The reads of the largest size: full read, point lookup, unindexed filter.
           ("scans", "^w2_|^w3_|^w5_", None)])

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_rate(per_s):
    for unit, scale in (("M", 1e6), ("k", 1e3)):
        if per_s >= scale:
            return f"{per_s / scale:.3g} {unit} rows/s"
    return f"{per_s:.3g} rows/s"


def fmt_bytes(n):
    for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n:.3g} B"


def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    r = a / b
    return f"{r:.3g}×"


def run_child(argv):
    """Runs argv with its stdout sent to our stderr; returns (exit code, peak RSS bytes)."""
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, 2, 1)])
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024  # ru_maxrss is in KiB


def machine():
    mem = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.cpu_count(), mem


def git_commit(repo):
    try:
        return subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", default=os.path.join(repo, "build-bench", "bench", "kyvo_bench"),
                    help="the benchmark binary (default: build-bench/bench/kyvo_bench)")
    ap.add_argument("--rows", type=int, default=100000, help="rows per data set (default 100000)")
    ap.add_argument("--dir", help="where scratch databases go (default $TMPDIR or /tmp)")
    ap.add_argument("--json", help="also write the merged Google Benchmark results here")
    ap.add_argument("--only", help="comma-separated groups to run: "
                    + ", ".join(dict.fromkeys(g for g, _, _ in RUNS)))
    args = ap.parse_args()
    groups = set(args.only.split(",")) if args.only else None
    if groups is not None and not groups <= {g for g, _, _ in RUNS}:
        ap.error(f"--only: unknown group in {args.only!r}")

    common = [os.path.abspath(args.bench), f"--rows={args.rows}"]
    if args.dir:
        common.append(f"--dir={args.dir}")

    results = {}  # (family, side) -> benchmark record
    peak_rss = {}
    contexts = []
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        runs = [(p, s) for g, p, s in RUNS if groups is None or g in groups]
        for i, (pattern, rss_side) in enumerate(runs):
            out = os.path.join(tmp, f"run{i}.json")
            code, rss = run_child(common + [f"--benchmark_filter={pattern}",
                                            f"--benchmark_out={out}",
                                            "--benchmark_out_format=json"])
            if code != 0:
                print(f"compare.py: {pattern}: the benchmark exited with status {code}",
                      file=sys.stderr)
                failed = True
                continue
            if rss_side:
                peak_rss[rss_side] = rss
            with open(out) as f:
                data = json.load(f)
            contexts.append(data["context"])
            for b in data["benchmarks"]:
                family, side = b["name"].split("/")[:2]
                results[(family, side)] = b
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"contexts": contexts, "benchmarks": list(results.values()),
                           "peak_rss_bytes": peak_rss}, f, indent=2)

    cpus, mem = machine()
    date = datetime.date.today().isoformat()
    load = contexts[0]["load_avg"][0] if contexts and contexts[0].get("load_avg") else None
    commit = git_commit(repo)
    version = contexts[0].get("sqlite_version", "") if contexts else ""
    print(f"kyvo vs SQLite {version}".rstrip()
          + f", {args.rows} rows, run on {date}: {cpus} cores, {fmt_bytes(mem)} RAM"
          + (f", load average {load:.1f} at start" if load is not None else "")
          + (f", commit {commit}" if commit else ""))
    print()
    print("| workload | kyvo | SQLite | kyvo/SQLite |")
    print("|---|---|---|---|")

    def figure(b, how):
        if b is None:
            return "not run", None
        if b.get("error_occurred"):
            return "error: " + b.get("error_message", "?"), None
        ns = b["real_time"] * UNIT_NS[b["time_unit"]]
        text = fmt_time(ns)
        if how == "total":
            text += " (" + fmt_rate(b.get("items_per_second", 0)) + ")"
        elif how == "batch":
            ns /= b.get("ops", 1) or 1
            text = fmt_time(ns) + " per op"
        else:
            text += " per op"
        return text, ns

    for family, label, how, *other in WORKLOADS:
        k_b = results.get((family, "kyvo"))
        s_b = results.get((family, other[0] if other else "sqlite"))
        if groups is not None and k_b is None and s_b is None:
            continue
        k_text, k_ns = figure(k_b, how)
        s_text, s_ns = figure(s_b, how)
        print(f"| {label.format(rows=args.rows)} | {k_text} | {s_text} | "
              f"{fmt_ratio(k_ns, s_ns)} |")

    def counter(family, side, name):
        b = results.get((family, side))
        return b.get(name) if b and not b.get("error_occurred") else None

    k_rss, s_rss = peak_rss.get("kyvo"), peak_rss.get("sqlite")
    if groups is not None and "insert" not in groups:
        print()
        print("Times are wall-clock (Google Benchmark real time); kyvo/SQLite > 1 means kyvo "
              "takes longer.")
        return 1 if failed else 0
    print(f"| peak resident memory of workload 1 (own process) | "
          f"{fmt_bytes(k_rss) if k_rss else '–'} | {fmt_bytes(s_rss) if s_rss else '–'} | "
          f"{fmt_ratio(k_rss, s_rss)} |")
    for family, after in (("w1_bulk_insert", "1"), ("w1b_bulk_insert_random_keys", "1b")):
        k_bpr = counter(family, "kyvo", "bytes_per_row")
        s_bpr = counter(family, "sqlite", "bytes_per_row")
        print(f"| database file size per row (after workload {after}) | "
              f"{fmt_bytes(k_bpr) if k_bpr else '–'} | {fmt_bytes(s_bpr) if s_bpr else '–'} | "
              f"{fmt_ratio(k_bpr, s_bpr)} |")
    print()
    print("Times are wall-clock (Google Benchmark real time); kyvo/SQLite > 1 means kyvo "
          "takes longer or uses more.")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
