# Sourced by `scripts/run halvery`. With no POSTGRES_* settings given,
# halvery_prepare starts (or reuses) a local PostgreSQL cluster of its own,
# listening on a loopback port, with a demo database, and exports POSTGRES_*
# pointing at it. The cluster is kept in one place, root or not:
#   ${XDG_STATE_HOME:-$HOME/.local/state}/veltrane/postgres
# The server runs as the postgres user when root starts it; where that user
# cannot reach the place (root's home), the place is a link to
# /var/lib/veltrane/postgres. A start writes its files only into a folder
# that no other user can plant links in, and follows no link to nothing.
# The server stays up for the next start; halvery_run_option takes
# `--stop` (stop it, keep its data) and `--reset` (stop it, remove its data).
# One start, stop or reset at a time per place (a lock beside it): a second
# start waits for the first and then uses the same server.
# Standard output is the MCP channel: everything here writes to standard error.

# shellcheck source=../lib/postgres.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/postgres.sh"

# Where root's cluster lives when the postgres user cannot reach the place.
_halvery_pg_root_folder=/var/lib/veltrane/postgres

# The documented place. Without HOME (env -i, some service managers) the
# home folder the system records for the account stands in.
_halvery_pg_place() {
  local state=${XDG_STATE_HOME:-} home=${HOME:-}
  if [ -z "$state" ]; then
    if [ -z "$home" ]; then
      home=$(getent passwd "$(id -u)" | cut -d: -f6) || home=""
      if [ -z "$home" ] || [ ! -d "$home" ]; then
        echo "halvery: no folder for the local PostgreSQL server: HOME is not set and this account has no home" \
          "folder; set XDG_STATE_HOME or HOME (or POSTGRES_* to use another server)" >&2
        return 1
      fi
    fi
    state=$home/.local/state
  fi
  echo "$state/veltrane/postgres"
}

# Runs a command (a function of this file) with the place's lock held,
# waiting for another start that holds it; the command gets the place as its
# last argument. The lock is held on a descriptor of this shell that nothing
# outliving the start (the server) may inherit.
_halvery_pg_locked() {
  local place status=0
  place=$(_halvery_pg_place) || return 1
  mkdir -p "$(dirname "$place")" || return 1
  exec {_halvery_lock_fd}>>"$place.lock"
  if ! flock -n "$_halvery_lock_fd"; then
    echo "halvery: waiting for another start of the local PostgreSQL server in $place" >&2
    flock -w 600 "$_halvery_lock_fd" || {
      echo "halvery: another start of the local PostgreSQL server in $place still runs after 10 minutes" >&2
      status=1
    }
  fi
  if [ "$status" -eq 0 ]; then "$@" "$place" || status=$?; fi
  exec {_halvery_lock_fd}>&-
  unset _halvery_lock_fd
  return "$status"
}

# The folder the cluster really lives in (the place, or the folder it links
# to). Only what this start makes gets a mode set; a folder that was there
# is used as it is, when it is safe to write into (_halvery_pg_safe).
_halvery_pg_folder() {
  local place=$1 real
  # A link to nothing: named, and nothing is made where it points, except
  # root's folder of this script's own making.
  if [ -L "$place" ] && [ ! -e "$place" ]; then
    local target
    target=$(readlink "$place")
    if [ "$(id -u)" -ne 0 ] || [ "$target" != "$_halvery_pg_root_folder" ]; then
      echo "halvery: $place links to $target, which does not exist: make that folder, or remove the link" \
        "(the next start then makes $place anew), or set POSTGRES_* to use another server" >&2
      return 1
    fi
    mkdir -p -m 755 "$target" || return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    if [ ! -e "$place" ]; then mkdir -m 700 "$place" || return 1; fi
  elif [ ! -e "$place" ]; then
    # A place the postgres user can reach keeps the cluster itself; else
    # the place (made just now, empty) becomes a link to root's folder.
    mkdir -m 755 "$place" || return 1
    if ! _pg_as_owner test -x "$place" 2>/dev/null; then
      rmdir "$place" || return 1
      if [ ! -e "$_halvery_pg_root_folder" ]; then mkdir -p -m 755 "$_halvery_pg_root_folder" || return 1; fi
      ln -s "$_halvery_pg_root_folder" "$place" || return 1
    fi
  fi
  # A place already there keeps what it holds, a link the folder it leads
  # to. A user's place is used by its own name, root's by that folder's.
  real=$(readlink -f "$place") || return 1
  _halvery_pg_safe "$place" "$real" || return 1
  if [ "$(id -u)" -ne 0 ]; then echo "$place"; else echo "$real"; fi
}

