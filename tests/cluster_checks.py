"""The forms of SCALE-OUT.md, for more than one process, run as they stand
there on the hosts that ci/check-cluster.sh starts: GNU parallel through ssh
to h1, h2 and h3, and a Dask scheduler with a worker on each; and run again
with h1 lost mid-run.  The script runs this file by name; `pytest tests` does
not collect it, as it needs those hosts."""

import os
import random
import re
import shlex
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOSTS = ["h1", "h2", "h3"]

if "CLUSTER_RUN" not in os.environ:
    pytest.skip("needs the hosts that ci/check-cluster.sh starts", allow_module_level=True)


def page_forms():
    """The commands of the page's code blocks by their comment line (a
    shell block holds one command to a paragraph, a Python block is one)."""
    text = (ROOT / "SCALE-OUT.md").read_text()
    forms = {}
    for language, body in re.findall(r"```(\w+)\n(.*?)\n```", text, re.S):
        pieces = [body] if language == "python" else body.split("\n\n")
        for piece in pieces:
            first, _, rest = piece.partition("\n")
            name = first[2:] if first.startswith("# ") else first
            forms[name] = piece
    return forms


FORMS = page_forms()
SANITIZE = "sepmask data.csv > data.san"
LOCAL_CUT = "GNU parallel: the third column, in 64 MB blocks cut at newlines, in order"
LOCAL_SORT = "a parallel sort: each block sorted into a file, the files merged"
HOSTS_CUT = "the blocks worked on three hosts, in order, into cut.csv"
HOSTS_SORT = "the sort across hosts: blocks sorted there, merged here into sorted.csv"
HOSTS_FILES = "whole files, each worked on a host, its result fetched back as NAME.out"
COUNT = "the sorted records, sanitized again, counted against the input's"
DASK = "Dask: each partition through cut and restore on a worker, a file each"
NOT_RUN = {
    "Hadoop Streaming, map only: the job sees plain lines; restore on the way out",
    "Spark (Python): each partition through cut; then cat out/part-* | sepmask -u",
}
SEQUENTIAL = {"cut": "sepmask data.csv | cut -d, -f3 | sepmask -u",
              "sort": "sepmask data.csv | sort -t, -k2,2 | sepmask -u"}


def test_every_form_of_the_page_is_run_here_or_said_not_to_be():
    run = {SANITIZE, LOCAL_CUT, LOCAL_SORT, HOSTS_CUT, HOSTS_SORT, HOSTS_FILES, COUNT, DASK}
    assert set(FORMS) == run | NOT_RUN


# Field kinds of the generated files; the quoted ones hold what a piece
# must not be cut at.
def field(rng, crlf_inside, latin1):
    word = "".join(rng.choices("abcdefghij ", k=rng.randint(0, 10)))
    kinds = ['"{w},{w}"', '"{w}\n{w},\n"', '"say ""{w}"", then"', '""', "{w}", "{n}"]
    if crlf_inside:
        kinds += ['"{w}\r\n{w}"', '"{w},\r\n"']
    if latin1:
        kinds += ["caf\xe9 {w}", '"\xff{w},\xe9"']
    return rng.choice(kinds).format(w=word, n=rng.randrange(10**6))


def csv_bytes(seed, records=20000, fields=6, crlf_records=False, crlf_inside=False, latin1=False):
    rng = random.Random(seed)
    end = "\r\n" if crlf_records else "\n"
    rows = (",".join(field(rng, crlf_inside, latin1) for _ in range(fields)) for _ in range(records))
    return "".join(row + end for row in rows).encode("latin-1")


INPUTS = {
    "lf": {},
    # Three fields, so that the third, the one kept, ends in the CR.
    "crlf-records": {"crlf_records": True, "fields": 3},
    "crlf-inside-quotes": {"crlf_inside": True},
    "not-utf-8": {"latin1": True},
}
MIXED = {"crlf_inside": True, "latin1": True}


def sh(command, cwd, check=True):
    # LC_ALL=C on both sides: ssh passes no locale, so the hosts sort in C.
    out = subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, timeout=120,
                         env={**os.environ, "LC_ALL": "C"})
    if check:
        assert (out.stderr.decode(errors="replace"), out.returncode) == ("", 0), command
    return out


