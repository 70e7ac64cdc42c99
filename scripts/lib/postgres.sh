# Helpers for the local PostgreSQL clusters that the tests start
# (halvery-local makes its own). Sourced; defines functions only.

# Runs a command as the cluster's owner: postgres refuses to run as root.
# runuser lives in /usr/sbin, which a host's minimal PATH may leave out.
_pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    local runuser
    runuser=$(PATH="$PATH:/usr/sbin:/sbin" command -v runuser) || {
      echo "postgres: runuser not found (util-linux)" >&2
      return 1
    }
    "$runuser" -u postgres -- "$@"
  else
    "$@"
  fi
}

# The PID of the cluster's postmaster, when the PID that DATA/postmaster.pid
# names is a postgres process working in DATA; fails otherwise (no pid file,
# or a stale one whose PID now belongs to another process, which must never
# be signalled).
_pg_postmaster() {
  local data=$1 pid="" real
  [ -s "$data/postmaster.pid" ] || return 1
  read -r pid <"$data/postmaster.pid" 2>/dev/null || true
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ] || return 1
  real=$(readlink -f "$data") || return 1
  [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$real" ] || return 1
  echo "$pid"
}

# The folder of the server binaries (initdb, pg_ctl), newest version first.
_pg_find_bin() {
  local dir
  if command -v pg_config >/dev/null 2>&1; then
    dir=$(pg_config --bindir 2>/dev/null || true)
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then
      echo "$dir"
      return 0
    fi
  fi
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ]; then
      echo "$dir"
      return 0
    fi
  done
  return 1
}

# A loopback port nothing listens on right now.
_pg_free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
}
