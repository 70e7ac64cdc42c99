#!/usr/bin/env bash
# `scripts/run halvery`'s own PostgreSQL server, started the way scripts/run
# starts it (its hook sourced, halvery_prepare, then the connector in its
# place) in a home folder of the test's own, so no release build is needed:
# two starts at once both serve, under a minimal PATH too; a postmaster.pid
# naming a live process that is not the cluster's server is stale and that
# process is left alone; --reset removes only what the script made. A start
# never deletes, chowns or chmods what it did not make (a cluster whose
# PG_VERSION was emptied, a place linked to a folder of other files), writes
# nothing through links another user planted in a folder of theirs, names a
# place linked to nothing in one line, says which setting to give when it
# finds no place without HOME, and starts at
# once through scripts/run build in turn (a copy of the scripts with a
# stand-in cmake that fails when two builds overlap, as ninja does).
# A table of cases then has starts, stops and resets, as root and as another
# user (uid 65534), meet a place whose path holds every character a shell
# or PostgreSQL reads, a port file holding a command, a set-up cut short,
# and folders, links and locks that someone else could change: each serves,
# or is refused in one line and changes nothing.
#   run_script_test.sh HALVERY   (the built connector)
# Exit status 77 (skipped) without VELTRANE_TEST_STATE or server binaries.
set -euo pipefail
halvery=${1:?usage: run_script_test.sh HALVERY}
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

dir=$(mktemp -d "$VELTRANE_TEST_STATE/run-script.XXXXXX")
chmod 755 "$dir"
home=$dir/home
mkdir -p "$home"
place=$home/.local/state/veltrane/postgres
data=$place/data
minimal_path=/usr/bin:/bin
bystander=""