@pytest.fixture(autouse=True)
def tmpdir_left_empty():
    """Every form cleans up after itself: what one leaves in TMPDIR, as
    large as its input on a big export, would fill it."""
    tmp = Path(os.environ["TMPDIR"])
    assert list(tmp.iterdir()) == [], "TMPDIR was not empty before the test"
    yield
    left = sorted(p.name for p in tmp.iterdir())
    for p in tmp.iterdir():
        subprocess.run(["rm", "-rf", p], check=True)
    assert left == [], f"left in TMPDIR: {left}"


def prepared(tmp_path, **kind):
    (tmp_path / "data.csv").write_bytes(csv_bytes(1, **kind))
    sh(FORMS[SANITIZE], tmp_path)
    return tmp_path


def with_block(command, block):
    assert "--block 64M" in command
    return command.replace("--block 64M", f"--block {block}")


def with_joblog(command, log):
    return command.replace("parallel ", f"parallel --joblog {shlex.quote(str(log))} ", 1)


def hosts_in(log):
    """The hosts of the job log's jobs, each job's exit status 0."""
    lines = log.read_text().splitlines()[1:]
    assert lines and all(line.split("\t")[6] == "0" for line in lines), lines
    return [line.split("\t")[1] for line in lines]


def left_on_hosts(cwd, hosts=HOSTS):
    """What each host holds in its /root and /tmp beyond the login key."""
    left = {}
    for host in hosts:
        out = sh(f"$PARALLEL_SSH {host} find /root /tmp -mindepth 1", cwd).stdout.decode()
        left[host] = sorted(set(out.split("\n")) - {"", "/root/.ssh", "/root/.ssh/authorized_keys"})
    return left


# ---------------------------------------------------------------------------
# GNU parallel


def result_file(form):
    """The file a form moves in place once it has succeeded, if it writes one."""
    moved = re.search(r"\bmv \S+ (\S+)$", form, re.M)
    return moved and moved.group(1)


def result(form, out, cwd):
    name = result_file(form)
    return (cwd / name).read_bytes() if name else out.stdout


@pytest.mark.parametrize("block", ["64k", "256k", "1M"])
@pytest.mark.parametrize("form,work", [(LOCAL_CUT, "cut"), (LOCAL_SORT, "sort"),
                                       (HOSTS_CUT, "cut"), (HOSTS_SORT, "sort")])
def test_block_forms_give_the_one_process_bytes(tmp_path, form, work, block):
    cwd = prepared(tmp_path, **MIXED)
    sequential = sh(SEQUENTIAL[work], cwd).stdout
    log = tmp_path / "jobs.log"
    out = sh(with_joblog(with_block(FORMS[form], block), log), cwd)
    assert result(FORMS[form], out, cwd) == sequential
    if "-S h1,h2,h3" in FORMS[form] and block == "64k":
        assert len(set(hosts_in(log))) > 1


@pytest.mark.parametrize("kind", [MIXED, *INPUTS.values()])
def test_the_inputs_hold_what_the_work_alone_would_tear(tmp_path, kind):
    cwd = prepared(tmp_path, **kind)
    for sequential in SEQUENTIAL.values():
        alone = sequential.replace("sepmask data.csv |", "<data.csv").replace("| sepmask -u", "")
        assert sh(sequential, cwd).stdout != sh(alone, cwd).stdout, alone


# Names a shell or rsync must be told about: blanks, an apostrophe, both.
FILE_NAMES = ["plain.csv", "part 07.csv", "it's 08.csv", "it's part 09.csv", "two  blanks.csv",
              "'quoted'.csv"]


def whole_files(tmp_path, rounds=2):
    for i, name in enumerate(FILE_NAMES * rounds):
        again = i // len(FILE_NAMES)
        if again:
            name = name.replace(".csv", " again.csv" if again == 1 else f" again {again}.csv")
        (tmp_path / name).write_bytes(csv_bytes(i, records=500 * (i % 12 + 1), **MIXED))
    # The basefile: the binary every host is sent.
    sh("cp \"$(command -v sepmask)\" sepmask", tmp_path)
    return sorted(p.name for p in tmp_path.glob("*.csv"))


