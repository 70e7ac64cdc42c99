# The MongoDB wire server the MongoDB connector's tests talk to: the
# in-memory server from tests/node_modules, on 127.0.0.1 with an ephemeral
# port. Sourced by scripts/test; exports VELTRANE_TEST_MONGO_URI.

_mongo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_mongo_pid=""

start_mongo() {
  local state="${VELTRANE_TEST_STATE:?}/mongo"
  mkdir -p "$state"
  if ! command -v node >/dev/null 2>&1 || [ ! -d "$_mongo_dir/../node_modules/@push.rocks/smartmongo" ]; then
    echo "mongo: the in-memory wire server is not installed (npm ci in tests/); MongoDB tests will be skipped" >&2
    return 0
  fi
  (cd "$_mongo_dir/.." && exec node services/mongo_server.mjs "$state/port") >"$state/server.log" 2>&1 &
  _mongo_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    if [ -s "$state/port" ]; then
      export VELTRANE_TEST_MONGO_URI="mongodb://127.0.0.1:$(cat "$state/port")"
      echo "mongo: wire server at $VELTRANE_TEST_MONGO_URI" >&2
      return 0
    fi
    if ! kill -0 "$_mongo_pid" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  echo "mongo: the wire server did not start; MongoDB tests will be skipped" >&2
  cat "$state/server.log" >&2 || true
  stop_mongo
  return 0
}

stop_mongo() {
  if [ -n "$_mongo_pid" ]; then
    kill "$_mongo_pid" 2>/dev/null || true
    wait "$_mongo_pid" 2>/dev/null || true
    _mongo_pid=""
  fi
  unset VELTRANE_TEST_MONGO_URI
}
