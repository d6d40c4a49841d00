"""Times sepmask at each kernel level against the copy floor, interleaved.

Usage: levels.py SEPMASK COPY_FLOOR INPUT SANITIZED RUNS [LEVEL...]

With no LEVEL, every level this processor runs.

Each timed run of sepmask (SEPMASK_KERNEL=LEVEL, sanitizing INPUT or
restoring SANITIZED into /dev/null) comes right after a run of the copy
floor on the same file, and its ratio is taken to that floor run, so that a
drift of the machine's speed over the minutes of the benchmark (a neighbour
on the host, the clock) moves both alike.  The order of the commands is
rotated from round to round.  The table gives the median ratio over the
RUNS rounds with the lowest and highest, and the median wall, user and
system times: user time is the kernels' work, system time the reads and
writes, which the copy floor's row shows alone.
"""

import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

# The levels are README's, and those this processor runs are found from its
# features, as the tests find them (tests/kernel_table.py).
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from kernel_table import cpu_flags, family_levels, family_of_uname, runnable


def machine_levels():
    """The kernel levels of this processor, slowest first."""
    family = family_of_uname(platform.machine())
    return runnable(family_levels(family), cpu_flags(family))


def timed(argv, env):
    """Wall, user and system seconds of one run."""
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=sink, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise subprocess.CalledProcessError(proc.returncode, argv)
        return wall, usage.ru_utime, usage.ru_stime


def main(sepmask, floor, input_csv, sanitized, runs, levels):
    base = {k: v for k, v in os.environ.items() if k != "SEPMASK_KERNEL"}
    jobs = []
    for level in levels:
        env = {**base, "SEPMASK_KERNEL": level}
        jobs.append((level, "sanitize", [sepmask, input_csv], input_csv, env))
        jobs.append((level, "restore", [sepmask, "-u", sanitized], sanitized, env))
    ratios = {(level, mode): [] for level, mode, *_ in jobs}
    times = {key: [] for key in [*ratios, ("floor", "sanitize"), ("floor", "restore")]}
    # One untimed round brings everything into the page cache and the caches.
    for _, _, argv, source, env in jobs:
        timed([floor, source], base)
        timed(argv, env)
    for r in range(runs):
        for level, mode, argv, source, env in jobs[r % len(jobs):] + jobs[: r % len(jobs)]:
            floor_run = timed([floor, source], base)
            run = timed(argv, env)
            ratios[level, mode].append(run[0] / floor_run[0])
            times[level, mode].append(run)
            times["floor", mode].append(floor_run)

    def medians(key):
        return " ".join(f"{statistics.median(t[i] for t in times[key]):6.3f}" for i in range(3))

    print(f"kernel levels against the copy floor: median (min-max) of {runs} interleaved pairs;")
    print("seconds as wall, user and system time")
    print(f"{'level':<10} {'sanitize x floor':>20} {'restore x floor':>20}   {'sanitize s (wall user sys)':>26}   {'restore s (wall user sys)':>26}")
    print(f"{'floor':<10} {'1.00':>20} {'1.00':>20}   {medians(('floor', 'sanitize')):>26}   {medians(('floor', 'restore')):>26}")
    for level in levels:
        cells = []
        for mode in ("sanitize", "restore"):
            r = ratios[level, mode]
            cells.append(f"{statistics.median(r):.2f} ({min(r):.2f}-{max(r):.2f})")
        print(f"{level:<10} {cells[0]:>20} {cells[1]:>20}   {medians((level, 'sanitize')):>26}   {medians((level, 'restore')):>26}")


if __name__ == "__main__":
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    main(*sys.argv[1:5], int(sys.argv[5]), sys.argv[6:] or machine_levels())