def test_whole_files_come_back_worked_from_more_than_one_host_leaving_none(tmp_path):
    names = whole_files(tmp_path)
    log = tmp_path / "jobs.log"
    sh(with_joblog(FORMS[HOSTS_FILES], log), tmp_path)
    for name in names:
        returned = tmp_path / name.replace(".csv", ".out")
        assert returned.exists(), f"{returned.name} did not come back"
        expected = sh(f"sepmask {shlex.quote(name)} | cut -d, -f3 | sepmask -u", tmp_path).stdout
        assert returned.read_bytes() == expected, returned.name
    hosts = hosts_in(log)
    assert len(hosts) == len(names) and len(set(hosts)) > 1, hosts
    assert left_on_hosts(tmp_path) == {host: [] for host in HOSTS}


def parallel_of(form):
    """The form's parallel command alone, without the checks after it."""
    command, check, _ = form.partition("\nstatus=$?")
    assert check
    return command


def missing_named(stderr):
    return sorted(re.findall(r"^no result for (.*)$", stderr.decode(errors="replace"), re.M))


def test_without_the_rsync_setting_results_go_missing_with_status_0(tmp_path):
    # Why the page sets RSYNC_OLD_ARGS: should this start to pass, the
    # parallel or rsync in use no longer needs it.  The form's own check
    # then names what is missing, and fails.
    names = whole_files(tmp_path)
    form = FORMS[HOSTS_FILES].replace("RSYNC_OLD_ARGS=1 ", "", 1)
    assert form != FORMS[HOSTS_FILES]
    assert sh(parallel_of(form), tmp_path, check=False).returncode == 0
    back = {name for name in names if (tmp_path / name.replace(".csv", ".out")).exists()}
    assert "plain.csv" in back and "part 07.csv" not in back and "it's 08.csv" not in back
    assert left_on_hosts(tmp_path) == {host: [] for host in HOSTS}
    sh("rm -- *.out", tmp_path)
    out = sh(form, tmp_path, check=False)
    assert out.returncode != 0
    assert missing_named(out.stderr) == sorted(set(names) - back)


# ---------------------------------------------------------------------------
# A host lost mid-run


def cluster_host(action, host):
    subprocess.run([ROOT / "ci" / "cluster-host.sh", action, host], check=True, timeout=60,
                   stdin=subprocess.DEVNULL)


class LostHost:
    """h1, killed as a host lost at once would end (every process of it, by
    SIGKILL) while a run is under way, and started again for the tests after."""

    name = "h1"

    def __init__(self):
        self.down = False

    def kill_when(self, started, running):
        while not started():
            assert running(), "the run ended before the host was lost"
            time.sleep(0.01)
        cluster_host("kill", self.name)
        self.down = True
        assert running(), "the run ended before the host was lost"

    def back(self):
        cluster_host("start", self.name)
        self.down = False
        from distributed import Client

        with Client("scheduler:8786", timeout=30) as client:
            client.wait_for_workers(len(HOSTS), timeout=30)

    def run(self, command, cwd, log, done=4):
        """The command run from cwd, the host lost once the job log counts
        `done` jobs: the others running or yet to come."""
        with open(cwd / "stdout", "wb") as out, open(cwd / "stderr", "wb") as err:
            job = subprocess.Popen(["sh", "-c", command], cwd=cwd, stdout=out, stderr=err,
                                   env={**os.environ, "LC_ALL": "C"})
            try:
                self.kill_when(lambda: log.exists() and len(log.read_text().splitlines()) > done,
                               lambda: job.poll() is None)
                job.wait(timeout=120)
            finally:
                job.kill()
                job.wait()
        return subprocess.CompletedProcess(command, job.returncode, (cwd / "stdout").read_bytes(),
                                           (cwd / "stderr").read_bytes())


@pytest.fixture
def lost():
    host = LostHost()
    yield host
    if host.down:
        host.back()


def with_tries(command, tries):
    assert "--retries 3" in command
    return command.replace("--retries 3", f"--retries {tries}")


HOSTS_BLOCKS = [(HOSTS_CUT, "cut"), (HOSTS_SORT, "sort")]
LARGE = {"records": 100000, **MIXED}  # about a hundred 64 kB blocks, twice the jobs at once


