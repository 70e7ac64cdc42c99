# The PostgreSQL server the PostgreSQL connector's tests talk to: a
# throwaway cluster in $VELTRANE_TEST_STATE/postgres, on 127.0.0.1 with a
# free port and password authentication for a test role, holding the demo
# tables. Sourced by scripts/test (or by hand); exports
# VELTRANE_TEST_PG_HOST, _PORT, _USER, _PASSWORD and _DB.

_pg_data=""
_pg_bin=""

# shellcheck source=../../scripts/lib/postgres.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/postgres.sh"

start_postgres() {
  local state="${VELTRANE_TEST_STATE:?}/postgres"
  _pg_bin=$(_pg_find_bin) || {
    echo "postgres: no PostgreSQL server binaries found (the postgresql package)" >&2
    return 1
  }
  mkdir -p "$state"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$state"; fi
  _pg_data="$state/data"

  local password
  # A password with a blank and quotes: it must reach the server as one value.
  password="pw '$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')\" x"
  _pg_as_owner "$_pg_bin/initdb" -D "$_pg_data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$state/initdb.log" 2>&1 || {
    echo "postgres: initdb failed" >&2
    cat "$state/initdb.log" >&2
    return 1
  }

  local port attempt started=""
  for attempt in 1 2 3 4 5; do
    port=$(_pg_free_port)
    if _pg_as_owner "$_pg_bin/pg_ctl" -D "$_pg_data" -l "$state/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$state -c fsync=off -c max_connections=200" \
      start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  if [ -z "$started" ]; then
    echo "postgres: the server did not start" >&2
    cat "$state/server.log" >&2 || true
    return 1
  fi

  # The role, its database and the demo tables; psql's :'pw' quotes the password.
  _pg_as_owner "$_pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$state" -p "$port" -U postgres -d postgres \
    -v pw="$password" >/dev/null <<'SQL' || { echo "postgres: setting up the test role failed" >&2; return 1; }
CREATE ROLE veltrane_test LOGIN PASSWORD :'pw';
CREATE DATABASE veltrane_test OWNER veltrane_test;
\connect veltrane_test
SET ROLE veltrane_test;
CREATE TABLE users (id serial PRIMARY KEY, username varchar(50) NOT NULL, email varchar(100),
                    created_at timestamp DEFAULT '2024-01-01 00:00:00', status varchar(20));
CREATE TABLE orders (id serial PRIMARY KEY, user_id integer REFERENCES users(id), amount numeric(10,2),
                     status varchar(20), created_at timestamp DEFAULT '2024-01-01 00:00:00');
CREATE TABLE products (id serial PRIMARY KEY, name varchar(100), price numeric(10,2), category varchar(50),
                       stock integer);
CREATE TABLE payments (id serial PRIMARY KEY, order_id integer REFERENCES orders(id), amount numeric(10,2),
                       method varchar(20), status varchar(20));
INSERT INTO users (username, email, status) VALUES
  ('alice', 'alice@example.com', 'active'),
  ('bob', 'bob@example.com', 'inactive'),
  ('carol', 'carol@example.com', 'active');
INSERT INTO orders (user_id, amount, status) VALUES
  (1, 25.50, 'completed'), (1, 10.00, 'pending'), (2, 99.99, 'completed'), (3, 5.25, 'pending');
INSERT INTO products (name, price, category, stock) VALUES
  ('pen', 1.50, 'office', 100), ('lamp', 20.00, 'home', 3);
INSERT INTO payments (order_id, amount, method, status) VALUES
  (1, 25.50, 'card', 'completed'), (3, 99.99, 'card', 'new');
SQL

  export VELTRANE_TEST_PG_HOST=127.0.0.1
  export VELTRANE_TEST_PG_PORT="$port"
  export VELTRANE_TEST_PG_USER=veltrane_test
  export VELTRANE_TEST_PG_PASSWORD="$password"
  export VELTRANE_TEST_PG_DB=veltrane_test
  echo "postgres: test server on 127.0.0.1:$port" >&2
}

stop_postgres() {
  if [ -n "$_pg_data" ] && [ -n "$_pg_bin" ]; then
    _pg_as_owner "$_pg_bin/pg_ctl" -D "$_pg_data" -m immediate -w stop >/dev/null 2>&1 || true
    _pg_data=""
  fi
  unset VELTRANE_TEST_PG_HOST VELTRANE_TEST_PG_PORT VELTRANE_TEST_PG_USER VELTRANE_TEST_PG_PASSWORD VELTRANE_TEST_PG_DB
}
