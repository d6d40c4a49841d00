"""The kernel levels as the kernel table of sepmask.cpp lists them.

The tests and the benchmark read the table from the source, so that a new
level or family reaches them with its rows.  A row is either a family's,
FAMILY_ROW("name", runs_here, sanitize, restore), or a portable one,
{"name", runs_here, sanitize, restore}; the table is best first.
"""

import re
from dataclasses import dataclass
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent / "sepmask.cpp"

# Each family by the row macro of its section: the ELF e_machine of the
# architecture it is built for, and that architecture's name as uname has it.
EM_X86_64, EM_AARCH64 = 62, 183
FAMILIES = {
    "X86_64_ROW": (EM_X86_64, "x86_64"),
    "NEON_ROW": (EM_AARCH64, "aarch64"),
}


@dataclass(frozen=True)
class Level:
    name: str  # as SEPMASK_KERNEL gives it
    family: str  # the row macro, or "" for a level every build has
    everywhere: bool  # every processor of the family runs it
    sanitize: str  # the kernels' function names
    restore: str


_ROW = re.compile(r'(?:(\w+)\(|\{)\s*"([^"]+)",\s*(\w+),\s*(\w+),\s*(\w+)\s*[)}]')


def read_table(source=SOURCE):
    """The rows of the kernel table, best first."""
    text = source.read_text()
    table = re.search(r"\bkernel_table\[\] = \{(.*?)\n\};", text, re.S)
    if not table:
        raise ValueError(f"no kernel_table in {source}")
    rows = list(_ROW.finditer(table.group(1)))
    # A row written another way would be left out of every test unseen.
    left = " ".join(_ROW.sub("", table.group(1)).replace(",", " ").split())
    if not rows or left:
        raise ValueError(f"rows of kernel_table in {source} not understood: {left!r}")
    return [Level(m[2], m[1] or "", m[3] == "runs_everywhere", m[4], m[5]) for m in rows]


TABLE = read_table()
BY_NAME = {level.name: level for level in TABLE}


def family_levels(family):
    """The level names a build of the family has, slowest first; the
    portable ones alone for ""."""
    return [level.name for level in reversed(TABLE) if level.family in ("", family)]


def family_of_machine(machine):
    """The family built for an ELF e_machine, or "" for none."""
    return next((f for f, (m, _) in FAMILIES.items() if m == machine), "")


def family_of_uname(name):
    """The family built for an architecture named as uname names it."""
    return next((f for f, (_, u) in FAMILIES.items() if u == name), "")


def cpu_flags():
    """This processor's features as /proc/cpuinfo lists them (flags on x86,
    Features on arm)."""
    with open("/proc/cpuinfo") as f:
        line = next((line for line in f if line.startswith(("flags", "Features"))), ":")
    return line.partition(":")[2].split()


def runnable(names, flags):
    """The levels of names (slowest first) that a processor with these
    flags runs: a level not every processor of its family has is named for
    the processor's flag."""
    return [name for name in names if BY_NAME[name].everywhere or name in flags]
