"""Times sepmask at each kernel level against the copy floor, interleaved.

Usage: levels.py SEPMASK COPY_FLOOR INPUT SANITIZED RUNS [LEVEL...]

With no LEVEL, every level this processor runs.

Each timed run of sepmask (SEPMASK_KERNEL=LEVEL, sanitizing INPUT or
restoring SANITIZED into /dev/null) comes right after a run of the copy
floor on the same file, and its ratio is taken to that floor run, so that a
drift of the machine's speed over the minutes of the benchmark (a neighbour
on the host, the clock) moves both alike.  The order of the commands is
rotated from round to round.  The table gives the median ratio over the
RUNS rounds with the lowest and highest, and the median time.
"""

import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

# The levels come from the kernel table in sepmask.cpp, as the tests read it.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from kernel_table import cpu_flags, family_levels, family_of_uname, runnable


def machine_levels():
    """The kernel levels of this processor, slowest first."""
    return runnable(family_levels(family_of_uname(platform.machine())), cpu_flags())


def timed(argv, env):
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        subprocess.run(argv, stdout=sink, env=env, check=True)
        return time.perf_counter() - start


def main(sepmask, floor, input_csv, sanitized, runs, levels):
    base = {k: v for k, v in os.environ.items() if k != "SEPMASK_KERNEL"}
    jobs = []
    for level in levels:
        env = {**base, "SEPMASK_KERNEL": level}
        jobs.append((level, "sanitize", [sepmask, input_csv], input_csv, env))
        jobs.append((level, "restore", [sepmask, "-u", sanitized], sanitized, env))
    ratios = {(level, mode): [] for level, mode, *_ in jobs}
    seconds = {key: [] for key in ratios}
    # One untimed round brings everything into the page cache and the caches.
    for _, _, argv, source, env in jobs:
        timed([floor, source], base)
        timed(argv, env)
    for r in range(runs):
        for level, mode, argv, source, env in jobs[r % len(jobs):] + jobs[: r % len(jobs)]:
            floor_s = timed([floor, source], base)
            s = timed(argv, env)
            ratios[level, mode].append(s / floor_s)
            seconds[level, mode].append(s)

    print(f"kernel levels against the copy floor: median (min-max) of {runs} interleaved pairs")
    print(f"{'level':<10} {'sanitize x floor':>20} {'restore x floor':>20} {'sanitize s':>11} {'restore s':>10}")
    for level in levels:
        cells = []
        for mode in ("sanitize", "restore"):
            r = ratios[level, mode]
            cells.append(f"{statistics.median(r):.2f} ({min(r):.2f}-{max(r):.2f})")
        times = [f"{statistics.median(seconds[level, mode]):.3f}" for mode in ("sanitize", "restore")]
        print(f"{level:<10} {cells[0]:>20} {cells[1]:>20} {times[0]:>11} {times[1]:>10}")


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    main(*sys.argv[1:5], int(sys.argv[5]), sys.argv[6:] or machine_levels())
