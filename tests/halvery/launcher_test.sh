#!/usr/bin/env bash
# halvery-local, the program MCP hosts run for halvery, started as a host
# starts it (an environment of its own, a request on standard input) in
# folders of the test's own: two starts at once share one server; a
# postmaster.pid naming a live process that is not the cluster's server is
# stale and that process is left alone; --stop and --reset act only on
# what the launcher made; POSTGRES_* given means no local cluster.
# A table of cases then has starts, stops and resets, as root and as
# another user (uid 65534), meet places and moments someone else could
# steer: an ACL on the way, a tree swapped in mid-start, /proc/*/cmdline
# read through a first start, another user's locks, starts killed at each
# step of a set-up (with their process group, or by pid alone as hosts do),
# a --reset killed part-way, root's half-made place, --reset without the
# server's programs, a line break in the path or the working folder, an
# unknown option, an empty environment, a password file others may read,
# a --stop killed as the server stops, a server process killed, a launcher
# that ignores SIGINT killed as its set-up server starts, a --reset that
# cannot move the cluster whole. Each serves, or is refused in one line and
# changes nothing.
#   launcher_test.sh HALVERY_LOCAL   (the built launcher, the connector beside it)
# LAUNCHER_TEST_ROWS="NAME ..." runs only those rows of the table of cases.
# Exit status 77 (skipped) without VELTRANE_TEST_STATE or server binaries.
set -euo pipefail
launcher=$(realpath -- "${1:?usage: launcher_test.sh HALVERY_LOCAL}")
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${VELTRANE_TEST_STATE:-}" ]; then
  echo "skipped: VELTRANE_TEST_STATE is not set (scripts/test sets it)"
  exit 77
fi
# shellcheck source=../../scripts/lib/postgres.sh
source "$root/scripts/lib/postgres.sh"
bin=$(_pg_find_bin) || {
  echo "skipped: no PostgreSQL server binaries"
  exit 77
}

dir=$(mktemp -d "$VELTRANE_TEST_STATE/launcher.XXXXXX")
chmod 755 "$dir"
home=$dir/home
mkdir -p "$home"
place=$home/.local/state/veltrane/postgres
data=$place/data
minimal_path=/usr/bin:/bin
bystander=""
me=$(id -u)

# The postmaster a cluster folder's pid file names, when it is that
# folder's own (its working folder), without the server's programs.
postmaster_of() {
  local pid
  [ -s "$1/postmaster.pid" ] || return 1
  read -r pid <"$1/postmaster.pid" || return 1
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = postgres ] || return 1
  [ "/proc/$pid/cwd" -ef "$1" ] || return 1
  echo "$pid"
}

