#!/bin/sh
# agentctl.sh: starts and stops the Lumora agent for the menu-bar app.
#
#   agentctl.sh start   launches the agent in the background and returns once
#                       it runs (exit 0), or fails when it ends at once (exit 1)
#   agentctl.sh stop    asks the agent to stop and returns once it has ended,
#                       including its shutdown scan of all drives (exit 0)
#   agentctl.sh status  exit 0 when the agent runs, 3 when it does not
#
# The agent program "agent" lies beside this script. Settings for it may be
# kept beside it too, in "agent.env" (lines NAME=value; blank lines and lines
# starting with # are skipped); a variable already set in the environment
# wins. The file is read as data, never run.
#
# The process id is kept in agent.pid in the run folder,
# $CATALOG_AGENT_RUN_DIR or ~/Library/Application Support/KeldraAgent/runtime,
# and the agent's output goes to logs/agent.log there. Unless
# CATALOG_ADMIN_PASSWORD is set (or ADMIN_AUTH_MODE is firebase), the admin
# password is generated once and kept in admin-password there (mode 0600);
# the user name is admin unless CATALOG_ADMIN_USER says otherwise. A recorded process id
# only counts while it still belongs to this agent program, so a reused id
# of an unrelated process is never signalled.
#
# Works with any POSIX shell on macOS and Linux.
set -u

script_dir=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P) || exit 1
agent="$script_dir/agent"
settings="$script_dir/agent.env"
run_dir=${CATALOG_AGENT_RUN_DIR:-"${HOME:-/tmp}/Library/Application Support/KeldraAgent/runtime"}
pid_file="$run_dir/agent.pid"
log_dir="$run_dir/logs"
log_file="$log_dir/agent.log"
password_file="$run_dir/admin-password"

say() { printf '%s\n' "$*"; }
fail() { printf 'agentctl: %s\n' "$*" >&2; exit 1; }

load_settings() {
  [ -f "$settings" ] || return 0
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      '' | '#'*) continue ;;
    esac
    name=${line%%=*}
    value=${line#*=}
    [ "$name" != "$line" ] || continue
    case $name in
      '' | [0-9]* | *[!A-Za-z0-9_]*) continue ;;  # not a variable name
    esac
    eval "already=\${$name+set}"
    [ -n "$already" ] && continue
    export "$name=$value"
  done < "$settings"
}

# Basic sign-in needs a password the user can find: the one set, else the
# one kept in $password_file, made on first use from 32 random letters and
# digits and readable by the user alone.
ensure_admin_password() {
  [ -n "${CATALOG_ADMIN_PASSWORD:-}" ] && return 0
  mode=$(printf '%s' "${ADMIN_AUTH_MODE:-}" | tr -d '[:space:]' | tr '[:upper:]' '[:lower:]')
  [ "$mode" = firebase ] && return 0
  if [ ! -s "$password_file" ]; then
    (
      umask 077
      LC_ALL=C tr -dc 'A-Za-z0-9' < /dev/urandom | head -c 32 > "$password_file.tmp" &&
        mv -f "$password_file.tmp" "$password_file"
    ) || fail "cannot write $password_file"
  fi
  chmod 600 "$password_file" || fail "cannot restrict $password_file"
  CATALOG_ADMIN_PASSWORD=$(cat "$password_file") || fail "cannot read $password_file"
  export CATALOG_ADMIN_PASSWORD
  password_note=" The admin password is in $password_file."
}

# True while process $1 exists and has not ended (a zombie has ended).
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  if [ -r "/proc/$1/stat" ]; then
    state=$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)
  else
    state=$(ps -p "$1" -o stat= 2>/dev/null)
  fi
  case $state in Z*) return 1 ;; esac
  return 0
}

# Prints the recorded process id when that process is this agent program.
running_pid() {
  [ -f "$pid_file" ] || return 1
  pid=$(tr -cd '0-9' < "$pid_file")
  [ -n "$pid" ] || return 1
  alive "$pid" || return 1
  if [ -r "/proc/$pid/cmdline" ]; then
    command_line=$(tr '\0' '\n' < "/proc/$pid/cmdline" | head -n 1)
  else
    command_line=$(ps -p "$pid" -o command= 2>/dev/null)
  fi
  case $command_line in
    "$agent" | "$agent "*) say "$pid" ;;
    *) return 1 ;;
  esac
}

health_ok() {
  command -v curl >/dev/null 2>&1 || return 1
  curl -fsS --max-time 1 "http://127.0.0.1:8787/healthz" 2>/dev/null | grep -q '"status"[[:space:]]*:[[:space:]]*"ok"'
}

start() {
  if pid=$(running_pid); then
    say "Agent already running (pid $pid)."
    return 0
  fi
  if health_ok; then
    say "Agent already answering on 127.0.0.1:8787."
    return 0
  fi
  [ -x "$agent" ] || fail "agent program missing or not executable: $agent"
  mkdir -p "$log_dir" || fail "cannot create $log_dir"
  load_settings
  ensure_admin_password
  # Detached from the caller: no terminal, no inherited pipes.
  nohup "$agent" < /dev/null >> "$log_file" 2>&1 &
  pid=$!
  umask 077
  if ! { printf '%s\n' "$pid" > "$pid_file.tmp" && mv -f "$pid_file.tmp" "$pid_file"; }; then
    fail "cannot write $pid_file"
  fi
  # Launched once it is still alive after a moment; when curl is there, wait
  # (at most 15 s) for the health answer as well.
  waited=0
  while [ "$waited" -lt 150 ]; do
    if ! alive "$pid"; then
      rm -f "$pid_file"
      wait "$pid" 2>/dev/null
      code=$?
      tail -n 20 "$log_file" >&2 2>/dev/null
      fail "agent ended at start with exit code $code"
    fi
    if [ "$waited" -ge 5 ]; then
      command -v curl >/dev/null 2>&1 || break
      health_ok && break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  say "Agent started (pid $pid).${password_note:-}"
  return 0
}

stop() {
  if ! pid=$(running_pid); then
    rm -f "$pid_file"
    say "Agent not running."
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null
  # The agent scans all drives on shutdown for up to its configured limit;
  # wait for that and a margin before giving up.
  load_settings
  limit=${SCAN_ON_SHUTDOWN_MAX_SECONDS:-120}
  case $limit in '' | *[!0-9]*) limit=120 ;; esac
  deadline=$(( (limit + 60) * 10 ))
  waited=0
  while alive "$pid"; do
    if [ "$waited" -ge "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null
      rm -f "$pid_file"
      fail "agent did not stop within $((limit + 60)) s; killed"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  rm -f "$pid_file"
  say "Agent stopped."
  return 0
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  status)
    if pid=$(running_pid); then say "Agent running (pid $pid)."; exit 0; fi
    say "Agent not running."
    exit 3
    ;;
  *)
    printf 'usage: %s start|stop|status\n' "$0" >&2
    exit 2
    ;;
esac
