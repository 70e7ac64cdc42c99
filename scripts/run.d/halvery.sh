# Sourced by `scripts/run halvery` before it starts the connector. With no
# POSTGRES_* settings given, it starts (or reuses) a local PostgreSQL cluster
# of its own, kept under the user's state directory and listening on a
# loopback port, with a demo database, and exports POSTGRES_* pointing at it.
# Standard output is the MCP channel: everything here writes to standard error.

# shellcheck source=../lib/postgres.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/postgres.sh"

_halvery_local_postgres() {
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

  local base="${XDG_STATE_HOME:-$HOME/.local/state}/veltrane/postgres"
  mkdir -p "$base"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$base"
    # The server runs as the postgres user, which cannot enter root's home:
    # then the cluster lives in a system state folder instead.
    if ! runuser -u postgres -- test -x "$base" 2>/dev/null; then
      base=/var/lib/veltrane/postgres
      mkdir -p "$base"
      chmod 755 "$base"
    fi
  else
    chmod 700 "$base"
  fi
  local data="$base/data" run="$base/run" superuser
  superuser=$([ "$(id -u)" -eq 0 ] && echo postgres || id -un)

  if [ ! -s "$data/PG_VERSION" ]; then
    echo "halvery: creating a local PostgreSQL cluster in $data" >&2
    mkdir -p "$data" "$run"
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$data" "$run"; fi
    chmod 700 "$data"
    _pg_as_owner "$bin/initdb" -D "$data" -U "$superuser" --auth-local=peer --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$base/initdb.log" 2>&1 || {
      echo "halvery: initdb failed; see $base/initdb.log" >&2
      rm -rf "$data"
      return 1
    }
    (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$base/password")
    rm -f "$base/ready"
  fi

  local port=""
  [ -s "$base/port" ] && port=$(cat "$base/port")
  if ! _pg_as_owner "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; then
    local attempt started=""
    for attempt in 1 2 3 4 5; do
      if [ -z "$port" ] || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        port=$(_pg_free_port)
      fi
      if _pg_as_owner "$bin/pg_ctl" -D "$data" -l "$run/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$run" start >/dev/null 2>&1; then
        started=1
        break
      fi
      port=""
    done
    if [ -z "$started" ]; then
      echo "halvery: the local PostgreSQL server did not start; see $run/server.log" >&2
      return 1
    fi
    echo "$port" >"$base/port"
    echo "halvery: local PostgreSQL server on 127.0.0.1:$port" >&2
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
    touch "$base/ready"
  fi

  export POSTGRES_HOST=127.0.0.1
  export POSTGRES_PORT="$port"
  export POSTGRES_DB=veltrane
  export POSTGRES_USER=veltrane
  POSTGRES_PASSWORD=$(cat "$base/password")
  export POSTGRES_PASSWORD
}

_halvery_local_postgres >&2
