"""What the tests of the build and CI machinery share: the environment
without what a calling make (make check) or pytest passes down, which would
reach the make under test (its jobserver, WERROR, the directories it
enters), and ci/packages as ci/install-missing.sh reads it."""

import os
import subprocess

from conftest import ROOT

ENV = {k: v for k, v in os.environ.items()
       if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "PYTEST_ADDOPTS")}
TABLE = ROOT / "ci" / "packages"


def make_n(*args, env=None):
    """What make would run for these targets and variables, running nothing."""
    return subprocess.run(["make", "-n", "-B", "--no-print-directory", "-C", str(ROOT), *args],
                          capture_output=True, text=True, check=True, env={**ENV, **(env or {})}).stdout


def needs(*targets, env=None):
    """The packages and paths ci/packages gives these targets, as
    install-missing.sh fills them in."""
    out = subprocess.run([ROOT / "ci" / "install-missing.sh", "--list", *targets],
                         capture_output=True, text=True, check=True,
                         env={**os.environ, **(env or {})}).stdout
    return [tuple(line.split(" ")) for line in out.splitlines()]


def table_targets():
    rows = [line.split("#")[0].split() for line in TABLE.read_text().splitlines()]
    return sorted({row[0] for row in rows if row})
