#!/usr/bin/env bash
# Runs bench/family_bench with the test database servers that the PostgreSQL
# and MongoDB connectors need, then stops them again.
#   bench/family_bench.sh [build dir] [family_bench arguments ...]
# scripts/bench family builds what it needs into build/bench and runs this.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
shift || true
if [ ! -x "$build/bin/family_bench" ]; then
  echo "family_bench.sh: no $build/bin/family_bench; scripts/bench family builds and runs it" >&2
  exit 1
fi

export VELTRANE_TEST_STATE
VELTRANE_TEST_STATE=$(mktemp -d /tmp/veltrane-bench.XXXXXX)
chmod 755 "$VELTRANE_TEST_STATE"
# shellcheck source=/dev/null
source "$root/tests/services/postgres.sh"
# shellcheck source=/dev/null
source "$root/tests/services/mongo.sh"
cleanup() {
  stop_mongo || true
  stop_postgres || true
  rm -rf "$VELTRANE_TEST_STATE"
}
trap cleanup EXIT
start_postgres || echo "family_bench: no PostgreSQL; halvery is not measured" >&2
start_mongo
"$build/bin/family_bench" "$@"
