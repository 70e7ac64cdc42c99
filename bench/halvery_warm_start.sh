#!/usr/bin/env bash
# The time from a host starting halvery-local, as the README registers it,
# to the connector's first reply (a ping), with halvery's own PostgreSQL
# cluster already up: the warm start every host start pays. The cluster is
# made first (its time shown too) in a folder of its own, and removed after.
#   bench/halvery_warm_start.sh [build dir] [starts]
# scripts/bench halvery builds what it needs into build/bench and runs this.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/bench}"
starts="${2:-20}"
launcher=$build/bin/halvery-local
if [ ! -x "$launcher" ]; then
  echo "halvery_warm_start.sh: no $launcher; scripts/bench halvery builds and runs it" >&2
  exit 1
fi
state=$(mktemp -d /tmp/veltrane-bench.XXXXXX)
chmod 755 "$state"
cleanup() {
  env -i XDG_STATE_HOME="$state" "$launcher" --reset 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

# One start with an empty environment, as a host may make it: the
# microseconds until the reply line arrives.
one_start() {
  local begin end line pid
  begin=$(date +%s%N)
  coproc HALVERY { exec env -i XDG_STATE_HOME="$state" "$launcher" 2>/dev/null; }
  pid=$HALVERY_PID
  echo '{"jsonrpc": "2.0", "id": 1, "method": "ping"}' >&"${HALVERY[1]}"
  read -r line <&"${HALVERY[0]}"
  end=$(date +%s%N)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$line" = '{"jsonrpc": "2.0", "id": 1, "result": {}}' ] || {
    echo "halvery_warm_start.sh: unexpected reply '$line'" >&2
    exit 1
  }
  echo $(((end - begin) / 1000))
}

echo "halvery: first start (makes the cluster): $(($(one_start) / 1000)) ms"
times=()
for ((i = 0; i < starts; i++)); do times+=("$(one_start)"); done
mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -n)
ms() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
echo "halvery: warm start to the first reply over $starts starts: median $(ms "${sorted[$((starts / 2))]}") ms," \
  "fastest $(ms "${sorted[0]}") ms, slowest $(ms "${sorted[$((starts - 1))]}") ms"