@pytest.mark.parametrize("form,work", HOSTS_BLOCKS)
def test_block_forms_finish_on_the_hosts_left_with_every_byte(tmp_path, lost, form, work):
    cwd = prepared(tmp_path, **LARGE)
    sequential = sh(SEQUENTIAL[work], cwd).stdout
    log = tmp_path / "jobs.log"
    out = lost.run(with_joblog(with_block(FORMS[form], "64k"), log), cwd, log)
    assert out.returncode == 0, out.stderr.decode(errors="replace")[-500:]
    assert result(FORMS[form], out, cwd) == sequential


@pytest.mark.parametrize("form,work", HOSTS_BLOCKS)
def test_block_forms_out_of_tries_fail_and_leave_no_result(tmp_path, lost, form, work):
    # One try a job: the lost host's jobs fail for good, as when more hosts
    # are lost than the tries cover.
    cwd = prepared(tmp_path, **LARGE)
    log = tmp_path / "jobs.log"
    out = lost.run(with_joblog(with_tries(with_block(FORMS[form], "64k"), 1), log), cwd, log)
    assert out.returncode != 0
    assert not (cwd / result_file(FORMS[form])).exists()


def test_pipepart_retried_on_the_hosts_left_loses_blocks_with_status_0(tmp_path, lost):
    # Why the page's blocks go through --pipe: should this start to fail,
    # the parallel in use sends a retried --pipepart job its block again.
    cwd = prepared(tmp_path, **LARGE)
    command = with_block(FORMS[HOSTS_CUT], "64k")
    pipepart = command.replace("--pipe ", "--pipepart -a data.san ").replace(" < data.san", "")
    assert "--pipe " not in pipepart and "<" not in pipepart
    log = tmp_path / "jobs.log"
    out = lost.run(with_joblog(pipepart, log), cwd, log)
    assert out.returncode == 0
    assert len((cwd / "cut.csv").read_bytes()) < len(sh(SEQUENTIAL["cut"], cwd).stdout)


