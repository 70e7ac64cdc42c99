# Sourced by `scripts/run halvery`. With no POSTGRES_* settings given,
# halvery_prepare starts (or reuses) a local PostgreSQL cluster of its own,
# listening on a loopback port, with a demo database, and exports POSTGRES_*
# pointing at it. The cluster is kept in one place, root or not:
#   ${XDG_STATE_HOME:-$HOME/.local/state}/veltrane/postgres
# The server runs as the postgres user when root starts it; where that user
# cannot reach the place (root's home), the place is a link to
# /var/lib/veltrane/postgres.
# Before a start, stop or reset reads, makes, writes, starts or stops
# anything, the way to the place is judged one folder at a time
# (_halvery_walk): when only root and the running user can change any folder
# on it, every name used inside the place afterwards is theirs alone, the
# lock beside it included. Nothing read from the place reaches a shell:
# pg_ctl, which hands its paths and options to /bin/sh, runs inside the
# place with fixed relative names and a port that is only ever a number.
# The server stays up for the next start; halvery_run_option takes
# `--stop` (stop it, keep its data) and `--reset` (stop it, remove its data).
# One start, stop or reset at a time per place (a lock beside it): a second
# start waits for the first and then uses the same server.
# Standard output is the MCP channel: everything here writes to standard error.

# shellcheck source=../lib/postgres.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/postgres.sh"

# Where root's cluster lives when the postgres user cannot reach the place.
_halvery_pg_root_folder=/var/lib/veltrane/postgres

