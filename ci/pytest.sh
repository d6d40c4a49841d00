#!/bin/sh
# The suite as every target runs it: Debian's pytest on PYTHON
# (/usr/bin/python3; another python3 may come first on PATH), quiet, with
# the reasons of skipped tests shown.  POSIXLY_CORRECT would stop glibc's
# getopt from permuting, which the tests expect of a glibc build.
#
#   ci/pytest.sh [PYTEST-ARGUMENTS...]
#
# Without paths it runs what pytest.ini names; tests are chosen by marker
# (-m), each marker saying what its tests need (pytest.ini lists them).  In
# -m, behaviour stands for the tests of a binary built for elsewhere and run
# under its emulator (make check-cross, make release): all but the kernel
# tests, which those targets run at every level of their own, what needs
# this machine itself and the Makefile's own.
behaviour='(not kernels and not native and not makefile)'
n=$#
option=
for arg; do
  if [ "$option" = -m ]; then
    option=$arg
    arg=$(printf '%s\n' "$arg" | sed "s/\bbehaviour\b/$behaviour/g")
  else
    option=$arg
  fi
  set -- "$@" "$arg"
done
shift "$n"
exec env -u POSIXLY_CORRECT "${PYTHON:-/usr/bin/python3}" -m pytest -q -rs "$@"
