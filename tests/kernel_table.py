"""The kernel levels as README.md and sepmask.1 promise them, and the kernel
table of sepmask.cpp that has to keep the promise.

The levels' names (SEPMASK_KERNEL's values) and their order, each family's
slowest first, are the documents': the tests and the benchmark take them
from README, and test_kernels holds the man page and the table to it.  From
the table come only what the documents leave out, each level's kernels (by
function name), and whether its row asks the processor, which test_kernels
holds to the levels every processor runs.  A row is either a family's,
FAMILY_ROW("name", runs_here, sanitize, restore), or a portable one,
{"name", runs_here, sanitize, restore}; the table is best first.

What the tests know of each family is here too, an entry a family: the
executables built for it, the level every processor of it runs, and how
its processors name their features, natively and under an emulator; and
from them the levels a binary under test has and the best its processor
runs, which --every-kernel runs it up to.
"""

import re
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "sepmask.cpp"


def cpuinfo_words(field):
    """The words of /proc/cpuinfo's first line for this field."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            name, sep, words = line.partition(":")
            if sep and name.strip() == field:
                return words.split()
    return []


def emulated_x86_flags(emulator):
    """The features of the x86-64 processor a qemu-user command plays."""
    # qemu-user passes the host's /proc/cpuinfo through; glibc's loader asks
    # the emulated processor itself, and lists what it found usable, CPUID
    # leaf 7's EBX among it.
    out = subprocess.run([*emulator, "/lib64/ld-linux-x86-64.so.2", "--list-diagnostics"],
                         capture_output=True, text=True, check=True).stdout
    leaf7_ebx = re.search(r"^x86\.cpu_features\.features\[0x1\]\.active\[0x1\]=(0x[0-9a-f]+)$", out, re.M)
    assert leaf7_ebx, out
    bits = int(leaf7_ebx.group(1), 16)
    return [name for name, bit in (("avx2", 5), ("avx512bw", 30)) if bits >> bit & 1]


@dataclass(frozen=True)
class Family:
    machine: int  # the ELF e_machine of the architecture it is built for
    uname: str  # that architecture as uname -m names it
    # The level every processor of the family runs.  Stated here, not read
    # from the table under test: a baseline row that asked the processor
    # would fall to the portable kernels on the oldest ones, and tests that
    # took the table's word would expect that.
    baseline: str
    # The processor's features, named as the levels that need them are:
    # this one's, and, where the tests run the family under an emulator
    # that plays a processor with fewer, that processor's.
    features: Callable[[], list]
    emulated_features: Optional[Callable[[tuple], list]] = None


# Each family by the row macro of its section.
EM_386, EM_X86_64, EM_AARCH64 = 3, 62, 183
FAMILIES = {
    "X86_64_ROW": Family(EM_X86_64, "x86_64", "sse2", lambda: cpuinfo_words("flags"), emulated_x86_flags),
    "NEON_ROW": Family(EM_AARCH64, "aarch64", "neon", lambda: cpuinfo_words("Features")),
}


def family_of_uname(name):
    """The family built for an architecture named as uname names it."""
    return next((f for f, family in FAMILIES.items() if family.uname == name), "")


@dataclass(frozen=True)
class Level:
    name: str  # as SEPMASK_KERNEL gives it
    family: str  # the row macro, or "" for a level every build has
    everywhere: bool  # the row runs without asking the processor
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
        family = family_of_uname(arch.replace("-", "_"))
        if not family or family in levels or not group:
            raise ValueError(f"{path}: SEPMASK_KERNEL's levels on {arch!r} not understood")
        levels[family], group = group[::-1] if before else group, []
    if group:
        raise ValueError(f"{path}: SEPMASK_KERNEL's levels {group} have no architecture")
    return levels


TABLE = read_table()
BY_NAME = {level.name: level for level in TABLE}
PROMISED = documented_levels(ROOT / "README.md", README_LIST)
ALL_LEVELS = sorted(name for names in PROMISED.values() for name in names)
# The levels every processor of their family runs: the portable ones and
# each family's baseline.
EVERYWHERE = {*PROMISED[""], *(family.baseline for family in FAMILIES.values())}


def family_levels(family):
    """The level names a build of the family has, slowest first; the
    portable ones alone for ""."""
    return PROMISED[""] + (PROMISED.get(family, []) if family else [])


def cpu_flags(family):
    """This processor's features as the family names them."""
    return FAMILIES[family].features() if family else []


def everywhere(name):
    """Whether every processor of the level's family runs it."""
    return name in EVERYWHERE


def runnable(names, flags):
    """The levels of names (slowest first) that a processor with these
    flags runs: a level not every processor of its family has is named for
    the processor's flag."""
    return [name for name in names if everywhere(name) or name in flags]


def elf_machine(path):
    """The processor architecture an executable is built for (ELF e_machine);
    a Windows executable counts as the ELF machine it is built for."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:2] == b"MZ":
            f.seek(int.from_bytes(header[60:64], "little") + 4)  # the PE header's machine
            return {0x14C: EM_386, 0x8664: EM_X86_64}.get(int.from_bytes(f.read(2), "little"), 0)
    return int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")


def family_of(path):
    """The family an executable is built for; "" for one without kernels
    of its own."""
    machine = elf_machine(path)
    return next((f for f, family in FAMILIES.items() if family.machine == machine), "")


def levels_of(sm):
    """The kernel levels sm's build has, slowest first."""
    return family_levels(family_of(sm.path))


def levels_allowed(sm):
    """The kernel levels sm's processor runs, slowest first."""
    levels = levels_of(sm)
    return levels[: levels.index(best_level(sm)) + 1]


def best_level(sm):
    """The best kernel level that sm's build has and its processor allows.

    Levels that every processor of the family has always count; the others
    as the processor reports its features.  The processor is the host's, or
    the model the emulator plays.
    """
    levels = levels_of(sm)
    if all(everywhere(name) for name in levels):
        return levels[-1]
    family = FAMILIES[family_of(sm.path)]
    if sm.emulator and not sm.under_wine:  # wine runs it on this processor
        assert family.emulated_features, f"{sm.path}: no way to ask the emulated processor for its features"
        flags = family.emulated_features(sm.emulator)
    else:
        flags = family.features()
    return runnable(levels, flags)[-1]