cleanup() {
  local file cluster pid
  # Every server a start left under the test's folder, wherever a case
  # moved its cluster.
  while IFS= read -r -d '' file; do
    cluster=${file%/postmaster.pid}
    if pid=$(postmaster_of "$cluster"); then
      kill -QUIT "$pid" 2>/dev/null || true
    fi
  done < <(find "$dir" -name postmaster.pid -print0 2>/dev/null)
  if [ -n "$bystander" ]; then kill "$bystander" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

failures=0
check() {
  local label=$1
  shift
  if "$@"; then
    echo "ok - $label"
  else
    echo "not ok - $label"
    failures=$((failures + 1))
  fi
}
skip() { echo "ok - $1 # skip: $2"; }

request='{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "postgres_execute_query", "arguments": {"query": "SELECT count(*) AS n FROM users"}}}'
answer="\"text\": \"\\u2705 [{'n': 3}]\""

# A child process of PID whose command line holds TEXT (a server's).
child_of() {
  local stat pid ppid
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ _ ppid _ 2>/dev/null <"$stat" || continue
    [ "$ppid" = "$1" ] || continue
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$2"; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# One start as a host makes it, with the given PATH: the launcher with one
# request on standard input; NAME.reply gets its reply line, NAME.err
# standard error, NAME.pid the launcher's pid as soon as it runs. It runs
# as as_user (a command prefix; empty for the test's own user), with
# XDG_STATE_HOME set to $state_home when that is not empty, in a process
# group of its own. Returns once it replied or ended.
as_user=()
state_home=""
extra_env=()
bare=""
program=("$launcher")
start() {
  local name=$1 out=$dir/$1 w pid envs=(env -i HOME="$home" PATH="$2")
  if [ -n "$bare" ]; then envs=(env -i); fi
  if [ -n "$state_home" ]; then envs+=(XDG_STATE_HOME="$state_home"); fi
  envs+=("${extra_env[@]}")
  rm -f "$out.in" "$out.reply" "$out.err"
  mkfifo "$out.in"
  setsid "${as_user[@]}" "${envs[@]}" "${program[@]}" <"$out.in" >"$out.reply" 2>"$out.err" &
  pid=$!
  echo "$pid" >"$out.pid"
  exec {w}>"$out.in"
  printf '%s\n' "$request" >&"$w"
  until [ -s "$out.reply" ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  exec {w}>&-
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

served() {
  grep -qF "$answer" "$dir/$1.reply" || {
    echo "# $1: reply '$(cat "$dir/$1.reply")'; standard error:" && sed 's/^/#   /' "$dir/$1.err"
    return 1
  }
}

# A start that did not serve, and said why in one line holding the text.
refused_with() {
  local name=$1 text=$2
  if [ -s "$dir/$name.reply" ]; then
    echo "# $name served: $(cat "$dir/$name.reply")"
    return 1
  fi
  [ "$(grep -cF -- "$text" "$dir/$name.err")" -eq 1 ] || {
    echo "# $name: no one line with '$text'; standard error:" && sed 's/^/#   /' "$dir/$name.err"
    return 1
  }
}

# Every file and folder under the given ones: kind, owner, mode, size,
# link target, change time, and each file's content.
snapshot() {
  find "$@" -printf '%p %y %u:%g %m %s %l %C@\n' | LC_ALL=C sort
  find "$@" -type f -exec md5sum {} + | LC_ALL=C sort
}
unchanged() {
  local name=$1 changes
  shift
  changes=$(diff "$dir/$name.before" <(snapshot "$@")) && return 0
  printf '%s\n' "$changes" | head -n 20 | sed 's/^/#   /'
  return 1
}

# The port a start announced.
port_of() { grep -o 'server on 127.0.0.1:[0-9]*' "$dir/$1.err" | head -n 1; }
same_port() { [ -n "$(port_of "$1")" ] && [ "$(port_of "$1")" = "$(port_of "$2")" ]; }

# The launcher with an option, as as_user and with $state_home like start;
# NAME.err (option.err without a name) gets standard error. One that starts
# the connector instead, which waits for its host, is ended after 2 minutes.
run_option() {
  local envs=(env -i HOME="$home" PATH="$minimal_path")
  if [ -n "$state_home" ]; then envs+=(XDG_STATE_HOME="$state_home"); fi
  timeout 120 "${as_user[@]}" "${envs[@]}" "$launcher" "$1" </dev/null 2>"$dir/${2:-option}.err"
}
said() { grep -qF "$1" "$dir/${2:-option}.err" || { sed 's/^/#   /' "$dir/${2:-option}.err" && return 1; }; }
running() { postmaster_of "$data" >/dev/null; }
not_running() { ! running; }
alive() { kill -0 "$1" 2>/dev/null; }
# A file's identity: its inode number and its birth time, since a file
# made anew after a removal often gets the old inode number back.
identity() { stat -c '%i %w' "$1" 2>/dev/null; }
# Waits (at most 2 minutes) for a path to appear as another file than
# the one BEFORE names (an identity, or none) while the process lives.
appears_anew() {
  local path=$1 before=$2 pid=$3 waited now
  for ((waited = 0; waited < 6000; waited++)); do
    now=$(identity "$path") && [ "$now" != "$before" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}
# The launcher started as a host starts it ($state_home, no request),
# killed as PATH appears anew (what the last start left there does not
# count), or DELAY seconds after: by its pid alone as hosts end their child
# (what it started lives on unless it ends with it), or with every process
# of its group when the fourth argument is "group". It runs as as_user (a
# command prefix). Its standard error goes to NAME.steps.
kill_start_at() {
  local path=$1 delay=$2 name=$3 pid before target
  before=$(identity "$path") || before=none
  setsid "${as_user[@]}" env -i HOME="$home" PATH="$minimal_path" XDG_STATE_HOME="$state_home" "$launcher" \
    </dev/null >/dev/null 2>>"$dir/$name.steps" &
  pid=$!
  target=$pid
  if [ "${4:-}" = group ]; then target=-$pid; fi
  # Its process group is there once the launcher runs.
  until [ "/proc/$pid/exe" -ef "$launcher" ] || ! kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
  if appears_anew "$path" "$before" "$pid"; then
    if [ -n "$delay" ]; then sleep "$delay"; fi
    kill -KILL -- "$target" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 0
  fi
  # A start that went past the step serves on: end it too.
  kill -KILL -- "$target" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "# $name: ${path#"$state_home"/} did not appear"
  tail -n 20 "$dir/$name.steps" | sed 's/^/#   /'
  return 1
}
# Stops the server of a cluster folder at once, and waits until it is gone.
quit_server() {
  local pid waited
  pid=$(postmaster_of "$1") || return 0
  kill -QUIT "$pid" 2>/dev/null || true
  for ((waited = 0; waited < 1200; waited++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
}
# Waits (at most 2 minutes) for a path to appear while the process lives.
appears() {
  local path=$1 pid=$2 waited
  for ((waited = 0; waited < 2400; waited++)); do
    [ -e "$path" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Two starts at the same moment on a fresh folder: one creates the cluster,
# the other waits and uses the same server.
start first "$PATH" &
a=$!
start second "$minimal_path" &
b=$!
wait "$a" "$b"
check "two starts at once on a fresh folder: the first serves" served first
check "two starts at once on a fresh folder: the second serves" served second
check "both use the same server" same_port first second
check "the start line names the place" grep -qF "kept in $place." "$dir/first.err"
check "the lock is inside the place, 0600" test "$(stat -c %a "$place/lock")" = 600
stale_pid_file=$(cat "$data/postmaster.pid")

# Two starts at once through scripts/run, right after a source change: the
# builds take turns, and both serve through the launcher it builds; its
# --stop goes through too. A copy of the scripts, with a set-up that has
# nothing to install and a cmake whose build fails when another runs in
# the same folder (ninja and ccache do: "Text file busy").
tree=$dir/tree
mkdir -p "$tree/scripts" "$dir/stand-ins"
cp -r "$root/scripts/run" "$root/scripts/run.d" "$root/scripts/lib" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
{
  echo '#!/usr/bin/env bash'
  echo '[ "$1" = --build ] || exit 0'
  echo 'mkdir -p "$2/bin"'
  echo 'mkdir "$2/building" 2>/dev/null || { echo "ninja: Text file busy" >&2; exit 1; }'
  echo 'sleep 1'
  printf 'ln -sf %q "$2/bin/halvery-local"\n' "$launcher"
  echo 'rmdir "$2/building"'
} >"$dir/stand-ins/cmake"
chmod 755 "$tree/scripts/setup" "$dir/stand-ins/cmake"
program=("$tree/scripts/run" halvery)
start built_first "$dir/stand-ins:$minimal_path" &
a=$!
start built_second "$dir/stand-ins:$minimal_path" &
b=$!
wait "$a" "$b"
program=("$launcher")
check "two scripts/run starts at once after a change: the first serves" served built_first
check "two scripts/run starts at once after a change: the second serves" served built_second
check "both use the same server through scripts/run" same_port built_first built_second
check "scripts/run halvery --stop" \
  env -i HOME="$home" PATH="$dir/stand-ins:$minimal_path" "$tree/scripts/run" halvery --stop 2>"$dir/run_stop.err"
check "scripts/run halvery --stop stopped the server" said "stopped the local PostgreSQL server of $place" run_stop

# POSTGRES_* given: the connector alone, no local cluster (it fails to
# reach a port nothing listens on).
extra_env=(POSTGRES_HOST=127.0.0.1 POSTGRES_PORT=1)
state_home=$dir/unused
start given "$minimal_path"
extra_env=() state_home=""
check "POSTGRES_* given: no local cluster is made" test ! -e "$dir/unused"
check "POSTGRES_* given: the start says nothing of one" test "$(grep -c '^halvery:' "$dir/given.err")" -eq 0
# Empty ones are no settings (an MCP host's "env" may list them unset):
# the local cluster serves.
extra_env=(POSTGRES_HOST= POSTGRES_PASSWORD=)
start given_empty "$minimal_path"
extra_env=()
check "POSTGRES_* empty: the local cluster serves" served given_empty

check "--stop" run_option --stop
check "it stopped the server" not_running
check "a second --stop says no server runs" run_option --stop
check "and says so" said "no local PostgreSQL server is running"

# A live process the pid file names, of the cluster's owner (a signal
# would reach it): a sleep, which writes its own pid and holds none of
# the test's output open.
mkdir -m 755 "$dir/bystander"
if [ "$me" -eq 0 ]; then chown postgres "$dir/bystander"; fi
_pg_as_owner sh -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 3600' _ "$dir/bystander/pid" \
  </dev/null >/dev/null 2>&1 &
for ((waited = 0; waited < 1200; waited++)); do
  [ -s "$dir/bystander/pid" ] && break
  sleep 0.05
done
read -r bystander <"$dir/bystander/pid"
plant_stale_pid_file() {
  { echo "$bystander" && tail -n +2 <<<"$stale_pid_file"; } >"$dir/postmaster.pid"
  cp "$dir/postmaster.pid" "$data/postmaster.pid"
  if [ "$me" -eq 0 ]; then chown postgres:postgres "$data/postmaster.pid"; fi
}
plant_stale_pid_file
check "a stale pid file: --stop finds no server" run_option --stop
check "a stale pid file: --stop says so" said "no local PostgreSQL server is running"
check "a stale pid file: the process it names lives on" alive "$bystander"
start third "$minimal_path" &
a=$!
start fourth "$minimal_path" &
b=$!
wait "$a" "$b"
check "two starts at once on a stopped cluster with a stale pid file: the first serves" served third
check "two starts at once on a stopped cluster with a stale pid file: the second serves" served fourth
check "both use the same server again" same_port third fourth
check "the process the stale pid file named lives on" alive "$bystander"

# The table of cases, NAME|WHO|ACTION|TEXT. WHO is "me" (the test's own
# user), "root" (the test's user, when that is root: the case gives folders
# to another user or needs root's facilities) or "nobody" (uid 65534, when
# the test runs as root); ACTION is start, --stop or --reset. setup_NAME
# makes what the case needs in its own folder (its argument) and sets
# state_home; during_NAME, where there is one, runs beside the start (its
# pid is in $dir/NAME.pid); verify_NAME checks more. An empty TEXT: the
# start serves (an option succeeds). Otherwise it fails with one line
# holding TEXT (@ stands for the case's folder), says nothing but halvery:
# lines, and changes nothing there.
cases=(
  "odd_path|me|start|"
  "port_shell|me|start|"
  "newline|me|start|halvery: the folder for the local PostgreSQL server would hold a line break in its path"
  "cmdline|me|start|"
  "killed|me|start|"
  "killed_pid|me|start|"
  "reset_killed|me|--reset|"
  "newline_cwd|me|start|halvery: the folder for the local PostgreSQL server would hold a line break in its path"
  "unknown_option|me|--stpo|halvery: unknown option '--stpo': halvery-local takes --stop (stop the local PostgreSQL server, keep its data), --reset (stop it and remove its data), or nothing"
  "link_loop|me|start|loop of links"
  "stop_data_link|me|--stop|halvery: @/state/veltrane/postgres/data is not a folder of"
  "acl|root|start|halvery: @/shared (owner root, mode 775) may be written to by user nobody (an ACL entry)"
  "group_writable|root|start|halvery: @/shared (owner root, mode 775) may be written to by the other members of group nogroup"
  "foreign_above|root|start|halvery: @/state/veltrane (owner nobody, mode 755) belongs to another user"
  "sticky_foreign|root|start|halvery: @/sticky/state (owner nobody, mode 755) belongs to another user"
  "stop_via_link|root|--stop|halvery: @/state (owner nobody, mode 755) belongs to another user"
  "swapped|root|start|"
  "held_locks|root|start|"
  "hidden_programs|root|--reset|"
  "empty_env|nobody|start|halvery: no folder for the local PostgreSQL server: HOME is not set"
  "reset_stuck|nobody|--reset|halvery: --reset could not remove all of @/state/veltrane/postgres: cannot remove"
  "root_folder|nobody|start|halvery: @/rootfolder (owner root, mode 755) does not belong to nobody"
  "root_half_made|root|start|"
  "password_mode|me|start|"
  "stop_killed|me|start|"
  "server_killed|me|start|"
  "sigint_ignored|root|start|"
  "reset_blocked|nobody|--reset|halvery: --reset removed nothing: @/state/veltrane/postgres/data could not first be moved whole to run/new-cluster"
)

# A command that ran as the server's user leaves a file in marks/.
mkdir -m 755 "$dir/marks"
if [ "$me" -eq 0 ]; then chown postgres "$dir/marks"; fi

# A path holding every character that sh or PostgreSQL's lists read: a
# blank, both quotes, $( ), a backquote, a comma, and non-ASCII; long
# enough too that a socket in it would pass 107 bytes.
setup_odd_path() {
  state_home="$1/a b'c\"d \$(touch $dir/marks/path) \`touch $dir/marks/path\`, é"
  mkdir -p "$state_home"
}
verify_odd_path() {
  check "odd_path: nothing in the path ran" test ! -e "$dir/marks/path"
  check "odd_path: --stop" run_option --stop odd_path_stop
  check "odd_path: --stop names the cluster it stopped" \
    said "stopped the local PostgreSQL server of $state_home/veltrane/postgres (pid" odd_path_stop
}

# The place's own cluster, stopped, with a command in its port file.
setup_port_shell() {
  run_option --stop port_shell_stop
  printf '%s\n' "56298 \$(touch $dir/marks/port)" >"$place/port"
}
verify_port_shell() {
  check "port_shell: the command in the port file did not run" test ! -e "$dir/marks/port"
  check "port_shell: the port file holds the port in use" \
    test "$(cat "$place/port")" = "$(sed -n 4p "$data/postmaster.pid")"
}

# A line break in the path: refused before anything is made.
setup_newline() {
  state_home="$1/line"$'\n'"break"
}

# /proc/*/cmdline read over and over through a first start: the role's
# password is on no command line.
setup_cmdline() {
  state_home=$1/state
  mkdir -p "$state_home"
}
during_cmdline() {
  local pid
  read -r pid <"$dir/cmdline.pid"
  while kill -0 "$pid" 2>/dev/null && [ ! -s "$dir/cmdline.reply" ]; do
    cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' ' >>"$dir/cmdline.samples" || true
    echo >>"$dir/cmdline.samples"
  done
}
verify_cmdline() {
  local password
  password=$(cat "$1/state/veltrane/postgres/password")
  check "cmdline: the password is on no command line" test "$(grep -cF -- "$password" "$dir/cmdline.samples")" -eq 0
  run_option --reset cmdline_reset >/dev/null || true
}

# Starts killed (the launcher and every process of its group, as a host
# ends one) as the new cluster's folder, its PG_VERSION, its pg_control,
# its server's postmaster.pid and then the data folder appear; each next
# start finishes or redoes what the last left, and the last one serves.
setup_killed() {
  state_home=$1/state
  mkdir -p "$state_home"
  local new=$state_home/veltrane/postgres/run/new-cluster step
  for step in "$new" "$new/PG_VERSION" "$new/global/pg_control" "$new/postmaster.pid" \
    "$state_home/veltrane/postgres/data"; do
    if kill_start_at "$step" "" killed group; then
      echo "ok - killed: a start killed as ${step#"$state_home"/} appeared"
    else
      failures=$((failures + 1))
    fi
  done
}
verify_killed() {
  check "killed: no unfinished set-up is left" test ! -e "$1/state/veltrane/postgres/run/new-cluster"
  check "killed: --reset afterwards" run_option --reset killed_reset
}

# Starts killed by pid alone at each step of a first start, or a moment
# after one (inside initdb, while the demo is set up): their helpers
# (initdb, the set-up's server) do not live on to change the place, and the
# start made at once afterwards serves. Each in a folder of its own. Then,
# on the last cluster, stopped and without its password file, starts
# killed as the new password is kept and as it becomes the password file:
# the role gets what the file says. The case's own start serves it again.
killed_pid_steps=(
  run/new-cluster "run/new-cluster/PG_VERSION 0.5" run/new-cluster/postmaster.pid
  "run/new-cluster/postmaster.pid 0.2" data/postmaster.pid
)
setup_killed_pid() {
  local i=0 step path delay place name
  for step in "${killed_pid_steps[@]}"; do
    i=$((i + 1))
    state_home=$1/state-$i
    place=$state_home/veltrane/postgres
    mkdir -p "$state_home"
    read -r path delay <<<"$step"
    if kill_start_at "$place/$path" "$delay" killed_pid; then
      start "killed_pid_$i" "$minimal_path"
      check "killed_pid: killed as $step appeared, the next start serves" served "killed_pid_$i"
      check "killed_pid: killed as $step appeared, no unfinished set-up is left" test ! -e "$place/run/new-cluster"
    else
      failures=$((failures + 1))
    fi
    quit_server "$place/data"
  done
  for name in new-password password; do
    rm -f "$place/password"
    if kill_start_at "$place/$name" "" killed_pid; then
      start "killed_pid_$name" "$minimal_path"
      check "killed_pid: killed as $name changed, the next start serves" served "killed_pid_$name"
    else
      failures=$((failures + 1))
    fi
    quit_server "$place/data"
  done
}

# --reset killed by pid as it stops the server and as the cluster's files
# begin to go (watched without a pause: they go fast): each next start
# serves, and a last --reset removes the place, as the start's advice says.
setup_reset_killed() {
  local place=$1/state/veltrane/postgres file pid
  state_home=$1/state
  mkdir -p "$state_home"
  start reset_killed_first "$minimal_path"
  check "reset_killed: the first start served" served reset_killed_first
  for file in data/postmaster.pid data/PG_VERSION; do
    env -i HOME="$home" PATH="$minimal_path" XDG_STATE_HOME="$state_home" "$launcher" --reset \
      </dev/null 2>>"$dir/reset_killed.steps" &
    pid=$!
    while [ -e "$place/$file" ] && kill -0 "$pid" 2>/dev/null; do :; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    start "reset_killed_${file//\//_}" "$minimal_path"
    check "reset_killed: killed as $file went, the next start serves" served "reset_killed_${file//\//_}"
  done
}
verify_reset_killed() {
  check "reset_killed: the place is removed" test ! -e "$state_home/veltrane/postgres"
}

# A relative XDG_STATE_HOME, from a working folder whose path holds a line
# break.
setup_newline_cwd() {
  mkdir "$1/line"$'\n'"break"
  state_home=st
  as_user=(env -C "$1/line"$'\n'"break")
}
verify_newline_cwd() { as_user=(); }

# An unknown option (a typo of --stop): nothing is made, status 2.
setup_unknown_option() { state_home=$1/state; }
verify_unknown_option() { check "unknown_option: exit status 2" test "$status" -eq 2; }

# Place links that lead to each other.
setup_link_loop() {
  mkdir -p "$1/state/veltrane"
  ln -s loop-a "$1/state/veltrane/postgres"
  ln -s loop-b "$1/state/veltrane/loop-a"
  ln -s loop-a "$1/state/veltrane/loop-b"
  state_home=$1/state
}

# A place of the user's own whose data links to the running cluster's.
setup_stop_data_link() {
  mkdir -p "$1/state/veltrane/postgres"
  ln -s "$data" "$1/state/veltrane/postgres/data"
  touch "$1/state/veltrane/postgres/lock"
  chmod 600 "$1/state/veltrane/postgres/lock"
  state_home=$1/state
}
verify_stop_data_link() { check "stop_data_link: the cluster its data links to runs on" running; }

# A place linked to root's folder that shows mode 775 and group root, and
# whose ACL lets nobody write.
setup_acl() {
  mkdir -p "$1/state/veltrane" "$1/shared"
  chmod 755 "$1/shared"
  setfacl -m u:nobody:rwx "$1/shared"
  ln -s "$1/shared" "$1/state/veltrane/postgres"
  state_home=$1/state
}

# A place linked to root's folder that the group nogroup may write to.
setup_group_writable() {
  mkdir -p "$1/state/veltrane" "$1/shared"
  chgrp nogroup "$1/shared"
  chmod 775 "$1/shared"
  ln -s "$1/shared" "$1/state/veltrane/postgres"
  state_home=$1/state
}

# Another user's folder above the place, holding a place link to a folder
# of root's (with root's password file).
setup_foreign_above() {
  mkdir -p "$1/state/veltrane" "$1/rootfolder"
  echo "root's" >"$1/rootfolder/password"
  ln -s "$1/rootfolder" "$1/state/veltrane/postgres"
  chown -h 65534:65534 "$1/state/veltrane" "$1/state/veltrane/postgres"
  state_home=$1/state
}

# A folder of another user's in a sticky folder every user may write to.
setup_sticky_foreign() {
  mkdir -m 1777 "$1/sticky"
  mkdir -p "$1/sticky/state"
  chown 65534:65534 "$1/sticky/state"
  state_home=$1/sticky/state
}

# Another user's place whose data links to the running cluster's.
setup_stop_via_link() {
  mkdir -p "$1/state/veltrane/postgres"
  ln -s "$data" "$1/state/veltrane/postgres/data"
  chown -hR 65534:65534 "$1/state"
  state_home=$1/state
}
verify_stop_via_link() { check "stop_via_link: the cluster its data links to runs on" running; }

# Once the walk is done and the set-up under way, the folder holding the
# state becomes writable by nobody, who moves the state folder away and
# puts a tree of their own in its place, its entries links to root's
# files: the start goes on in what it holds, and nothing of root's changes.
setup_swapped() {
  local name
  mkdir -p "$1/case/state" "$1/roots"
  for name in data password port lock run initdb.log; do echo "root's $name" >"$1/roots/$name"; done
  chmod 600 "$1"/roots/*
  state_home=$1/case/state
  snapshot "$1/roots" >"$dir/swapped_roots.before"
}
during_swapped() {
  local case=${state_home%/state} pid name
  read -r pid <"$dir/swapped.pid"
  appears "$state_home/veltrane/postgres/run/new-cluster" "$pid" || return 0
  chmod 777 "$case"
  setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
    mv "$1/state" "$1/state.away" && mkdir -p "$1/state/veltrane/postgres/run" &&
    for name in data password port lock initdb.log; do ln -s "$2/$name" "$1/state/veltrane/postgres/$name"; done &&
    ln -s "$2/run" "$1/state/veltrane/postgres/run/new-cluster"' _ "$case" "${case%/case}/roots"
  snapshot "$case/state" >"$dir/swapped_tree.before"
}
verify_swapped() {
  local case=${1}/case
  check "swapped: root's files are unchanged" unchanged swapped_roots "$1/roots"
  check "swapped: nobody's tree is unchanged" unchanged swapped_tree "$case/state"
  check "swapped: the cluster is where the start walked" test -s "$case/state.away/veltrane/postgres/data/PG_VERSION"
  chmod 755 "$case"
}

# Another user holds a lock on every file under the place they can open:
# a start does not wait for them.
setup_held_locks() {
  state_home=$1/state
  mkdir -p "$state_home"
  run_option --stop held_locks_prepare >/dev/null || true
  start held_locks_first "$minimal_path"
  mkdir -m 700 "$1/holder" && chown 65534 "$1/holder"
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c '
    held=0
    while IFS= read -r -d "" file; do
      exec {fd}<"$file" 2>/dev/null || continue
      flock -n "$fd" && held=$((held + 1))
    done < <(find "$1" -type f -print0 2>/dev/null)
    echo "$held" >"$2" && exec sleep 600' _ "$state_home" "$1/holder/count" </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/held_locks.holder"
  for ((waited = 0; waited < 1200; waited++)); do
    [ -e "$1/holder/count" ] && break
    sleep 0.05
  done
}
verify_held_locks() {
  kill "$(cat "$dir/held_locks.holder")" 2>/dev/null || true
  check "held_locks: the first start served" served held_locks_first
  run_option --reset held_locks_reset >/dev/null || true
}

# --reset with the server's programs hidden (a mount namespace of its own
# with nothing at /usr/lib/postgresql): it finds the server from its pid
# file and /proc, stops it, and removes the data only once it is gone.
setup_hidden_programs() {
  state_home=$1/state
  mkdir -p "$state_home"
  start hidden_first "$minimal_path"
  pid_before=$(postmaster_of "$state_home/veltrane/postgres/data") || pid_before=""
  hidden=(unshare -m sh -c 'mount -t tmpfs none /usr/lib/postgresql && exec "$@"' _)
  as_user=("${hidden[@]}")
}
verify_hidden_programs() {
  as_user=()
  check "hidden_programs: the first start served" served hidden_first
  check "hidden_programs: --reset stopped the server" \
    said "stopped the local PostgreSQL server of $state_home/veltrane/postgres (pid $pid_before" hidden_programs
  check "hidden_programs: the server is gone" test -n "$pid_before" -a ! -e "/proc/$pid_before/cwd"
  check "hidden_programs: the place is removed" test ! -e "$state_home/veltrane/postgres"
}

# No HOME nor XDG_STATE_HOME, for an account whose home folder does not
# exist.
setup_empty_env() { bare=1; }
verify_empty_env() { bare=""; }

# A user's place holding a folder of root's with a file the user cannot
# remove.
setup_reset_stuck() {
  mkdir -p "$1/state/veltrane/postgres/stuck"
  echo keep >"$1/state/veltrane/postgres/stuck/file"
  touch "$1/state/veltrane/postgres/lock"
  chmod 600 "$1/state/veltrane/postgres/lock"
  chown -R 65534:65534 "$1/state"
  chown -R 0:0 "$1/state/veltrane/postgres/stuck"
  chmod 755 "$1/state/veltrane/postgres/stuck"
  state_home=$1/state
}

# A user's place linked to a folder of root's.
setup_root_folder() {
  mkdir -p "$1/state/veltrane" "$1/rootfolder"
  ln -s "$1/rootfolder" "$1/state/veltrane/postgres"
  chown -h 65534:65534 "$1/state" "$1/state/veltrane" "$1/state/veltrane/postgres"
  state_home=$1/state
}

# Root's place as a start killed while making it left it: an empty folder
# of root's where postgres cannot reach it (a folder only root may enter,
# as root's home). The start makes it root's link to /var/lib/veltrane/postgres,
# in a mount namespace whose /var/lib is a folder of the case's.
setup_root_half_made() {
  mkdir -m 700 "$1/private"
  mkdir -m 755 "$1/varlib"
  state_home=$1/private/state
  mkdir -p "$state_home/veltrane/postgres"
  chmod 755 "$state_home/veltrane/postgres"
  as_user=(unshare -m sh -c 'mount --bind "$1" /var/lib && shift && exec "$@"' _ "$1/varlib")
}
verify_root_half_made() {
  check "root_half_made: the place is root's link" \
    test "$(readlink "$state_home/veltrane/postgres")" = /var/lib/veltrane/postgres
  check "root_half_made: --reset" run_option --reset root_half_made_reset
  as_user=()
  check "root_half_made: the link is gone" test ! -L "$state_home/veltrane/postgres"
}

# The demo tables emptied, then the password file made readable by others:
# the start gives the role a new password and changes nothing else, so
# the tables stay empty (no demo rows come back, and the ids they would
# take are not free), and the password file is 0600 again.
setup_password_mode() {
  state_home=$1/state
  mkdir -p "$state_home"
  saved=("$request" "$answer")
  request=${request/SELECT count(\*) AS n FROM users/DELETE FROM orders; DELETE FROM users}
  start password_mode_first "$minimal_path"
  request=${saved[0]/FROM users/FROM users UNION ALL SELECT count(*) FROM orders}
  answer="\"text\": \"\\u2705 [{'n': 0}, {'n': 0}]\""
  chmod 644 "$state_home/veltrane/postgres/password"
}
verify_password_mode() {
  request=${saved[0]} answer=${saved[1]}
  check "password_mode: the tables were emptied" grep -qF '"text": "\u2705 DELETE 3"' "$dir/password_mode_first.reply"
  check "password_mode: the password file is 0600 again" \
    test "$(stat -c %a "$state_home/veltrane/postgres/password")" = 600
  run_option --reset password_mode_reset >/dev/null || true
}

# A --stop killed while the server stops (its checkpointer held stopped,
# so that the stop lasts): the start waits until the server has stopped,
# and starts it again.
setup_stop_killed() {
  local cluster=$1/state/veltrane/postgres/data pm pid waited
  state_home=$1/state
  mkdir -p "$state_home"
  start stop_killed_first "$minimal_path"
  check "stop_killed: the first start served" served stop_killed_first
  pm=$(postmaster_of "$cluster") || pm=""
  child_of "$pm" checkpointer >"$dir/stop_killed.held" || true
  check "stop_killed: the checkpointer is held" kill -STOP "$(cat "$dir/stop_killed.held")"
  env -i HOME="$home" PATH="$minimal_path" XDG_STATE_HOME="$state_home" "$launcher" --stop \
    </dev/null 2>>"$dir/stop_killed.steps" &
  pid=$!
  for ((waited = 0; waited < 6000; waited++)); do
    [ "$(sed -n '8{s/ *$//;p}' "$cluster/postmaster.pid" 2>/dev/null)" = stopping ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
during_stop_killed() {
  local pid
  read -r pid <"$dir/stop_killed.pid"
  # Once the start waits for it (or has ended), the stop goes on.
  until grep -qF "is stopping: waiting until it has stopped" "$dir/stop_killed.err" 2>/dev/null ||
    ! kill -0 "$pid" 2>/dev/null; do
    sleep 0.02
  done
  if [ -s "$dir/stop_killed.held" ]; then kill -CONT "$(cat "$dir/stop_killed.held")" 2>/dev/null || true; fi
}
verify_stop_killed() { run_option --reset stop_killed_reset >/dev/null || true; }

# A server process killed, as the OOM killer does: the server ends the
# others, then replays its log, while its pid file says ready. The
# checkpointer held stopped keeps it from restarting them for 5 seconds
# (it kills what does not end by then). The start waits until the server
# takes connections again.
setup_server_killed() {
  local place=$1/state/veltrane/postgres pm held victim waited
  state_home=$1/state
  mkdir -p "$state_home"
  start server_killed_first "$minimal_path"
  check "server_killed: the first start served" served server_killed_first
  pm=$(postmaster_of "$place/data") || pm=""
  held=$(child_of "$pm" checkpointer) || held=""
  victim=$(child_of "$pm" "autovacuum launcher") || victim=""
  check "server_killed: the checkpointer is held" kill -STOP "$held"
  check "server_killed: a server process is killed" kill -KILL "$victim"
  for ((waited = 0; waited < 6000; waited++)); do
    grep -qF "terminating any other active server processes" "$place/run/server.log" && break
    sleep 0.02
  done
}
verify_server_killed() {
  check "server_killed: the start said it waited" \
    said "does not take connections yet (it starts, or recovers after a crash): waiting until it does" server_killed
  run_option --reset server_killed_reset >/dev/null || true
}

# The launcher started with SIGINT ignored (as a background job of a
# non-interactive shell is) and killed by pid alone as its set-up server
# starts: that server ends with it rather than live on holding the place's
# lock, and the next start serves. In a mount namespace, a stand-in at the
# server's path holds that moment open: it writes its pid, waits until the
# launcher is gone, and only then becomes postgres.
setup_sigint_ignored() {
  local programs mark=$dir/marks/sigint_ignored file waited pid=""
  programs=$(ls -d /usr/lib/postgresql/*/bin | sort -V -r | head -n 1)
  state_home=$1/state
  mkdir -p "$state_home" "$1/real" "$1/programs"
  for file in "$programs"/*; do ln -s "$1/real/${file##*/}" "$1/programs/${file##*/}"; done
  rm "$1/programs/postgres"
  {
    echo '#!/bin/sh'
    echo 'case " $* " in *" listen_addresses= "*)'
    printf '  echo $$ >%q && mv %q %q\n' "$mark.new" "$mark.new" "$mark"
    echo '  while read -r _ _ _ parent _ </proc/$$/stat && [ "$parent" = "$PPID" ]; do sleep 0.01; done'
    echo 'esac'
    printf 'exec %q "$@"\n' "$1/real/postgres"
  } >"$1/programs/postgres"
  chmod 755 "$1/programs/postgres"
  as_user=(unshare -m sh -c 'mount --bind "$1" "$2" && mount --bind "$3" "$1" && trap "" INT && shift 3 && exec "$@"'
    _ "$programs" "$1/real" "$1/programs")
  kill_start_at "$mark" "" sigint_ignored || failures=$((failures + 1))
  as_user=()
  if [ -s "$mark" ]; then read -r pid <"$mark"; fi
  for ((waited = 0; waited < 3000; waited++)); do
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  check "sigint_ignored: the set-up server ended with the launcher" test -n "$pid" -a ! -e "/proc/$pid"
  # One that lives on would keep the next start waiting for the lock.
  quit_server "$state_home/veltrane/postgres/run/new-cluster"
}
verify_sigint_ignored() { run_option --reset sigint_ignored_reset >/dev/null || true; }

# A user's place whose data is kept, with a folder of root's in
# run/new-cluster that the user cannot remove: --reset cannot move the
# cluster there whole, so it removes nothing of it.
setup_reset_blocked() {
  local place=$1/state/veltrane/postgres
  mkdir -p "$place/data/base" "$place/run/new-cluster/stuck"
  cp "$data/PG_VERSION" "$place/data/PG_VERSION"
  echo keep >"$place/data/base/file"
  echo keep >"$place/run/new-cluster/stuck/file"
  touch "$place/lock"
  chmod 600 "$place/lock"
  chown -R 65534:65534 "$1/state"
  chown -R 0:0 "$place/run/new-cluster/stuck"
  state_home=$1/state
}

# Every line a start or option said is a halvery: line.
only_halvery_lines() {
  ! grep -v '^halvery: ' "$dir/$1.err" || {
    sed 's/^/#   /' "$dir/$1.err"
    return 1
  }
}

can_unshare() { unshare -m sh -c 'mount -t tmpfs none /usr/lib/postgresql' 2>/dev/null; }

# The user nobody can enter the test's folder, but maybe not the one it
# was started in.
cd "$dir"
for row in "${cases[@]}"; do
  IFS='|' read -r name who action text <<<"$row"
  if [ -n "${LAUNCHER_TEST_ROWS:-}" ] && [[ " $LAUNCHER_TEST_ROWS " != *" $name "* ]]; then continue; fi
  if [ "$who" != me ] && [ "$me" -ne 0 ]; then
    skip "$name" "it needs root"
    continue
  fi
  if [ "$name" = acl ] && ! command -v setfacl >/dev/null; then
    skip "$name" "no setfacl (the acl package)"
    continue
  fi
  if [[ $name =~ ^(hidden_programs|root_half_made|sigint_ignored)$ ]] && ! can_unshare; then
    skip "$name" "no mount namespace can be made here"
    continue
  fi
  case_dir=$dir/cases/$name
  mkdir -p "$case_dir"
  as_user=() state_home=""
  if [ "$who" = nobody ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
  "setup_$name" "$case_dir"
  if [ -n "$text" ]; then snapshot "$case_dir" >"$dir/$name.before"; fi
  status=0
  beside=""
  if [ "$action" = start ]; then
    if declare -F "during_$name" >/dev/null; then
      rm -f "$dir/$name.pid"
      start "$name" "$minimal_path" &
      beside=$!
      until [ -s "$dir/$name.pid" ]; do sleep 0.02; done
      "during_$name"
      wait "$beside"
    else
      start "$name" "$minimal_path"
    fi
  else
    run_option "$action" "$name" || status=$?
  fi
  if [ -z "$text" ]; then
    if [ "$action" = start ]; then
      check "$name: the start serves" served "$name"
    else
      check "$name: $action succeeds" test "$status" -eq 0
    fi
  else
    check "$name: refused in one line" refused_with "$name" "${text//@/$case_dir}"
    check "$name: nothing but halvery: lines" only_halvery_lines "$name"
    check "$name: nothing changed" unchanged "$name" "$case_dir"
    if [ "$action" != start ]; then check "$name: a failure status" test "$status" -ne 0; fi
  fi
  if declare -F "verify_$name" >/dev/null; then "verify_$name" "$case_dir"; fi
done
as_user=() state_home=""

check "--stop stops the cluster's own server" run_option --stop
check "it stopped" not_running
check "and the bystander still lives" alive "$bystander"

# A cluster whose PG_VERSION was emptied (a crash, a full disk) is
# reported and kept, file for file; with PG_VERSION back it serves again.
version=$(cat "$data/PG_VERSION")
: >"$data/PG_VERSION"
snapshot "$place" >"$dir/emptied.before"
start emptied "$minimal_path"
check "an emptied PG_VERSION: the start stops with one line naming the folder" \
  refused_with emptied "halvery: $data holds no PostgreSQL cluster this launcher can use"
check "an emptied PG_VERSION: --reset is named" grep -qF -- "--reset" "$dir/emptied.err"
check "an emptied PG_VERSION: every file kept, owner and mode unchanged" unchanged emptied "$place"
echo "$version" >"$data/PG_VERSION"
start restored "$minimal_path"
check "with PG_VERSION back the cluster serves its data again" served restored

# --reset stops the server and removes the folder the launcher made ...
check "--reset" run_option --reset
check "--reset stopped the server" said "stopped the local PostgreSQL server of $place"
check "--reset removed the place" test ! -e "$place"
# ... but of a link to a folder elsewhere only the link.
mkdir -p "$dir/elsewhere" "$(dirname "$place")"
echo keep >"$dir/elsewhere/precious"
ln -s "$dir/elsewhere" "$place"
check "--reset of a place linked elsewhere" run_option --reset
check "the link is gone" test ! -L "$place"
check "what it pointed to is kept" test -s "$dir/elsewhere/precious"

# A place linked to a folder that holds a data folder of other files, or a
# data link to one: nothing of them is removed, chowned or chmodded.
mkdir -p "$dir/other/data" "$dir/other-link" "$dir/victim"
echo mine >"$dir/other/data/notes"
echo mine >"$dir/victim/notes"
ln -s "$dir/victim" "$dir/other-link/data"
if [ "$me" -eq 0 ]; then chown -R 65534:65534 "$dir/other/data" "$dir/victim"; fi
chmod 751 "$dir/other/data" "$dir/victim"
for folder in other other-link; do
  rm -f -- "$place"
  ln -s "$dir/$folder" "$place"
  snapshot "$dir/$folder/data" "$dir/victim" >"$dir/$folder.before"
  start "linked-$folder" "$minimal_path"
  check "a place linked to $folder: the start stops with one line" \
    refused_with "linked-$folder" "holds no PostgreSQL cluster this launcher can use"
  check "a place linked to $folder: every file of the data kept, owner and mode unchanged" \
    unchanged "$folder" "$dir/$folder/data" "$dir/victim"
done
rm -f -- "$place"

# A place linked to a folder of another user, who planted links at the
# names a start writes: one line naming the folder, and nothing is written
# through them, nor made where they point.
if [ "$me" -eq 0 ]; then
  mkdir -p "$dir/planted" "$dir/owned"
  for name in lock password port; do echo "root's $name" >"$dir/owned/$name"; done
  for name in lock password port; do ln -s "$dir/owned/$name" "$dir/planted/$name"; done
  ln -s "$dir/owned/made-by-a-start" "$dir/planted/run"
  chown -h 65534:65534 "$dir/planted" "$dir"/planted/*
  ln -s "$dir/planted" "$place"
  snapshot "$dir/planted" "$dir/owned" >"$dir/planted.before"
  start planted "$minimal_path"
  check "a place linked to another user's folder: the start stops with one line naming it" \
    refused_with planted "halvery: $dir/planted"
  check "a place linked to another user's folder: nothing written through its links" \
    unchanged planted "$dir/planted" "$dir/owned"
  rm -f -- "$place"
fi

# A place that links to a folder that is not there: one line naming the
# link and saying what to do; nothing is made.
ln -s "$dir/missing" "$place"
start dangling "$minimal_path"
check "a dangling place link: the start stops with one line naming it" \
  refused_with dangling "halvery: $place links to $dir/missing, which does not exist"
check "a dangling place link: nothing is made where it points" test ! -e "$dir/missing"
check "a dangling place link: --reset removes the link" run_option --reset
check "the dangling link is gone" test ! -L "$place"

if ((failures)); then
  echo "launcher_test: $failures checks failed"
  exit 1
fi
echo "launcher_test: every check passed"
