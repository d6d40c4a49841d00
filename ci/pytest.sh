#!/bin/sh
# The suite as every target runs it: Debian's pytest on PYTHON
# (/usr/bin/python3; another python3 may come first on PATH), quiet, with
# the reasons of skipped tests shown.  POSIXLY_CORRECT would stop glibc's
# getopt from permuting, which the tests expect of a glibc build.
#
#   ci/pytest.sh [PYTEST-ARGUMENTS...]
#
# Without paths it runs what pytest.ini names; tests are chosen by marker
# (-m), each marker saying what its tests need (pytest.ini lists them).
exec env -u POSIXLY_CORRECT "${PYTHON:-/usr/bin/python3}" -m pytest -q -rs "$@"