def records_dropped(data, how):
    """Sorted records with some cut away, as a run that lost them gives."""
    sanitized = subprocess.run(["sepmask"], input=data, capture_output=True, check=True).stdout
    lines = re.findall(rb"[^\n]*\n", sanitized)
    kept = {"none": lines, "one in the middle": lines[:9] + lines[10:],
            "the last, half of it": lines[:-1] + [lines[-1][:len(lines[-1]) // 2]]}[how]
    return subprocess.run(["sepmask", "-u"], input=b"".join(kept), capture_output=True,
                          check=True).stdout


@pytest.mark.parametrize("how,status", [("none", 0), ("one in the middle", 1),
                                        ("the last, half of it", 1)])
def test_the_count_of_records_tells_a_short_result(tmp_path, how, status):
    cwd = prepared(tmp_path, **MIXED)
    (cwd / "sorted.csv").write_bytes(records_dropped(sh(SEQUENTIAL["sort"], cwd).stdout, how))
    assert sh(FORMS[COUNT], cwd, check=False).returncode == status


def returned(cwd, names):
    """Each file's result as it came back: right, wrong or missing."""
    verdict = {}
    for name in names:
        back = cwd / name.replace(".csv", ".out")
        expected = sh(f"sepmask {shlex.quote(name)} | cut -d, -f3 | sepmask -u", cwd).stdout
        verdict[name] = "missing" if not back.exists() else (
            "right" if back.read_bytes() == expected else "wrong")
    return verdict


def with_files(form, names):
    assert "::: *.csv" in form
    return form.replace("::: *.csv", "::: " + shlex.join(names))


def test_whole_files_finish_on_the_hosts_left_or_name_each_missing(tmp_path, lost):
    # More files than jobs at once, so that the lost host has more to come.
    names = whole_files(tmp_path, rounds=16)
    log = tmp_path / "jobs.log"
    out = lost.run(with_joblog(FORMS[HOSTS_FILES], log), tmp_path, log)
    verdict = returned(tmp_path, names)
    missing = [name for name in names if verdict[name] == "missing"]
    # A job whose host was lost after it ran, before its result was
    # fetched, counts as done: the form's check names the file and fails.
    assert (out.returncode != 0) == bool(missing), out.stderr.decode(errors="replace")[-500:]
    assert missing_named(out.stderr) == missing
    assert "wrong" not in verdict.values()
    assert left_on_hosts(tmp_path, ["h2", "h3"]) == {"h2": [], "h3": []}


def test_whole_files_out_of_tries_fail_naming_each_file_to_run_again(tmp_path, lost):
    names = whole_files(tmp_path, rounds=16)
    form = with_tries(FORMS[HOSTS_FILES], 1)
    log = tmp_path / "jobs.log"
    out = lost.run(with_joblog(form, log), tmp_path, log)
    assert out.returncode != 0
    verdict = returned(tmp_path, names)
    # No result that looks whole is short: each is right or not there.
    assert set(verdict.values()) == {"right", "missing"}, verdict
    again = missing_named(out.stderr)
    assert again == [name for name in names if verdict[name] == "missing"]
    lost.back()
    sh(with_files(form, again), tmp_path)
    assert returned(tmp_path, names) == {name: "right" for name in names}
    assert left_on_hosts(tmp_path) == {host: [] for host in HOSTS}


# ---------------------------------------------------------------------------
# Dask


@pytest.fixture(scope="module")
def client():
    from distributed import Client

    with Client("scheduler:8786", timeout=30) as client:
        client.wait_for_workers(len(HOSTS), timeout=30)
        yield client


def run_dask_form(cwd, blocksize, form=None):
    """The page's Dask form, with this block size, run in this process
    from cwd; the result as `cat out/*.csv` gives it."""
    form = form or FORMS[DASK]
    assert 'blocksize="64MiB"' in form
    code = form.replace('blocksize="64MiB"', f'blocksize="{blocksize}"')
    scope = {"__name__": "__main__"}
    here = os.getcwd()
    os.chdir(cwd)
    try:
        exec(compile(code, "SCALE-OUT.md", "exec"), scope)
    finally:
        os.chdir(here)
        if "client" in scope:
            scope["client"].close()
    return sh("cat out/*.csv", cwd).stdout


@pytest.mark.parametrize("blocksize", ["64kiB", "256kiB", "1MiB"])
@pytest.mark.parametrize("kind", INPUTS)
def test_dask_form_gives_the_one_process_bytes(client, tmp_path, kind, blocksize):
    cwd = prepared(tmp_path, **INPUTS[kind])
    assert run_dask_form(cwd, blocksize) == sh(SEQUENTIAL["cut"], cwd).stdout


def test_dask_form_runs_on_more_than_one_worker(client, tmp_path):
    def executed(dask_worker):
        return dask_worker.state.executed_count

    before = client.run(executed)
    cwd = prepared(tmp_path)
    run_dask_form(cwd, "64kiB")
    after = client.run(executed)
    assert sum(after[worker] > before[worker] for worker in after) > 1, (before, after)


def test_dask_default_linedelimiter_cuts_records_at_a_cr_inside_quotes(client, tmp_path):
    cwd = prepared(tmp_path, **INPUTS["crlf-inside-quotes"])
    sequential = sh(SEQUENTIAL["cut"], cwd).stdout
    default = re.sub(r'linedelimiter="\\n",\s*', "", FORMS[DASK])
    assert default != FORMS[DASK]
    cut = run_dask_form(cwd, "256kiB", default)
    # Each CR inside quotes ended a line there: more lines, records cut.
    assert cut.count(b"\n") > sequential.count(b"\n")
    sh("rm -r out", cwd)
    assert run_dask_form(cwd, "256kiB") == sequential



def test_dask_form_loses_nothing_with_a_worker_killed(client, tmp_path, lost):
    from distributed import KilledWorker

    cwd = prepared(tmp_path, **INPUTS["crlf-inside-quotes"], records=100000)
    sequential = sh(SEQUENTIAL["cut"], cwd).stdout
    outcome = {}

    def compute():
        try:
            outcome["bytes"] = run_dask_form(cwd, "64kiB")
        except KilledWorker as raised:  # a task whose workers all died: loud, allowed
            outcome["raised"] = raised

    workers = client.scheduler_info()["workers"]
    doomed = next(address for address, worker in workers.items() if worker["name"] == lost.name)
    thread = threading.Thread(target=compute)
    thread.start()
    try:
        # Once partitions are written and the worker holds tasks of its own.
        lost.kill_when(lambda: len(list(cwd.glob("out/*.csv"))) >= 4
                       and client.processing([doomed])[doomed], thread.is_alive)
    finally:
        thread.join(timeout=120)
    assert not thread.is_alive()
    assert "raised" in outcome or outcome["bytes"] == sequential
