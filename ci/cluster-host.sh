#!/bin/sh
# Starts or kills one host of the cluster that ci/check-cluster.sh makes: its
# sshd, with a /root, /tmp, /run and /usr/local/bin of its own, and its Dask
# worker.  check-cluster.sh starts each host with it, and the tests kill one
# mid-run and start it again with it.
#
#   CLUSTER_RUN=RUN-DIRECTORY ci/cluster-host.sh start|kill HOST
#
# kill ends every process of the host's network namespace with SIGKILL, as a
# host lost at once would end them; the namespace stays, so that start can
# bring the host back on its address.  start returns once the host takes an
# ssh login, its worker started.  The daemons' output goes to the host's logs
# in the run's directory, so that a caller reading this script's output is
# not held until they end.
set -eu
run=$CLUSTER_RUN
host=$2
# shellcheck source=/dev/null # written by check-cluster.sh
. "$run/cluster.conf"
ns=$PREFIX-$host
address=$(awk -v host="$host" '$2 == host { print $1 }' "$run/hosts")
[ -n "$address" ] || { echo "cluster-host: no host $host" >&2; exit 2; }

case $1 in
kill)
  # Again until none is left: a process may fork between the listing and
  # the kill.
  tries=0
  while pids=$(ip netns pids "$ns") && [ -n "$pids" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 50 ] || { echo "cluster-host: $host outlives SIGKILL" >&2; exit 1; }
    # shellcheck disable=SC2086 # one PID a word
    kill -9 $pids 2>/dev/null || true
    sleep 0.1
  done
  ;;
start)
  # shellcheck disable=SC2016 # expanded by the host's shell
  ip netns exec "$ns" unshare --mount --propagation private sh -euc '
    for dir in /root /tmp /run /usr/local/bin; do
      mount -t tmpfs -o mode=755 tmpfs "$dir"
    done
    chmod 700 /root
    chmod 1777 /tmp
    mkdir -m 755 /run/sshd /run/dask
    mkdir -m 700 /root/.ssh
    cp "$2/client_key.pub" /root/.ssh/authorized_keys
    cp "$2/bin/sepmask" /usr/local/bin/sepmask
    exec /usr/sbin/sshd -D -e -f "$2/$1/sshd_config"
  ' sh "$host" "$run" </dev/null >>"$run/$host/sshd.log" 2>&1 9>&- &
  sshd=$!
  # From the bridge's namespace, where the clients are, by address: this
  # runs outside the clients' /etc/hosts too.
  tries=0
  until ip netns exec "$LAN" ssh -F "$run/ssh_config" -o HostKeyAlias="$host" \
    "$address" true </dev/null 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || {
      cat "$run/$host/sshd.log" >&2
      echo "cluster-host: no sshd on $host" >&2
      exit 1
    }
    sleep 0.2
  done
  # The worker joins the host's network and mounts, those of its sshd.
  # shellcheck disable=SC2016 # expanded by the host's shell
  nsenter -t "$sshd" -n -m env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME=/root LC_ALL=C.UTF-8 sh -euc 'cd /run/dask && exec "$@"' sh \
    dask worker "tcp://$SCHEDULER" --host "$address" --name "$host" \
    --nthreads 2 --no-nanny --no-dashboard --local-directory /run/dask \
    </dev/null >>"$run/$host/worker.log" 2>&1 9>&- &
  ;;
*)
  echo "usage: CLUSTER_RUN=RUN-DIRECTORY ci/cluster-host.sh start|kill HOST" >&2
  exit 2
  ;;
esac
