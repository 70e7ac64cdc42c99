#!/usr/bin/env bash
# A PostgreSQL cluster of one test's own, for a test that restarts its server:
#   throwaway_cluster.sh start|restart|stop DIR
# It listens only on a Unix socket in DIR (port 5432 there), trust auth,
# superuser "postgres". DIR must be reachable by the postgres user.
set -euo pipefail
# shellcheck source=../../scripts/lib/postgres.sh
source "$(dirname "$0")/../../scripts/lib/postgres.sh"
command=${1:?usage: throwaway_cluster.sh start|restart|stop DIR}
dir=${2:?usage: throwaway_cluster.sh start|restart|stop DIR}
bin=$(_pg_find_bin)
case $command in
  start)
    mkdir -p "$dir"
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
    _pg_as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1
    _pg_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories=$dir -c fsync=off" start >/dev/null
    ;;
  restart)
    _pg_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 60 restart >/dev/null
    ;;
  stop)
    _pg_as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    ;;
  *)
    echo "throwaway_cluster.sh: unknown command $command" >&2
    exit 2
    ;;
esac
