# Helpers of the commands that drive the Odoo web client in a browser (the browser test,
# scripts/browser_tests.sh, and the demo, scripts/demo.sh); sourced after scripts/lib.sh
# and scripts/odoo/lib.sh, whose Odoo, PostgreSQL and sandbox set-up they reuse.
#
#   build/browser/venv/       Playwright, pytest, requests, sepaxml (requirements.txt)
#   build/browser/profile-*/  a fresh chromium profile per run (removed afterwards)
#
# The browser is Debian's chromium (scripts/setup-system.sh screenshot): Playwright
# starts it through its executable path, so nothing downloads a browser of its own.

BROWSER_BUILD=$REPO/build/browser
BROWSER_VENV=$BROWSER_BUILD/venv
BROWSER_REQUIREMENTS=$SCRIPTS_DIR/browser/requirements.txt

# browser_venv: the driver's venv, made again only when the interpreter or the
# requirements change.
browser_venv() {
  local python=${PYTHON:-python3} key
  key=$(short_hash "$(command -v "$python")" "$(python_version "$python")" "$BROWSER_REQUIREMENTS")
  if [ "$(cat "$BROWSER_VENV/.complete" 2>/dev/null)" != "$key" ]; then
    log "the browser driver's environment: $BROWSER_VENV (log: $BROWSER_VENV.pip.log)"
    # Playwright's package installs its driver only; the variable makes sure that no
    # later call of it fetches a browser build either.
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 new_venv "$python" "$BROWSER_VENV" -r "$BROWSER_REQUIREMENTS"
    printf '%s\n' "$key" >"$BROWSER_VENV/.complete"
  else
    log "the browser driver's environment is current: $BROWSER_VENV"
  fi
  CHROMIUM=$(command -v chromium) || die "no chromium on PATH (scripts/setup-system.sh screenshot)"
  export CHROMIUM PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
}

# odoo_fresh_db DB: a fresh database DB with account and the addon installed (no demo
# data), on the running cluster.
odoo_fresh_db() {
  local db=$1 log_file=$ODOO_LOGS/install-$1.log
  pg_sql "DROP DATABASE IF EXISTS $db" >/dev/null
  rm -rf "$ODOO_BUILD/data/filestore/$db"
  mkdir -p "$ODOO_LOGS"
  odoo_bin -d "$db" --db-filter="^$db\$" -i "$ODOO_MODULE" --without-demo=all --stop-after-init \
    --max-cron-threads=0 --http-port="$(free_port)" --log-level=warn >"$log_file" 2>&1 \
    || { tail -n 40 "$log_file" >&2; die "installing $ODOO_MODULE into '$db' failed (log: $log_file)"; }
  if grep -q -E '^[0-9-]+ [0-9:,]+ [0-9]+ (ERROR|CRITICAL) ' "$log_file"; then
    grep -E '^[0-9-]+ [0-9:,]+ [0-9]+ (ERROR|CRITICAL) ' "$log_file" | cut -c1-300 | head -n 20 >&2
    die "errors while installing $ODOO_MODULE into '$db' (log: $log_file)"
  fi
}

# odoo_serve DB: Odoo's HTTP server on a free loopback port for DB, in the background
# (ODOO_PID); waits until the login page answers and exports ODOO_URL and ODOO_DB.
# The server reads the sandbox's address from the environment: start the sandbox first.
odoo_serve() {
  local db=$1 port i
  port=$(free_port)
  ODOO_SERVER_LOG=$ODOO_LOGS/odoo-server.log
  odoo_bin -d "$db" --db-filter="^$db\$" --http-port="$port" --max-cron-threads=0 --workers=0 \
    --log-level=info >"$ODOO_SERVER_LOG" 2>&1 &
  ODOO_PID=$!
  export ODOO_URL=http://127.0.0.1:$port ODOO_DB=$db
  for i in $(seq 240); do
    if curl -fs -o /dev/null --max-time 5 "$ODOO_URL/web/login"; then
      log "Odoo on $ODOO_URL (database $db, pid $ODOO_PID, log: $ODOO_SERVER_LOG)"
      return 0
    fi
    kill -0 "$ODOO_PID" 2>/dev/null || break
    sleep 0.5
  done
  tail -n 40 "$ODOO_SERVER_LOG" >&2
  die "Odoo did not answer on $ODOO_URL/web/login"
}

# descendants PID: the processes under PID, children before grandchildren.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# odoo_server_stop: ends the server and every process under the shell that started it
# (the shell that ran odoo_bin in the background dies on a TERM at once and would leave
# them running): a TERM, which Odoo answers with a graceful shutdown, then a KILL to
# whatever is left after 20 s.
odoo_server_stop() {
  [ -n "${ODOO_PID:-}" ] || return 0
  local pids i
  pids="$(descendants "$ODOO_PID") $ODOO_PID"
  # shellcheck disable=SC2086  # a list of ids
  kill $pids 2>/dev/null || true
  for i in $(seq 40); do
    # shellcheck disable=SC2086
    kill -0 $pids 2>/dev/null || break
    sleep 0.5
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  wait "$ODOO_PID" 2>/dev/null || true
  ODOO_PID=
  log "Odoo stopped"
}

# odoo_stack_prepare: what the Odoo stack and the browser need, installed where missing:
# the system packages, Odoo's source, its environment with this package built from the
# tree, the sandbox's environment and the browser driver's.
odoo_stack_prepare() {
  bash scripts/setup-system.sh build odoo screenshot
  step "Odoo 18 Community source" "a few seconds" odoo_source
  step "Odoo's environment and this package built from the tree" \
    "about 2.5 min the first time, 30 s to 1.5 min after (the package's build)" odoo_venv
  step "the sandbox's environment" "about 1 min the first time, a few seconds after" sandbox_venv
  step "the browser driver's environment (Playwright for the machine's chromium)" \
    "about 1 min the first time, instant after" browser_venv
}

# odoo_stack_start DB: PostgreSQL (the Odoo suite's cluster), a fresh database DB with
# account and the addon, the sandbox, and Odoo's HTTP server on DB.
odoo_stack_start() {
  local db=$1
  step "PostgreSQL cluster (the Odoo suite's, local socket only)" "a few seconds" pg_setup
  pg_start
  step "account and $ODOO_MODULE installed into a fresh database '$db'" "about 40 s" odoo_fresh_db "$db"
  sandbox_start
  step "Odoo's HTTP server" "about 5 s" odoo_serve "$db"
}

# odoo_stack_stop: stops what odoo_stack_start started.
odoo_stack_stop() {
  odoo_server_stop
  sandbox_stop
  pg_stop
}

# odoo_stack_stop_command: the command that stops them by hand, for servers left running.
odoo_stack_stop_command() {
  local as_postgres=
  [ "$(id -u)" -ne 0 ] || as_postgres='runuser -u postgres -- '
  printf 'kill %s%s %s; %s%s/pg_ctl -D %s stop\n' "$(descendants "${ODOO_PID:-0}" | tr '\n' ' ')" \
    "${ODOO_PID:-}" "${SANDBOX_PID:-}" "$as_postgres" "$PG_BIN" "$PG_DIR"
}
