"""Static estimate of the aarch64 kernels' cycles per 64-byte block.

Usage: mca.py CXX CXXFLAGS MCPU...

Compiles sepmask.cpp for aarch64 with CXX (a cross compiler) and CXXFLAGS
(one shell-quoted string), takes the block loop of each kernel out of the
assembly (which must step the block pointer by 64) and has llvm-mca run it
on each processor model named.  llvm-mca models the pipeline of the model,
the loop body run straight through, again and again, without branch misses
or cache misses: an estimate of the code, not a measurement of a machine.
Straight through, the scalar sanitize kernel writes every block, as the NEON
one does, though it skips a block with no byte inside quotes.
"""

import re
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KERNELS = ["sanitize_scalar", "sanitize_neon", "restore_scalar", "restore_neon"]
ITERATIONS = 500
MCA = "llvm-mca-19"
BRANCH = re.compile(r"\s+(?:b(?:\.?\w+)?|cbn?z|tbn?z)\s+(?:\w+,\s*)*(\.L\w+)\s*$")


def function_lines(assembly, name):
    """The lines of the static function `name` (mangled _ZL<len><name>...)."""
    start = re.search(rf"^_ZL\d+{name}\w*:$", assembly, re.M)
    if not start:
        sys.exit(f"mca.py: no function {name} in the assembly")
    end = assembly.index("\t.size", start.end())
    return assembly[start.end():end].splitlines()


def block_loop(lines, name):
    """The instructions of the block loop, from its first label to its last
    backward branch: the spans of the backward branches that overlap are one
    loop, so a path that skips part of the body still leaves it all in."""
    labels = {line[:-1]: i for i, line in enumerate(lines) if re.fullmatch(r"\.L\w+:", line)}
    spans = sorted((labels[m.group(1)], i) for i, line in enumerate(lines)
                   if (m := BRANCH.match(line)) and labels.get(m.group(1), i) < i)
    loops = []
    for start, end in spans:
        if loops and start <= loops[-1][1]:
            loops[-1][1] = max(loops[-1][1], end)
        else:
            loops.append([start, end])
    if not loops:
        sys.exit(f"mca.py: no loop in {name}")
    start, end = max(loops, key=lambda span: span[1] - span[0])
    body = [line for line in lines[start:end + 1]
            if line.startswith("\t") and not line.startswith("\t.")]
    if not any(re.search(r"\badd\s+x\d+, x\d+, 64$", line) for line in body):
        sys.exit(f"mca.py: the loop of {name} does not step by 64 bytes:\n" + "\n".join(body))
    return body


def cycles_per_iteration(body, mcpu):
    out = subprocess.run(
        [MCA, "-mtriple=aarch64", f"-mcpu={mcpu}", f"-iterations={ITERATIONS}"],
        input="\n".join(body) + "\n", capture_output=True, text=True, check=True,
    ).stdout
    cycles = int(re.search(r"^Total Cycles:\s+(\d+)", out, re.M).group(1))
    return cycles / ITERATIONS


def main(cxx, cxxflags, mcpus):
    assembly = subprocess.run(
        [*shlex.split(cxx), *shlex.split(cxxflags), "-S", "-o", "-", str(ROOT / "sepmask.cpp")],
        capture_output=True, text=True, check=True,
    ).stdout
    loops = {name: block_loop(function_lines(assembly, name), name) for name in KERNELS}
    est = {(name, mcpu): cycles_per_iteration(loops[name], mcpu) for name in KERNELS for mcpu in mcpus}

    print(f"llvm-mca static estimate, cycles per 64-byte block ({cxx} {cxxflags}; {ITERATIONS} iterations)")
    print()
    print("| kernel | instructions | " + " | ".join(mcpus) + " |")
    print("|---|---|" + "---|" * len(mcpus))
    for name in KERNELS:
        print(f"| {name} | {len(loops[name])} | " + " | ".join(f"{est[name, m]:.1f}" for m in mcpus) + " |")
    for mode in ("sanitize", "restore"):
        ratios = " | ".join(f"{est[mode + '_neon', m] / est[mode + '_scalar', m]:.2f}" for m in mcpus)
        print(f"| {mode}: neon / scalar | | {ratios} |")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
