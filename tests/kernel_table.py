"""The kernel levels as README.md and sepmask.1 promise them, and the kernel
table of sepmask.cpp that has to keep the promise.

The levels' names (SEPMASK_KERNEL's values) and their order, each family's
slowest first, are the documents': the tests and the benchmark take them
from README, and test_kernels holds the man page and the table to it.  From
the table come only what the documents leave out, each level's kernels (by
function name) and whether every processor of its family runs it.  A row is
either a family's, FAMILY_ROW("name", runs_here, sanitize, restore), or a
portable one, {"name", runs_here, sanitize, restore}; the table is best
first.
"""

import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "sepmask.cpp"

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


# Where each document lists the levels, and how it marks a level's name.
README_LIST = (r"^`SEPMASK_KERNEL`, in the environment, rules out the kernels above a level:(.*?)\bUnset", r"`(\w+)`")
MAN_LIST = (r"^\.B SEPMASK_KERNEL\nRules out the kernels above a level:\n(.*?)^Unset", r"^\.BR? (\w+)")


def documented_levels(path, where):
    """The levels a document lists, slowest first, by family ("" for the
    portable ones): those before "then", and after it each architecture's,
    its "on ARCH" before its levels (the man page) or after them (README)."""
    span, name = where
    listed = re.search(span, path.read_text(), re.S | re.M)
    if not listed:
        raise ValueError(f"no list of SEPMASK_KERNEL's levels in {path}")
    tokens = [(m[1], m[2], m[3]) for m in re.finditer(rf"{name}|\b(then)\b|\bon ([\w-]+)", listed.group(1), re.M)]
    thens = [i for i, (_, then, _) in enumerate(tokens) if then]
    if len(thens) != 1 or any(level is None for level, _, _ in tokens[: thens[0]]):
        raise ValueError(f"{path}: SEPMASK_KERNEL's levels not understood: {listed.group(1)!r}")
    levels = {"": [level for level, _, _ in tokens[: thens[0]]]}
    rest = tokens[thens[0] + 1:]
    # Read backwards, an architecture named first comes after its levels.
    before = bool(rest) and rest[0][2] is not None
    group = []
    for level, _, arch in rest[::-1] if before else rest:
        if level:
            group.append(level)
            continue
        family = next((f for f, (_, u) in FAMILIES.items() if u == arch.replace("-", "_")), None)
        if family is None or family in levels or not group:
            raise ValueError(f"{path}: SEPMASK_KERNEL's levels on {arch!r} not understood")
        levels[family], group = group[::-1] if before else group, []
    if group:
        raise ValueError(f"{path}: SEPMASK_KERNEL's levels {group} have no architecture")
    return levels


TABLE = read_table()
BY_NAME = {level.name: level for level in TABLE}
PROMISED = documented_levels(ROOT / "README.md", README_LIST)
ALL_LEVELS = sorted(name for names in PROMISED.values() for name in names)


def family_levels(family):
    """The level names a build of the family has, slowest first; the
    portable ones alone for ""."""
    return PROMISED[""] + (PROMISED.get(family, []) if family else [])


def family_of_uname(name):
    """The family built for an architecture named as uname names it."""
    return next((f for f, (_, u) in FAMILIES.items() if u == name), "")


def cpu_flags():
    """This processor's features as /proc/cpuinfo lists them (flags on x86,
    Features on arm)."""
    with open("/proc/cpuinfo") as f:
        line = next((line for line in f if line.startswith(("flags", "Features"))), ":")
    return line.partition(":")[2].split()


def everywhere(name):
    """Whether every processor of the level's family runs it; a level the
    table lacks counts as one that needs its feature."""
    return name in BY_NAME and BY_NAME[name].everywhere


def runnable(names, flags):
    """The levels of names (slowest first) that a processor with these
    flags runs: a level not every processor of its family has is named for
    the processor's flag."""
    return [name for name in names if everywhere(name) or name in flags]