# Whether a start may write its files (initdb.log, password, port, ready)
# into the folder: another user who owns it, or anyone who may write to it,
# could plant links at those names that lead to files of the running user.
# Root's folder belongs to root; a user's to that user (or to root).
_halvery_pg_safe() {
  local place=$1 folder=$2 owner me
  me=$(id -u)
  owner=$(stat -c %u "$folder") || return 1
  local where=$folder
  if [ "$folder" != "$place" ]; then where="$folder (where $place leads)"; fi
  if [ "$owner" != "$me" ] && { [ "$me" -eq 0 ] || [ "$owner" -ne 0 ]; }; then
    echo "halvery: $where belongs to $(stat -c %U "$folder"), not to $(id -un): a start writes nothing into" \
      "another user's folder. Remove or move $place (the next start then makes it anew), or set POSTGRES_*" \
      "to use another server." >&2
    return 1
  fi
  if [ -n "$(find "$folder" -maxdepth 0 -perm -o+w)" ]; then
    echo "halvery: any user may write to $where: a start writes nothing there. Make it writable by its owner" \
      "only (chmod o-w), or set POSTGRES_* to use another server." >&2
    return 1
  fi
}

# The folder, without creating anything: empty when there is no cluster.
_halvery_pg_existing() {
  local place=$1
  if [ -L "$place" ]; then
    readlink -f "$place"
  elif [ -d "$place" ]; then
    echo "$place"
  fi
}

# Whether the cluster's own postmaster runs. A postmaster.pid naming any
# other process is stale: it goes, with the socket lock files its server
# left, so that the next start is not refused for them.
_halvery_pg_running() {
  local folder=$1
  [ -s "$folder/data/PG_VERSION" ] || return 1
  _pg_postmaster "$folder/data" >/dev/null && return 0
  if [ -e "$folder/data/postmaster.pid" ]; then
    echo "halvery: removing a stale postmaster.pid in $folder/data (its process is not this cluster's server)" >&2
    rm -f "$folder/data/postmaster.pid" "$folder"/run/.s.PGSQL.*.lock
  fi
  return 1
}

halvery_prepare() {
  local v
  for v in POSTGRES_HOST POSTGRES_PORT POSTGRES_DB POSTGRES_USER POSTGRES_PASSWORD; do
    if [ -n "${!v+set}" ]; then
      return 0
    fi
  done

  local bin
  bin=$(_pg_find_bin) || {
    echo "halvery: no PostgreSQL server found (scripts/setup installs the postgresql package); set POSTGRES_* to use another server" >&2
    return 1
  }

  _halvery_pg_locked _halvery_pg_prepare_locked "$bin"
}

