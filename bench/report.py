"""Prints the benchmark table from hyperfine's JSON export.

Usage: report.py RESULTS.json ROWS.tsv BYTES

ROWS.tsv has one line per command, in the order given to hyperfine:
SINK<TAB>ROLE<TAB>COMMAND, where SINK groups the rows that are compared with
each other ("null" or "pipe") and ROLE marks each group's "floor" and "cat"
row, the baselines of the two ratio columns.
"""

import json
import statistics
import sys


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Model", "Hardware"):
                    return value.strip()
    except OSError:
        pass
    return "unknown"


def main(results_path, rows_path, size):
    with open(results_path, encoding="utf-8") as f:
        results = json.load(f)["results"]
    with open(rows_path, encoding="utf-8") as f:
        rows = [line.rstrip("\n").split("\t", 2) for line in f if line.strip()]
    if len(rows) != len(results):
        sys.exit(f"report.py: {len(rows)} rows but {len(results)} results")

    table = []
    for (sink, role, command), result in zip(rows, results):
        if result["command"] != command:
            sys.exit(f"report.py: expected {command!r}, got {result['command']!r}")
        median = result.get("median")
        if median is None:
            median = statistics.median(result["times"])
        table.append((sink, role, command, median, len(result["times"])))

    base = {(sink, role): median for sink, role, _, median, _ in table}
    print(f"CPU: {cpu_model()}")
    print(f"input: {size} bytes ({size / 2**30:.2f} GiB)")
    runs = sorted({n for *_, n in table})
    print(f"timed runs per command: {', '.join(map(str, runs))}")
    print()

    width = max(len(command) for _, _, command, _, _ in table)
    header = f"{'command':<{width}}  {'median s':>9}  {'GB/s':>6}  {'x floor':>7}  {'x cat':>6}"
    print(header)
    print("-" * len(header))
    previous = None
    for sink, role, command, median, _ in table:
        if previous is not None and sink != previous:
            print()
        previous = sink

        def ratio(baseline):
            b = base.get((sink, baseline))
            return f"{median / b:.2f}" if b else "-"

        gbps = size / median / 1e9 if median > 0 else float("inf")
        print(
            f"{command:<{width}}  {median:>9.3f}  {gbps:>6.2f}  "
            f"{ratio('floor'):>7}  {ratio('cat'):>6}"
        )


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
