#!/bin/sh
# Three hosts on this machine, and the tests that spread the pipeline over
# them (`make check-cluster`): GNU parallel through ssh and a Dask cluster.
#
#   ci/check-cluster.sh [PYTEST-ARGUMENTS...]
#
# Each host is a network namespace with an sshd and a Dask worker, and a
# /root, /tmp, /run and /usr/local/bin of its own (sepmask installed there);
# the rest of the file system is this machine's, as a shared one would be.
# ci/cluster-host.sh starts a host's daemons, here and again in the tests
# that kill a host mid-run.
# The hosts' bridge, the Dask scheduler and the tests sit in one more
# namespace, which is all that the hosts can reach: nothing is added to this
# machine's own network.  However the run ends, the processes it started go
# by PID, anything still in its namespaces by the namespace's name, and then
# the namespaces.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}

skip() {
  if [ "${CI:-}" = true ]; then
    echo "check-cluster: $*" >&2
    exit 1
  fi
  echo "check-cluster: skipped: $*"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "its hosts (network namespaces, sshd) need root"

ci/install-missing.sh check-cluster
$MAKE sepmask

# The names are fixed, so that a run killed before its teardown leaves
# nothing the next one does not remove; the lock keeps two runs apart.
PREFIX=sepmask-cluster
LAN=$PREFIX-lan
HOSTS="h1 h2 h3"
NAMESPACES="$PREFIX-h1 $PREFIX-h2 $PREFIX-h3 $LAN"
NET=10.216.16
SCHEDULER=$NET.1:8786
RUN_RECORD=/run/$PREFIX.dir # the run's directory, for the next to remove

exec 9>/run/$PREFIX.lock
flock -n 9 || { echo "check-cluster: another run holds /run/$PREFIX.lock" >&2; exit 1; }

started= # PIDs of the daemons this run started
run=

# The PIDs of what is left in the namespaces.
left() {
  for ns in $NAMESPACES; do
    [ ! -e "/run/netns/$ns" ] || ip netns pids "$ns"
  done
}

# Kills what is left in the namespaces, TERM first, then KILL after 5 s;
# fails if anything outlives that.
sweep() {
  for signal in TERM TERM TERM TERM TERM TERM TERM TERM TERM TERM KILL; do
    # shellcheck disable=SC2046 # one PID a word
    set -- $(left)
    [ $# != 0 ] || return 0
    kill -s "$signal" "$@" 2>/dev/null || true
    sleep 0.5
  done
  [ -z "$(left)" ] || {
    echo "check-cluster: left in the namespaces: $(left | tr '\n' ' ')" >&2
    return 1
  }
}

# Runs once, however the run ends, and to the end: a TERM to the process
# group comes twice, as make passes its own on to this script, and the
# second must not stop the teardown, nor may a failing command under set -e.
# Nothing here waits on a process that may not end: the sweep is bounded,
# and then the namespaces go.
# shellcheck disable=SC2317,SC2329 # run by the traps
teardown() {
  status=${1:-$?}
  trap '' INT TERM HUP
  trap - EXIT
  set +e
  for pid in $started; do kill "$pid" 2>/dev/null; done
  sweep || status=1
  for ns in $NAMESPACES; do
    [ ! -e "/run/netns/$ns" ] || ip netns del "$ns" || status=1
  done
  [ -z "$run" ] || rm -rf "$run"
  rm -f "$RUN_RECORD"
  exit "$status"
}

trap teardown EXIT
trap 'teardown 130' INT
trap 'teardown 143' TERM
trap 'teardown 129' HUP

# Leftovers of a run that could not tear down (killed with SIGKILL).
sweep
for ns in $NAMESPACES; do
  [ ! -e "/run/netns/$ns" ] || ip netns del "$ns"
done
[ ! -f "$RUN_RECORD" ] || rm -rf "$(cat "$RUN_RECORD")"

# Under /var/tmp, not /tmp, which each host has of its own: the Dask workers
# read the inputs by path, as from a file system the hosts share.
run=$(mktemp -d /var/tmp/$PREFIX.XXXXXX)
echo "$run" >"$RUN_RECORD"
mkdir -p "$run/home/.parallel" "$run/bin" "$run/tmp"
touch "$run/home/.parallel/will-cite"
cp sepmask "$run/bin/sepmask"
ssh-keygen -q -t ed25519 -N '' -C check-cluster -f "$run/client_key"

ip netns add "$LAN"
ip -n "$LAN" link set lo up
ip -n "$LAN" link add lan type bridge
ip -n "$LAN" addr add "$NET.1/24" dev lan
ip -n "$LAN" link set lan up
printf '127.0.0.1 localhost\n%s scheduler\n' "$NET.1" >"$run/hosts"
printf 'PREFIX=%s\nLAN=%s\nSCHEDULER=%s\n' "$PREFIX" "$LAN" "$SCHEDULER" >"$run/cluster.conf"
: >"$run/known_hosts"
n=10
for host in $HOSTS; do
  n=$((n + 1))
  ns=$PREFIX-$host
  mkdir "$run/$host"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$LAN" link add "$host" type veth peer name eth0 netns "$ns"
  ip -n "$LAN" link set "$host" master lan up
  ip -n "$ns" addr add "$NET.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  printf '%s %s\n' "$NET.$n" "$host" >>"$run/hosts"

  ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$run/$host/host_key"
  printf '%s %s\n' "$host" "$(cut -d' ' -f1,2 "$run/$host/host_key.pub")" \
    >>"$run/known_hosts"
  # Each job is an ssh session or two, started many at a time.
  cat >"$run/$host/sshd_config" <<EOF
ListenAddress $NET.$n
HostKey $run/$host/host_key
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
MaxStartups 200
MaxSessions 200
EOF
done

cat >"$run/ssh_config" <<EOF
Host *
  User root
  IdentityFile $run/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $run/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
EOF

# Becomes a command run where the tests run: in the bridge's namespace, with
# the hosts' names in an /etc/hosts of its own and nothing of this
# environment but what is set here.  Called in a subshell, whose PID is then
# the command's.
in_lan() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec ip netns exec "$LAN" unshare --mount --propagation private sh -euc '
    mount --bind "$0/hosts" /etc/hosts
    exec "$@"
  ' "$run" env -i PATH="$run/bin:/usr/bin:/bin" HOME="$run/home" \
    TMPDIR="$run/tmp" LC_ALL=C.UTF-8 CLUSTER_RUN="$run" \
    PARALLEL_SSH="ssh -F $run/ssh_config" "$@"
}

in_lan dask scheduler --host "$NET.1" --port "${SCHEDULER#*:}" \
  --no-dashboard 2>"$run/scheduler.log" 9>&- &
started="$started $!"

for host in $HOSTS; do
  CLUSTER_RUN=$run ci/cluster-host.sh start "$host"
done

echo "check-cluster: hosts $HOSTS up in $NET.0/24, scheduler at $SCHEDULER"
status=0
# Tornado warns about its own use of asyncio, in distributed's client.
in_lan timeout 300 ci/pytest.sh -p no:cacheprovider \
  -W 'ignore:make_current is deprecated:DeprecationWarning' \
  --basetemp="$run/pytest" "$(pwd)/tests/cluster_checks.py" "$@" 9>&- &
tests=$!
started="$started $tests"
wait "$tests" || status=$?
[ "$status" = 0 ] || tail -n 20 "$run"/*/worker.log "$run/scheduler.log" >&2
exit "$status"
