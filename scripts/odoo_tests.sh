#!/usr/bin/env bash
# The Odoo suite: the reference addon installed into a fresh database of a real Odoo 18
# Community on PostgreSQL, and its tests run by Odoo's own runner against the sandbox.
#
#   bash scripts/odoo_tests.sh [--keep]
#
# Sets up what is missing (PostgreSQL and the headers Odoo's requirements build against,
# Odoo's source, its environment under build/odoo/venv), builds and installs this
# package from the tree, starts a PostgreSQL cluster of its own (build/odoo/pg) and the
# sandbox, runs Odoo with the addon's tests, and stops both servers whatever the outcome.
# --keep leaves the cluster, the database and the sandbox running for a look afterwards
# and prints how to reach them. See scripts/odoo/lib.sh for the settings it reads.
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_NAME=odoo-tests
. scripts/lib.sh
. scripts/odoo/lib.sh

keep=
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    *) die "unknown argument '$arg' (--keep)" ;;
  esac
done

bash scripts/setup-system.sh build odoo
[ -f "$ODOO_ADDONS/$ODOO_MODULE/__manifest__.py" ] || die "no module $ODOO_MODULE in $ODOO_ADDONS"

step "Odoo 18 Community source" "a few seconds" odoo_source
step "Odoo's environment and this package" \
  "about 2.5 min the first time, 10 s to 1.5 min after (the package's build)" odoo_venv
step "the sandbox's environment" "about 1 min the first time, a few seconds after" sandbox_venv

finish() {
  local status=$?
  if [ -n "$keep" ]; then
    if [ -n "${PG_STARTED:-}" ]; then
      log "--keep: PostgreSQL on socket $PG_SOCKET_DIR port $PG_PORT (database $DB, role $PG_DB_USER)"
      log "  psql: $PG_BIN/psql -h $PG_SOCKET_DIR -p $PG_PORT -U $PG_DB_USER $DB"
      log "  Odoo on it: $ODOO_VENV/bin/python $ODOO_DIR/odoo-bin -d $DB --addons-path=$ODOO_DIR/addons,$ODOO_ADDONS" \
        "--data-dir=$ODOO_BUILD/data --db_host=$PG_SOCKET_DIR --db_port=$PG_PORT --db_user=$PG_DB_USER" \
        "--http-interface=127.0.0.1"
      log "  stop it: $(if [ "$(id -u)" -eq 0 ]; then echo 'runuser -u postgres -- '; fi)$PG_BIN/pg_ctl -D $PG_DIR stop"
    fi
    if [ -n "${SANDBOX_PID:-}" ]; then
      log "--keep: sandbox (pid $SANDBOX_PID) on $CORVANE_SANDBOX_URL: export CORVANE_TOLVEX_API_HOST_URL=$CORVANE_SANDBOX_URL" \
        "CORVANE_TOLVEX_API_HOST=${CORVANE_SANDBOX_URL#http://} CORVANE_SANDBOX_URL=$CORVANE_SANDBOX_URL; stop it: kill $SANDBOX_PID"
    fi
  else
    sandbox_stop
    pg_stop
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

DB=corvane_odoo_test
step "PostgreSQL cluster of the suite's own (local socket only)" "a few seconds" pg_setup
pg_start
pg_sql "DROP DATABASE IF EXISTS $DB" >/dev/null
rm -rf "$ODOO_BUILD/data/filestore/$DB"

sandbox_start
HTTP_PORT=$(free_port)

run_odoo() {
  local log_file=$ODOO_LOGS/odoo.log status=0 t0=$SECONDS
  log "Odoo log: $log_file; HTTP on 127.0.0.1:$HTTP_PORT"
  odoo_bin -d "$DB" --db-filter="^$DB\$" -i "$ODOO_MODULE" --without-demo=all \
    --test-enable --test-tags "/$ODOO_MODULE" --stop-after-init \
    --http-port="$HTTP_PORT" --max-cron-threads=0 --log-level=info >"$log_file" 2>&1 || status=$?
  grep -E "odoo\.(modules\.loading: [0-9]+ modules loaded|tests\.stats|tests\.result|service\.server: [0-9]+ post-tests)" \
    "$log_file" | cut -d' ' -f5- | cut -c1-200 || true
  if ! odoo_test_verdict "$log_file" "$status"; then
    echo "---- last lines of $log_file" >&2
    tail -n 60 "$log_file" >&2
    die "the Odoo suite failed after $(elapsed $t0) (log: $log_file)"
  fi
}
step "account and $ODOO_MODULE installed into a fresh database '$DB', then the addon's tests with Odoo's runner" \
  "about 1.5 min" run_odoo

if [ -f "$ODOO_ADDONS/mypy.ini" ]; then
  type_check() {
    (cd "$ODOO_ADDONS" && "$ODOO_VENV/bin/mypy" --config-file mypy.ini "$ODOO_MODULE")
  }
  step "mypy: the addon's models against the installed package's contract ($ODOO_ADDONS/mypy.ini)" \
    "about 20 s" type_check
fi
