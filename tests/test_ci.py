"""CI's own pool (.ci/run), run from a copy with make faked on PATH: every
step runs once, no more side by side than nproc counts, each one's end is
waited for, and one failed step fails the run and is shown."""

import subprocess
import shutil

import pytest

from conftest import ROOT
from machinery import ENV, needs, table_targets

pytestmark = pytest.mark.makefile

# What CI does not run, and so need not install first.
NOT_IN_CI = {
    "coverage": "make coverage, a maintainer's",
    "bench-mca": "llvm 19, which not every release CI runs on has",
    "contributor": "installed in a fresh root of another release, never here",
}
SLOTS = 2


def fake(path, body):
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)


def run_ci(tmp_path, failing):
    """.ci/run in a copy whose install step logs, with a make that logs each
    call's start and end, takes a while, and fails (status 3) when called as
    failing."""
    tree = tmp_path / "tree"
    (tree / ".ci").mkdir(parents=True)
    (tree / "ci").mkdir()
    shutil.copy2(ROOT / ".ci" / "run", tree / ".ci" / "run")
    shutil.copy2(ROOT / "VERSION", tree)
    log = tmp_path / "calls"
    fake(tree / "ci" / "install-missing.sh", f'echo "install $*" >> {log}')
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake(bin_dir / "nproc", f"echo {SLOTS}")
    fake(bin_dir / "make", f"""echo "start $*" >> {log}
case "$*" in
check) ;;
# What the packages step checks of dist/.
dist) mkdir dist && cd dist && touch "sepmask-$(cat ../VERSION).tar.gz" s_amd64.deb s_arm64.deb &&
  sha256sum -- *.gz *.deb > SHA256SUMS ;;
*) sleep 0.3 ;;
esac
echo "end $*" >> {log}
if [ "$*" = "{failing}" ]; then echo "make $*: failing as asked"; exit 3; fi""")
    ran = subprocess.run(["bash", tree / ".ci" / "run"], capture_output=True, text=True, timeout=120,
                         env={**ENV, "PATH": f"{bin_dir}:{ENV['PATH']}", "TMPDIR": str(tmp_path)})
    # Read as the run ends: a step still running then has not ended.
    return ran, log.read_text().splitlines()


def test_ci_fails_when_one_step_fails_and_waits_for_every_other(tmp_path):
    ran, calls = run_ci(tmp_path, failing="deb-check")
    assert ran.returncode == 1, ran
    assert ran.stderr.splitlines()[-1].startswith("ci: failed: packages (logs in "), ran.stderr
    assert "ci: packages failed with status 3 in " in ran.stdout, ran.stdout
    assert "ci: packages passed" not in ran.stdout
    # Its log is shown whole, and the step stopped at the failing line.
    assert "make deb-check: failing as asked\nci: end of packages's log" in ran.stdout, ran.stdout
    assert "start deb DEB_HOST_ARCH=arm64" not in calls, calls

    # The packages first, then make check, then the steps.
    assert calls[:5] == ["install ci", "start check", "end check", "start dist", "end dist"], calls
    started = [line.split()[1] for line in ran.stdout.splitlines() if line.endswith(" started")]
    assert len(started) == len(set(started)) > SLOTS, ran.stdout
    for step in started:
        ends = [line for line in ran.stdout.splitlines()
                if line.startswith((f"ci: {step} passed ", f"ci: {step} failed "))]
        assert len(ends) == 1, (step, ran.stdout)

    # Every make started has ended, and never more at once than the slots.
    running = most = 0
    for line in calls[5:]:
        running += {"start": 1, "end": -1}[line.split()[0]]
        most = max(most, running)
    assert (running, most) == (0, SLOTS), calls


def test_ci_installs_every_steps_packages_before_the_steps(tmp_path):
    ran, calls = run_ci(tmp_path, failing="")
    assert ran.returncode == 0 and ran.stdout.splitlines()[-1].startswith("ci: every step passed"), ran
    made = {line.split()[1] for line in calls if line.startswith("start ")}
    assert not made & set(NOT_IN_CI), made
    # Every other target's rows are among the ci rows, so that no step
    # installs while others run.
    first = set(needs("ci"))
    for target in sorted(set(table_targets()) - set(NOT_IN_CI)):
        assert set(needs(target)) <= first, (target, set(needs(target)) - first)