cleanup() {
  local pid file cluster
  # Every cluster a start made under the test's folder, the place's and any
  # a start should never have made.
  while IFS= read -r -d '' file; do
    cluster=${file%/postmaster.pid}
    if pid=$(_pg_postmaster "$cluster"); then
      (cd "$cluster" && _pg_as_owner "$bin/pg_ctl" -D . -m immediate -w stop >/dev/null 2>&1) || true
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

request='{"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "postgres_execute_query", "arguments": {"query": "SELECT count(*) AS n FROM users"}}}'
answer="\"text\": \"\\u2705 [{'n': 3}]\""

# One start with the given PATH: prepare, then the connector with one
# request; NAME.reply gets its reply line, NAME.err standard error. With
# a third argument, through the copied tree's scripts/run instead. The
# start runs as as_user (a command prefix; empty for the test's own user)
# with the scripts of the folder $scripts, and with XDG_STATE_HOME set to
# $state_home when that is not empty.
as_user=()
scripts=$root
state_home=""
start() {
  local name=$1 out=$dir/$1 w pid waited envs=(env -i HOME="$home" PATH="$2")
  if [ -n "$state_home" ]; then envs+=(XDG_STATE_HOME="$state_home"); fi
  mkfifo "$out.in"
  if [ -n "${3:-}" ]; then
    "${as_user[@]}" "${envs[@]}" "$tree/scripts/run" halvery <"$out.in" >"$out.reply" 2>"$out.err" &
  else
    "${as_user[@]}" "${envs[@]}" bash -c \
      'set -euo pipefail; source "$1/scripts/run.d/halvery.sh"; halvery_prepare; exec "$2"' \
      _ "$scripts" "$halvery" <"$out.in" >"$out.reply" 2>"$out.err" &
  fi
  pid=$!
  exec {w}>"$out.in"
  printf '%s\n' "$request" >&"$w"
  for ((waited = 0; waited < 1200; waited++)); do
    [ -s "$out.reply" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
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

# scripts/run itself with an option of the hook (no build is needed for
# these), as as_user and with $state_home like start; NAME.err (option.err
# without a name) gets standard error.
run_option() {
  local envs=(env -i HOME="$home" PATH="$minimal_path")
  if [ -n "$state_home" ]; then envs+=(XDG_STATE_HOME="$state_home"); fi
  "${as_user[@]}" "${envs[@]}" "$scripts/scripts/run" halvery "$1" 2>"$dir/${2:-option}.err"
}
said() { grep -qF "$1" "$dir/option.err" || { sed 's/^/#   /' "$dir/option.err" && return 1; }; }
running() { _pg_postmaster "$data" >/dev/null; }
not_running() { ! running; }
alive() { kill -0 "$1" 2>/dev/null; }

# Two starts at the same moment on a fresh folder: one creates the cluster,
# the other waits and uses the same server.
start first "$PATH" &
a=$!
start second "$PATH" &
b=$!
wait "$a" "$b"
check "two starts at once on a fresh folder: the first serves" served first
check "two starts at once on a fresh folder: the second serves" served second
check "both use the same server" same_port first second
stale_pid_file=$(cat "$data/postmaster.pid")

# Two starts at once through scripts/run, right after a source change: the
# builds take turns, and both serve. A copy of the scripts, with a set-up
# that has nothing to install and a cmake whose build fails when another
# runs in the same folder (ninja and ccache do: "Text file busy").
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
  printf 'ln -sf %q "$2/bin/halvery"\n' "$halvery"
  echo 'rmdir "$2/building"'
} >"$dir/stand-ins/cmake"
chmod 755 "$tree/scripts/setup" "$dir/stand-ins/cmake"
start built_first "$dir/stand-ins:$minimal_path" run &
a=$!
start built_second "$dir/stand-ins:$minimal_path" run &
b=$!
wait "$a" "$b"
check "two scripts/run starts at once after a change: the first serves" served built_first
check "two scripts/run starts at once after a change: the second serves" served built_second
check "both use the same server through scripts/run" same_port built_first built_second

# Without HOME (and XDG_STATE_HOME), for an account whose recorded home
# folder does not exist: one line naming the settings to give.
if [ "$(id -u)" -eq 0 ]; then
  chmod -R a+rX "$tree" && chown -R 65534:65534 "$tree"
  # setpriv, unlike runuser, sets no HOME of its own.
  (cd / && setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH="$dir/stand-ins:$minimal_path" \
    "$tree/scripts/run" halvery </dev/null >"$dir/no_home.reply" 2>"$dir/no_home.err") || true
  check "no HOME: the start stops with one line naming the settings" \
    refused_with no_home "HOME is not set and this account has no home folder; set XDG_STATE_HOME or HOME"
  check "no HOME: no unbound variable" test "$(grep -c "unbound variable" "$dir/no_home.err")" -eq 0
fi

check "scripts/run halvery --stop under a minimal PATH" run_option --stop
check "it stopped the server" not_running

# A live process the pid file names, of the cluster's owner (a signal from
# pg_ctl would reach it): a sleep, which writes its own pid (runuser may
# take long to start it) and holds none of the test's output open.
mkdir -m 755 "$dir/bystander"
if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir/bystander"; fi
_pg_as_owner sh -c 'echo $$ >"$1.new" && mv "$1.new" "$1" && exec sleep 600' _ "$dir/bystander/pid" \
  </dev/null >/dev/null 2>&1 &
for ((waited = 0; waited < 600; waited++)); do
  [ -s "$dir/bystander/pid" ] && break
  sleep 0.1
done
[ -s "$dir/bystander/pid" ] || {
  echo "run_script_test: the bystander sleep wrote no pid in 60 s"
  exit 1
}
read -r bystander <"$dir/bystander/pid"
plant_stale_pid_file() {
  { echo "$bystander" && tail -n +2 <<<"$stale_pid_file"; } >"$dir/postmaster.pid"
  cp "$dir/postmaster.pid" "$data/postmaster.pid"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$data/postmaster.pid"; fi
}
plant_stale_pid_file
check "a stale pid file: --stop finds no server" run_option --stop
check "a stale pid file: --stop says so" said "no local PostgreSQL server is running"
check "a stale pid file: the process it names lives on" alive "$bystander"

# Two starts at once on the stopped cluster, under a minimal PATH, with the
# stale pid file back in place.
plant_stale_pid_file
start third "$minimal_path" &
a=$!
start fourth "$minimal_path" &
b=$!
wait "$a" "$b"
check "two starts at once on a stopped cluster, minimal PATH, stale pid file: the first serves" served third
check "two starts at once on a stopped cluster, minimal PATH, stale pid file: the second serves" served fourth
check "both use the same server again" same_port third fourth
check "the process the stale pid file named lives on" alive "$bystander"

# The table of cases, NAME|WHO|ACTION|TEXT. WHO is "me" (the test's own
# user), "root" (the test's user, when that is root: the case gives folders
# to another user) or "nobody" (uid 65534, when the test runs as root);
# ACTION is start, --stop or --reset. setup_NAME makes what the case needs
# in its own folder (its argument) and sets state_home; verify_NAME, where
# there is one, checks more. An empty TEXT: the start serves. Otherwise it
# fails with one line holding TEXT (@ stands for the case's folder), says
# nothing but halvery: lines, and changes nothing there.
cases=(
  "odd_path|me|start|"
  "port_shell|me|start|"
  "killed_setup|me|start|"
  "group_writable|root|start|halvery: @/shared (owner root, mode 775) may be written to by the other members of group nogroup"
  "foreign_above|root|start|halvery: @/state/veltrane (owner nobody, mode 755) belongs to another user"
  "sticky_foreign|root|start|halvery: @/sticky/state (owner nobody, mode 755) belongs to another user and stands in"
  "stop_via_link|root|--stop|halvery: @/state (owner nobody, mode 755) belongs to another user"
  "stop_data_link|me|--stop|halvery: @/state/veltrane/postgres/data is not a folder of"
  "reset_stuck|nobody|--reset|halvery: --reset could not remove all of @/state/veltrane/postgres: rm: cannot remove"
  "root_folder|nobody|start|halvery: @/rootfolder (owner root, mode 755) is not writable by nobody"
  "link_loop|me|start|loop of links"
)

# A command that ran as the server's user leaves a file in marks/.
mkdir -m 755 "$dir/marks"
if [ "$(id -u)" -eq 0 ]; then chown postgres "$dir/marks"; fi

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
    grep -qF "stopped the local PostgreSQL server of $state_home/veltrane/postgres (pid" "$dir/odd_path_stop.err"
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

# What a first start stopped half-way leaves: the server up and the role
# made, but no demo database, no port file and no ready.
setup_killed_setup() {
  (cd "$place" && _pg_as_owner "$bin/psql" -X -q -h /proc/self/cwd/run -p "$(sed -n 4p "$data/postmaster.pid")" \
    -d postgres -c 'DROP DATABASE veltrane WITH (FORCE)')
  rm -f "$place/ready" "$place/port"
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
# of root's (with root's password file) and a lock link to a root-only file.
setup_foreign_above() {
  mkdir -p "$1/state/veltrane" "$1/rootfolder" "$1/root-only"
  chmod 700 "$1/root-only"
  echo "root's" >"$1/rootfolder/password"
  ln -s "$1/rootfolder" "$1/state/veltrane/postgres"
  ln -s "$1/root-only/file" "$1/state/veltrane/postgres.lock"
  chown -h 65534:65534 "$1/state/veltrane" "$1/state/veltrane/postgres" "$1/state/veltrane/postgres.lock"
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

# A place of the user's own whose data links to the running cluster's (an
# earlier start left the lock beside it).
setup_stop_data_link() {
  mkdir -p "$1/state/veltrane/postgres"
  ln -s "$data" "$1/state/veltrane/postgres/data"
  touch "$1/state/veltrane/postgres.lock"
  state_home=$1/state
}
verify_stop_data_link() { check "stop_data_link: the cluster its data links to runs on" running; }

# A user's place holding a folder of root's with a file the user cannot
# remove (an earlier start left the lock beside it).
setup_reset_stuck() {
  mkdir -p "$1/state/veltrane/postgres/stuck"
  echo keep >"$1/state/veltrane/postgres/stuck/file"
  touch "$1/state/veltrane/postgres.lock"
  chown -R 65534:65534 "$1/state"
  chown -R 0:0 "$1/state/veltrane/postgres/stuck"
  state_home=$1/state
}

# A user's place linked to a folder of root's.
setup_root_folder() {
  mkdir -p "$1/state/veltrane" "$1/rootfolder"
  ln -s "$1/rootfolder" "$1/state/veltrane/postgres"
  chown -h 65534:65534 "$1/state" "$1/state/veltrane" "$1/state/veltrane/postgres"
  state_home=$1/state
}

# Place links that lead to each other.
setup_link_loop() {
  mkdir -p "$1/state/veltrane"
  ln -s loop-a "$1/state/veltrane/postgres"
  ln -s loop-b "$1/state/veltrane/loop-a"
  ln -s loop-a "$1/state/veltrane/loop-b"
  state_home=$1/state
}

# Every line a start or option said is a halvery: line.
only_halvery_lines() {
  ! grep -v '^halvery: ' "$dir/$1.err" || {
    sed 's/^/#   /' "$dir/$1.err"
    return 1
  }
}

# The user nobody can enter the test's folder, but maybe not the one it
# was started in.
cd "$dir"
for row in "${cases[@]}"; do
  IFS='|' read -r name who action text <<<"$row"
  if [ "$who" != me ] && [ "$(id -u)" -ne 0 ]; then
    echo "ok - $name # skip: it needs root"
    continue
  fi
  case_dir=$dir/cases/$name
  mkdir -p "$case_dir"
  as_user=() scripts=$root state_home=""
  if [ "$who" = nobody ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups) scripts=$tree
  fi
  "setup_$name" "$case_dir"
  snapshot "$case_dir" >"$dir/$name.before"
  status=0
  if [ "$action" = start ]; then
    start "$name" "$minimal_path"
  else
    run_option "$action" "$name" || status=$?
  fi
  if [ -z "$text" ]; then
    check "$name: the start serves" served "$name"
  else
    check "$name: refused in one line" refused_with "$name" "${text//@/$case_dir}"
    check "$name: nothing but halvery: lines" only_halvery_lines "$name"
    check "$name: nothing changed" unchanged "$name" "$case_dir"
    if [ "$action" != start ]; then check "$name: a failure status" test "$status" -ne 0; fi
  fi
  if declare -F "verify_$name" >/dev/null; then "verify_$name" "$case_dir"; fi
done
as_user=() scripts=$root state_home=""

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
  refused_with emptied "halvery: $data holds no PostgreSQL cluster this script can use"
check "an emptied PG_VERSION: --reset is named" grep -qF -- "--reset" "$dir/emptied.err"
check "an emptied PG_VERSION: every file kept, owner and mode unchanged" unchanged emptied "$place"
echo "$version" >"$data/PG_VERSION"
start restored "$minimal_path"
check "with PG_VERSION back the cluster serves its data again" served restored
check "--stop after that" run_option --stop

# --reset removes the folder the script made ...
check "--reset" run_option --reset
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
if [ "$(id -u)" -eq 0 ]; then chown -R 65534:65534 "$dir/other/data" "$dir/victim"; fi
chmod 751 "$dir/other/data" "$dir/victim"
for folder in other other-link; do
  rm -f -- "$place"
  ln -s "$dir/$folder" "$place"
  snapshot "$dir/$folder" "$dir/victim" >"$dir/$folder.before"
  start "linked-$folder" "$minimal_path"
  check "a place linked to $folder: the start stops with one line" \
    refused_with "linked-$folder" "holds no PostgreSQL cluster this script can use"
  check "a place linked to $folder: every file kept, owner and mode unchanged" \
    unchanged "$folder" "$dir/$folder" "$dir/victim"
done
rm -f -- "$place"

# A place linked to a folder of another user, who planted links at the
# names a start writes (initdb.log, password, port, ready): one line naming
# the folder, and nothing is written through them, nor made where they
# point.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$dir/planted" "$dir/owned"
  for name in initdb.log password port; do echo "root's $name" >"$dir/owned/$name"; done
  for name in initdb.log password port; do ln -s "$dir/owned/$name" "$dir/planted/$name"; done
  ln -s "$dir/owned/made-by-a-start" "$dir/planted/ready"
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

# A place that links to a folder that is not there (nor its parent): one
# line naming the link and saying what to do; nothing is made.
ln -s "$dir/missing/sub" "$place"
start dangling "$minimal_path"
check "a dangling place link: the start stops with one line naming it" \
  refused_with dangling "halvery: $place links to $dir/missing/sub, which does not exist"
check "a dangling place link: nothing is made where it points" test ! -e "$dir/missing"
rm -f -- "$place"

if ((failures)); then
  echo "run_script_test: $failures checks failed"
  exit 1
fi
echo "run_script_test: every check passed"