# halvery_prepare's work, under the place's lock.
_halvery_pg_prepare_locked() {
  local bin=$1 place=$2 base
  base=$(_halvery_pg_folder "$place") || return 1
  local data="$base/data" run="$base/run" superuser
  superuser=$([ "$(id -u)" -eq 0 ] && echo postgres || id -un)

  if [ ! -s "$data/PG_VERSION" ]; then
    # A cluster is made only in a data folder this start makes, or in an
    # empty one of the cluster's owner (an earlier start's). Anything else
    # (a cluster whose PG_VERSION a crash emptied, another program's files,
    # a link) is reported and kept as it is.
    local made=()
    if [ ! -e "$data" ] && [ ! -L "$data" ]; then
      mkdir -m 700 "$data" || return 1
      made+=("$data")
    elif [ -L "$data" ] || [ ! -d "$data" ] || [ -n "$(ls -A "$data" 2>/dev/null)" ] ||
      [ "$(stat -c %U "$data")" != "$superuser" ]; then
      echo "halvery: $data holds no PostgreSQL cluster this script can use (PG_VERSION is missing or empty):" \
        "every file in it is kept. If this script made it, 'scripts/run halvery --reset' removes it so that the" \
        "next start makes a new one; otherwise move it away, or set POSTGRES_* to use another server." >&2
      return 1
    fi
    if [ ! -e "$run" ] && [ ! -L "$run" ]; then
      mkdir -m 755 "$run" || return 1
      made+=("$run")
    fi
    echo "halvery: creating a local PostgreSQL cluster in $place" >&2
    if [ "$(id -u)" -eq 0 ] && ((${#made[@]})); then chown postgres:postgres "${made[@]}" || return 1; fi
    _pg_as_owner "$bin/initdb" -D "$data" -U "$superuser" --auth-local=peer --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$base/initdb.log" 2>&1 || {
      # initdb removes what it wrote itself; the folder goes only when this
      # start made it.
      echo "halvery: initdb failed; see $base/initdb.log" >&2
      if [ "${made[0]:-}" = "$data" ]; then rmdir "$data" 2>/dev/null || true; fi
      return 1
    }
    (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$base/password") || return 1
    rm -f "$base/ready"
  fi

  local port=""
  [ -s "$base/port" ] && port=$(cat "$base/port")
  if ! _halvery_pg_running "$base"; then
    local attempt started=""
    for attempt in 1 2 3 4 5; do
      if [ -z "$port" ] || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        port=$(_pg_free_port)
      fi
      # The server outlives this start: it must not hold the lock.
      if _pg_as_owner "$bin/pg_ctl" -D "$data" -l "$run/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$run" start \
        >/dev/null 2>&1 {_halvery_lock_fd}>&-; then
        started=1
        break
      fi
      port=""
    done
    if [ -z "$started" ]; then
      echo "halvery: the local PostgreSQL server did not start; see $run/server.log" >&2
      return 1
    fi
    echo "$port" >"$base/port" || return 1
  fi

  if [ ! -e "$base/ready" ]; then
    # The connector's role and a demo database; psql's :'pw' quotes the password.
    _pg_as_owner "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$run" -p "$port" -U "$superuser" -d postgres \
      -v pw="$(cat "$base/password")" >/dev/null <<'SQL' || { echo "halvery: setting up the demo database failed" >&2; return 1; }
CREATE ROLE veltrane LOGIN PASSWORD :'pw';
CREATE DATABASE veltrane OWNER veltrane;
\connect veltrane
SET ROLE veltrane;
CREATE TABLE users (id serial PRIMARY KEY, username varchar(50) NOT NULL, email varchar(100),
                    created_at timestamp DEFAULT now(), status varchar(20) DEFAULT 'active');
CREATE TABLE orders (id serial PRIMARY KEY, user_id integer REFERENCES users(id), amount numeric(10,2),
                     status varchar(20) DEFAULT 'pending', created_at timestamp DEFAULT now());
INSERT INTO users (username, email, status) VALUES
  ('alice', 'alice@example.com', 'active'), ('bob', 'bob@example.com', 'inactive'),
  ('carol', 'carol@example.com', 'active');
INSERT INTO orders (user_id, amount, status) VALUES
  (1, 25.50, 'completed'), (1, 10.00, 'pending'), (2, 99.99, 'completed'), (3, 5.25, 'pending');
SQL
    touch "$base/ready" || return 1
  fi

  echo "halvery: using the local PostgreSQL server on 127.0.0.1:$port, database veltrane (demo tables users" \
    "and orders), kept in $place. It stays up after the connector exits, for the next start:" \
    "'scripts/run halvery --stop' stops it, 'scripts/run halvery --reset' removes it and its data." >&2

  export POSTGRES_HOST=127.0.0.1
  export POSTGRES_PORT="$port"
  export POSTGRES_DB=veltrane
  export POSTGRES_USER=veltrane
  POSTGRES_PASSWORD=$(cat "$base/password") || return 1
  export POSTGRES_PASSWORD
}

# Options of `scripts/run halvery` that act on the local cluster instead of
# running the connector; 100 for an option that is not one of them.
halvery_run_option() {
  case $1 in
    --stop | --reset) ;;
    *) return 100 ;;
  esac
  _halvery_pg_locked _halvery_pg_stop_locked "$1"
}

# halvery_run_option's work, under the place's lock.
_halvery_pg_stop_locked() {
  local option=$1 place=$2 folder bin=""
  folder=$(_halvery_pg_existing "$place")
  bin=$(_pg_find_bin) || bin=""
  if [ -n "$folder" ] && [ -n "$bin" ] && _halvery_pg_running "$folder"; then
    _pg_as_owner "$bin/pg_ctl" -D "$folder/data" -m fast -w -t 60 stop >/dev/null || {
      echo "halvery: the local PostgreSQL server in $place did not stop; see $folder/run/server.log" >&2
      return 1
    }
    echo "halvery: stopped the local PostgreSQL server in $place" >&2
  else
    echo "halvery: no local PostgreSQL server is running from $place" >&2
  fi
  if [ "$option" = --reset ]; then
    # Only what this script made goes: the place, or root's folder it links
    # to. A link to anywhere else loses the link, never what it points to.
    if [ -L "$place" ]; then
      local target
      target=$(readlink "$place")
      if [ "$target" = "$_halvery_pg_root_folder" ]; then
        rm -rf -- "$_halvery_pg_root_folder"
      else
        echo "halvery: $place links to $target, which this script did not make: kept it, removed the link" >&2
      fi
      rm -f -- "$place"
    elif [ -e "$place" ]; then
      rm -rf -- "$place"
    fi
    echo "halvery: removed $place and its data; the next 'scripts/run halvery' creates it anew" >&2
  fi
}