# What to do about a folder on the way to the place that fails the rule.
_halvery_fix="make each folder on the way root's or yours and writable by its owner only (chown, chmod go-w),
or set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server"
_halvery_fix=${_halvery_fix//$'\n'/ }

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

# One line about an entry on the way to the place (_walk_for), with its
# owner and mode, said before anything was made or changed.
_halvery_refuse() {
  local entry=$1 why=$2 todo=${3:-$_halvery_fix} about
  about=$(stat -c 'owner %U, mode %a' -- "$entry" 2>/dev/null) || about="not readable"
  echo "halvery: $entry ($about) $why, on the way to $_walk_for: nothing was made or changed; $todo" >&2
  return 1
}

# Whether a group may write to a folder of the running user's: root's
# group, or the user's own group that no other account has, as its primary
# group or as a supplementary one.
_halvery_own_group() {
  local gid=$1 members
  [ "$gid" -eq 0 ] && return 0
  [ "$gid" -eq "$(id -g)" ] || return 1
  if getent passwd | awk -F: -v g="$gid" -v me="$_walk_me" '$4 == g && $3 != me { n++ } END { exit !n }'; then
    return 1
  fi
  members=$(getent group "$gid" | cut -d: -f4)
  [ -z "$members" ] || [ "$members" = "$(id -un)" ]
}

# Judges a folder on the way: it belongs to root or the running user, and no
# one else may write to it. A folder others may write to but with the
# sticky bit (/tmp), where only an entry's owner may rename or remove it,
# passes with _walk_loose set: the entry below it must then be root's or
# the running user's own.
_halvery_judge_folder() {
  local folder=$1 info uid gid raw mode
  info=$(stat -c '%u %g %f' -- "$folder" 2>/dev/null) || {
    _halvery_refuse "$folder" "cannot be examined"
    return 1
  }
  read -r uid gid raw <<<"$info"
  mode=$((16#$raw))
  _walk_loose=""
  if [ "$uid" -ne 0 ] && [ "$uid" -ne "$_walk_me" ]; then
    _halvery_refuse "$folder" "belongs to another user"
    return 1
  fi
  local others=""
  if ((mode & 8#002)); then
    others="every user"
  elif ((mode & 8#020)) && ! _halvery_own_group "$gid"; then
    others="the other members of group $(stat -c %G -- "$folder")"
  fi
  if [ -n "$others" ]; then
    if ((mode & 8#1000)); then
      _walk_loose=1
    else
      _halvery_refuse "$folder" "may be written to by $others"
      return 1
    fi
  fi
}

# Walks PATH from / one entry at a time, as the kernel would, but judging
# each folder it passes through (_halvery_judge_folder) and following each
# link by its target's text, which is walked the same way. FOR names the
# place in what is said. On success sets
#   _walk_real  the folder reached, with no link left in its name
#   _walk_rest  what of PATH is not there yet ("" when all of it is)
# and fails with one line when a folder breaks the rule, an entry is not a
# folder, a link leads to nothing or into a loop, or the folder reached
# takes entries from other users (as a sticky /tmp does): files are made
# in it by name.
_halvery_walk() {
  local rest=$1 ahead="" name cur="" next info uid raw links=0 link="" target="" from_link
  _walk_for=$2 _walk_me=$(id -u) _walk_real="" _walk_rest=""
  [[ $rest == /* ]] || rest="$(pwd -P)/$rest"
  _halvery_judge_folder / || return 1
  while [ -n "$ahead$rest" ]; do
    # Entries a link's target brought come first.
    if [ -n "$ahead" ]; then
      from_link=1 name=${ahead%%/*}
      if [[ $ahead == */* ]]; then ahead=${ahead#*/}; else ahead=""; fi
    else
      from_link="" name=${rest%%/*}
      if [[ $rest == */* ]]; then rest=${rest#*/}; else rest=""; fi
    fi
    case $name in
      '' | .) continue ;;
      ..)
        cur=${cur%/*}
        _halvery_judge_folder "${cur:-/}" || return 1
        continue
        ;;
    esac
    next=$cur/$name
    if [ ! -x "${cur:-/}" ]; then
      _halvery_refuse "${cur:-/}" "may not be entered by $(id -un)" \
        "set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server"
      return 1
    fi
    if ! info=$(stat -c '%u %f' -- "$next" 2>/dev/null); then
      if [ -n "$from_link" ]; then
        echo "halvery: $link links to $target, which does not exist: make that folder, or remove the link" \
          "(the next start then makes $_walk_for anew), or set POSTGRES_* to use another server" >&2
        return 1
      fi
      _walk_real=${cur:-/} _walk_rest=$name${rest:+/$rest}
      return 0
    fi
    read -r uid raw <<<"$info"
    if [ -n "$_walk_loose" ] && [ "$uid" -ne 0 ] && [ "$uid" -ne "$_walk_me" ]; then
      _halvery_refuse "$next" "belongs to another user and stands in ${cur:-/}, where other users may make entries"
      return 1
    fi
    case $((16#$raw & 8#170000)) in
      $((8#120000)))
        if ((++links > 40)); then
          echo "halvery: $next leads into a loop of links (more than 40 on the way to $_walk_for): remove or" \
            "change one of them, or set POSTGRES_* to use another server" >&2
          return 1
        fi
        # readlink's own newline goes, none of the target's.
        info=$(readlink -- "$next" && echo .) || return 1
        info=${info%$'\n.'}
        # A missing entry is named by the outermost link that brought it.
        if [ -z "$from_link" ]; then link=$next target=$info; fi
        if [[ $info == /* ]]; then
          cur=""
          _halvery_judge_folder / || return 1
        fi
        ahead=$info${ahead:+/$ahead}
        ;;
      $((8#040000)))
        _halvery_judge_folder "$next" || return 1
        cur=$next
        ;;
      *)
        _halvery_refuse "$next" "is not a folder" \
          "move it away, or set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server"
        return 1
        ;;
    esac
  done
  if [ -n "$_walk_loose" ]; then
    _halvery_refuse "${cur:-/}" "lets other users make entries in it"
    return 1
  fi
  _walk_real=${cur:-/}
}

# Refuses a folder the running user may not make WHAT in.
_halvery_writable() {
  [ -w "$1" ] && return 0
  _halvery_refuse "$1" "is not writable by $(id -un), who would make $2 in it" \
    "make it yours (chown), or set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server"
}

# Makes what is missing of PATH one folder at a time (mode MODE), each in a
# folder that met the rule, so each is the running user's own; the way is
# judged again after each. Sets _walk_real as _halvery_walk does.
_halvery_make() {
  local path=$1 mode=$2 for=$3 next err
  while _halvery_walk "$path" "$for"; do
    [ -n "$_walk_rest" ] || return 0
    next=${_walk_real%/}/${_walk_rest%%/*}
    _halvery_writable "$_walk_real" "${next##*/}" || return 1
    # Another start may have made it a moment ago: then it is judged.
    if ! err=$(mkdir -m "$mode" -- "$next" 2>&1) && [ ! -e "$next" ] && [ ! -L "$next" ]; then
      echo "halvery: $err" >&2
      return 1
    fi
  done
  return 1
}

# The mode of the folders made on the way: what the umask leaves, never
# writable by others.
_halvery_folder_mode() {
  printf '%o' $((8#777 & ~8#$(umask) & ~8#022))
}

# The account the cluster runs as: postgres when root starts it.
_halvery_pg_owner() {
  if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi
}

# Whether FOLDER/data is the place's own cluster folder: a real folder (not
# a link) of the cluster's owner. "none" when there is nothing there.
_halvery_pg_data() {
  local data=$1/data
  if [ ! -e "$data" ] && [ ! -L "$data" ]; then
    echo none
  elif [ -d "$data" ] && [ ! -L "$data" ] && [ "$(stat -c %u -- "$data")" = "$(id -u "$(_halvery_pg_owner)")" ]; then
    echo own
  else
    echo foreign
  fi
}

# A port as a start may use it: a plain number from 1 to 65535.
_halvery_port() {
  [[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && (($1 <= 65535))
}

# Runs a command in FOLDER as the cluster's owner: pg_ctl and psql get
# fixed relative names there, never the folder's own.
_halvery_pg_in() {
  local folder=$1
  shift
  (cd -P -- "$folder" && _pg_as_owner "$@")
}

# The PID of the cluster's own postmaster, running from FOLDER/data (which
# the caller found to be the place's own). A postmaster.pid naming any
# other process is stale: it goes, with the socket lock files its server
# left, so that the next start is not refused for them.
_halvery_pg_server() {
  local folder=$1
  [ -s "$folder/data/PG_VERSION" ] || return 1
  _pg_postmaster "$folder/data" && return 0
  if [ -e "$folder/data/postmaster.pid" ]; then
    echo "halvery: removing a stale postmaster.pid in $folder/data (its process is not this cluster's server)" >&2
    _halvery_pg_in "$folder" sh -c 'rm -f data/postmaster.pid run/.s.PGSQL.*.lock'
  fi
  return 1
}

# Runs a command (a function of this file) with the place's lock held,
# waiting for another start that holds it; the command gets the place and
# the judged folder that holds it as its last arguments. A start (MAKE set)
# makes that folder when it is missing; --stop and --reset make nothing.
# The lock is held on a descriptor of this shell that nothing outliving the
# start (the server) may inherit.
_halvery_pg_locked() {
  local make=$1 place holder status=0
  shift
  place=$(_halvery_pg_place) || return 1
  if [ -n "$make" ]; then
    _halvery_make "${place%/*}" "$(_halvery_folder_mode)" "$place" || return 1
  else
    _halvery_walk "${place%/*}" "$place" || return 1
    if [ -n "$_walk_rest" ]; then
      echo "halvery: no local PostgreSQL server is running from $place: it does not exist" >&2
      return 0
    fi
  fi
  holder=$_walk_real
  # The place is judged before the lock is made beside it (and again under
  # it): a refusal makes nothing. What leads to no folder is left to the
  # command, as is root's link to its own folder, which a start makes again.
  local entry=${holder%/}/${place##*/}
  if [ -n "$make" ]; then
    if { [ -e "$entry" ] || [ -L "$entry" ]; } && ! _halvery_pg_root_link "$entry"; then
      _halvery_walk "$entry" "$place" || return 1
      _halvery_writable "$_walk_real" "the cluster's files" || return 1
    fi
  elif [ -d "$entry" ]; then
    _halvery_walk "$entry" "$place" || return 1
  fi
  if [ ! -e "$entry.lock" ]; then _halvery_writable "$holder" "${entry##*/}.lock" || return 1; fi
  if ! { exec {_halvery_lock_fd}>>"$entry.lock"; } 2>/dev/null; then
    _walk_for=$place
    _halvery_refuse "$entry.lock" "cannot be opened for writing by $(id -un)" \
      "make it yours (chown), or set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server"
    return 1
  fi
  if ! flock -n "$_halvery_lock_fd"; then
    echo "halvery: waiting for another start of the local PostgreSQL server in $place" >&2
    flock -w 600 "$_halvery_lock_fd" || {
      echo "halvery: another start of the local PostgreSQL server in $place still runs after 10 minutes" >&2
      status=1
    }
  fi
  if [ "$status" -eq 0 ]; then "$@" "$place" "$holder" || status=$?; fi
  exec {_halvery_lock_fd}>&-
  unset _halvery_lock_fd
  return "$status"
}

# Whether ENTRY is root's link to root's folder.
_halvery_pg_root_link() {
  [ "$(id -u)" -eq 0 ] && [ -L "$1" ] && [ "$(readlink -- "$1")" = "$_halvery_pg_root_folder" ]
}

# Sets _halvery_base to the folder the cluster really lives in (the place,
# or the folder it links to), making the place when it is missing: the
# running user's folder, or root's, which becomes a link to root's folder
# where the postgres user cannot reach it. A place already there keeps
# what it holds, a link the folder it leads to.
_halvery_pg_folder() {
  local place=$1 entry=$2
  # Root's link to its own folder: the folder is made again when gone.
  if _halvery_pg_root_link "$entry"; then
    _halvery_make "$_halvery_pg_root_folder" 755 "$place" || return 1
  fi
  _halvery_walk "$entry" "$place" || return 1
  if [ -n "$_walk_rest" ]; then
    local up=${entry%/*}
    _halvery_writable "${up:-/}" "${entry##*/}" || return 1
    if [ "$(id -u)" -ne 0 ]; then
      mkdir -m 700 -- "$entry" || return 1
    else
      mkdir -m 755 -- "$entry" || return 1
      if ! _pg_as_owner test -x "$entry" 2>/dev/null; then
        rmdir -- "$entry" || return 1
        _halvery_make "$_halvery_pg_root_folder" 755 "$place" || return 1
        ln -s -- "$_halvery_pg_root_folder" "$entry" || return 1
      fi
    fi
    _halvery_walk "$entry" "$place" || return 1
    if [ -n "$_walk_rest" ]; then
      echo "halvery: $place went away while this start made it; start again" >&2
      return 1
    fi
  fi
  _halvery_base=$_walk_real
  _halvery_writable "$_halvery_base" "the cluster's files"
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

  _halvery_pg_locked make _halvery_pg_prepare_locked "$bin"
}

# halvery_prepare's work, under the place's lock.
_halvery_pg_prepare_locked() {
  local bin=$1 place=$2 holder=$3 base superuser data
  _halvery_pg_folder "$place" "${holder%/}/${place##*/}" || return 1
  base=$_halvery_base
  data=$base/data
  superuser=$(_halvery_pg_owner)

  # A cluster is made only in a data folder this start makes, or in an
  # empty one of the cluster's owner (an earlier start's). Anything else
  # (a cluster whose PG_VERSION a crash emptied, another program's files,
  # a link) is reported and kept as it is.
  local made="" kind
  kind=$(_halvery_pg_data "$base")
  if [ "$kind" = foreign ] ||
    { [ "$kind" = own ] && [ ! -s "$data/PG_VERSION" ] && [ -n "$(ls -A -- "$data" 2>/dev/null)" ]; }; then
    echo "halvery: $data holds no PostgreSQL cluster this script can use (PG_VERSION is missing or empty, or" \
      "it is not a folder of $superuser's own): every file in it is kept. If this script made it," \
      "'scripts/run halvery --reset' removes it so that the next start makes a new one; otherwise move it away," \
      "or set POSTGRES_* to use another server." >&2
    return 1
  fi
  if [ ! -s "$data/PG_VERSION" ]; then
    if [ "$kind" = none ]; then
      mkdir -m 700 -- "$data" || return 1
      made=1
    fi
    echo "halvery: creating a local PostgreSQL cluster in $place" >&2
    # A set-up that this start does not finish is finished by the next.
    rm -f -- "$base/ready" "$base/password" || return 1
    if [ "$(id -u)" -eq 0 ] && [ -n "$made" ]; then chown postgres:postgres -- "$data" || return 1; fi
    _halvery_pg_in "$base" "$bin/initdb" -D data -U "$superuser" --auth-local=peer --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$base/initdb.log" 2>&1 || {
      # initdb removes what it wrote itself; the folder goes only when this
      # start made it.
      echo "halvery: initdb failed; see $base/initdb.log" >&2
      if [ -n "$made" ]; then rmdir -- "$data" 2>/dev/null || true; fi
      return 1
    }
  fi
  # The server's log and socket folder, the cluster owner's.
  if [ ! -e "$base/run" ] && [ ! -L "$base/run" ]; then
    mkdir -m 755 -- "$base/run" || return 1
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres -- "$base/run" || return 1; fi
  fi
  if [ ! -s "$base/password" ]; then
    rm -f -- "$base/ready" || return 1
    (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$base/password") || return 1
  fi

  # The port a running server listens on is the one its pid file names; a
  # stopped one gets the stored port back when it is a plain number still
  # free, else a new one.
  local port="" pid
  if pid=$(_halvery_pg_server "$base"); then
    port=$(sed -n 4p -- "$data/postmaster.pid")
    _halvery_port "$port" || {
      echo "halvery: the local PostgreSQL server in $place (pid $pid) names no port; 'scripts/run halvery --stop'" \
        "stops it, and the next start starts it again" >&2
      return 1
    }
  else
    if [ -f "$base/port" ]; then read -r port <"$base/port" || true; fi
    _halvery_port "$port" || port=""
    local attempt started=""
    for attempt in 1 2 3 4 5; do
      if [ -z "$port" ] || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        port=$(_pg_free_port)
      fi
      # The socket folder is given relative to data/ (the server's working
      # folder). The server outlives this start: it must not hold the lock.
      if _halvery_pg_in "$base" "$bin/pg_ctl" -D data -l run/server.log -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=../run" start \
        >/dev/null 2>&1 {_halvery_lock_fd}>&-; then
        started=1
        break
      fi
      port=""
    done
    if [ -z "$started" ]; then
      echo "halvery: the local PostgreSQL server did not start; see $base/run/server.log" >&2
      return 1
    fi
    echo "$port" >"$base/port" || return 1
  fi

  if [ ! -e "$base/ready" ]; then
    # The connector's role and a demo database, each made only where it is
    # missing, so that a set-up cut short is finished here; psql's :'pw'
    # quotes the password. libpq splits a host on commas and takes socket
    # paths of at most 107 bytes: psql reaches the socket folder through
    # its own working folder, the cluster's.
    local failed
    failed=$(_halvery_pg_in "$base" "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h /proc/self/cwd/run -p "$port" \
      -U "$superuser" -d postgres -v pw="$(cat -- "$base/password")" 2>&1 >/dev/null <<'SQL'

SELECT 'CREATE ROLE veltrane' WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'veltrane')
\gexec
ALTER ROLE veltrane LOGIN PASSWORD :'pw';
SELECT 'CREATE DATABASE veltrane OWNER veltrane'
 WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'veltrane')
\gexec
\connect veltrane
SET ROLE veltrane;
BEGIN;
CREATE TABLE IF NOT EXISTS users (id serial PRIMARY KEY, username varchar(50) NOT NULL, email varchar(100),
                                  created_at timestamp DEFAULT now(), status varchar(20) DEFAULT 'active');
CREATE TABLE IF NOT EXISTS orders (id serial PRIMARY KEY, user_id integer REFERENCES users(id),
                                   amount numeric(10,2), status varchar(20) DEFAULT 'pending',
                                   created_at timestamp DEFAULT now());
INSERT INTO users (username, email, status)
  SELECT * FROM (VALUES ('alice', 'alice@example.com', 'active'), ('bob', 'bob@example.com', 'inactive'),
                        ('carol', 'carol@example.com', 'active')) AS demo
   WHERE NOT EXISTS (SELECT FROM users);
INSERT INTO orders (user_id, amount, status)
  SELECT * FROM (VALUES (1, 25.50, 'completed'), (1, 10.00, 'pending'), (2, 99.99, 'completed'),
                        (3, 5.25, 'pending')) AS demo
   WHERE NOT EXISTS (SELECT FROM orders);
COMMIT;
SQL
    ) || {
      echo "halvery: setting up the demo database failed (${failed%%$'\n'*}); 'scripts/run halvery --reset'" \
        "removes the cluster so that the next start begins anew" >&2
      return 1
    }
    touch -- "$base/ready" || return 1
  fi

  echo "halvery: using the local PostgreSQL server on 127.0.0.1:$port, database veltrane (demo tables users" \
    "and orders), kept in $place. It stays up after the connector exits, for the next start:" \
    "'scripts/run halvery --stop' stops it, 'scripts/run halvery --reset' removes it and its data." >&2

  export POSTGRES_HOST=127.0.0.1
  export POSTGRES_PORT="$port"
  export POSTGRES_DB=veltrane
  export POSTGRES_USER=veltrane
  POSTGRES_PASSWORD=$(cat -- "$base/password") || return 1
  export POSTGRES_PASSWORD
}

# Options of `scripts/run halvery` that act on the local cluster instead of
# running the connector; 100 for an option that is not one of them.
halvery_run_option() {
  case $1 in
    --stop | --reset) ;;
    *) return 100 ;;
  esac
  _halvery_pg_locked "" _halvery_pg_stop_locked "$1"
}

# halvery_run_option's work, under the place's lock. Both act only on the
# place's own cluster: its data folder a real folder of the cluster's owner,
# and the server the one running from it.
_halvery_pg_stop_locked() {
  local option=$1 place=$2 holder=$3 entry base kind bin pid port target=""
  entry=${holder%/}/${place##*/}
  if [ ! -e "$entry" ] && [ ! -L "$entry" ]; then
    echo "halvery: no local PostgreSQL server is running from $place: it does not exist" >&2
    return 0
  fi
  if [ -L "$entry" ]; then target=$(readlink -- "$entry"); fi
  # A link that leads to no folder holds no cluster: --reset removes the link.
  if [ -n "$target" ] && [ ! -d "$entry" ]; then
    if [ "$option" = --reset ]; then
      rm -f -- "$entry" || return 1
      echo "halvery: removed $place, a link to $target, which leads to no folder; the next" \
        "'scripts/run halvery' creates it anew" >&2
    else
      echo "halvery: no local PostgreSQL server is running from $place: it links to $target, which leads to" \
        "no folder" >&2
    fi
    return 0
  fi
  _halvery_walk "$entry" "$place" || return 1
  if [ -n "$_walk_rest" ]; then
    echo "halvery: no local PostgreSQL server is running from $place: it does not exist" >&2
    return 0
  fi
  base=$_walk_real
  kind=$(_halvery_pg_data "$base")
  # Only what this script made goes: the place, or root's folder it links
  # to. A link to anywhere else loses the link, never what it points to.
  local remove=()
  if [ "$option" = --reset ]; then
    if [ -z "$target" ]; then
      remove=("$entry")
    elif [ "$(id -u)" -eq 0 ] && [ "$target" = "$_halvery_pg_root_folder" ]; then
      remove=("$base" "$entry")
    fi
  fi
  if [ "$kind" = foreign ] && { [ "$option" = --stop ] || ((${#remove[@]})); }; then
    echo "halvery: $base/data is not a folder of $(_halvery_pg_owner)'s own (a link, a file, or another" \
      "user's): it is not this script's cluster, and nothing was stopped or removed; move it away by hand" >&2
    return 1
  fi

  bin=$(_pg_find_bin) || bin=""
  if [ "$kind" = own ] && [ -n "$bin" ] && pid=$(_halvery_pg_server "$base"); then
    port=$(sed -n 4p -- "$base/data/postmaster.pid")
    _halvery_pg_in "$base" "$bin/pg_ctl" -D data -m fast -w -t 60 stop >/dev/null || {
      echo "halvery: the local PostgreSQL server in $place did not stop; see $base/run/server.log" >&2
      return 1
    }
    echo "halvery: stopped the local PostgreSQL server of $place (pid $pid, port $port, data in $base/data)" >&2
  else
    echo "halvery: no local PostgreSQL server is running from $place" >&2
  fi

  if [ "$option" = --reset ]; then
    if [ -n "$target" ] && ! ((${#remove[@]})); then
      echo "halvery: $place links to $target, which this script did not make: kept it, removed the link" >&2
      remove=("$entry")
    fi
    local victim errors more
    for victim in "${remove[@]}"; do
      errors=$(rm -rf -- "$victim" 2>&1)
      if [ -e "$victim" ] || [ -L "$victim" ]; then
        more=$(($(grep -c '' <<<"$errors") - 1))
        errors=${errors%%$'\n'*}
        if ((more > 0)); then errors+=" (and $more more)"; fi
        echo "halvery: --reset could not remove all of $place: ${errors:-it is still there}; what is left is" \
          "kept as it is: remove it by hand (as its owner) before the next start" >&2
        return 1
      fi
    done
    echo "halvery: removed $place and its data; the next 'scripts/run halvery' creates it anew" >&2
  fi
}
