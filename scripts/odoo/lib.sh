# Helpers of the Odoo suite (scripts/odoo_tests.sh); sourced after scripts/lib.sh, never
# run. The suite installs the reference addon into a fresh database of a real Odoo 18 on
# a PostgreSQL cluster of its own and runs the addon's tests with Odoo's runner against
# the sandbox.
#
# Everything lives under $ODOO_BUILD (build/odoo):
#   src/odoo-18.0/  Odoo unpacked from the shared tarball (unless ODOO_SRC or a clone)
#   venv/           the Odoo environment: Odoo's requirements, this package built from the
#                   tree (and its build requirements), the libraries the addon's
#                   manifest lists (and odoo_addon/requirements.txt, if any) and mypy
#   venv-sandbox/   the sandbox's environment (a service of its own: Odoo 18 pins
#                   cryptography 3.4.8 on CPython 3.11, the sandbox needs 42 or later)
#   pg/             the PostgreSQL cluster (data/, its log) and run/, its socket directory
#   data/           Odoo's data directory (filestore, sessions)
#   logs/           the sandbox's and Odoo's logs of the last run
#
# Settings (environment):
#   ODOO_SRC                an Odoo 18 checkout to use (odoo-bin, odoo/, addons/)
#   CORVANE_ODOO_TARBALL    default $REPO/../shared/odoo/odoo-18.0.tar.xz
#   CORVANE_ODOO_ADDONS     the addons directory of the addon (default $REPO/odoo_addon)
#   CORVANE_ODOO_MODULE     the module installed and tested (default corvane_connect)
#   CORVANE_ODOO_PYTHON     the interpreter of the venv (default: CPython 3.12)
#   CORVANE_PG_PORT         the cluster's port (default 55432; it names the socket file
#                           only, as the cluster listens on no TCP address)
#   CORVANE_SANDBOX_ARGS    options of the sandbox (default: --payment-step 0.2)
#   CORVANE_ODOO_TIMEOUT    seconds after which Odoo's run is ended (default 1200)
#   CORVANE_SANDBOX_PYTHON  an interpreter with this tree's sandbox installed, to run it
#                           with (default: build/odoo/venv-sandbox, made for it)

ODOO_BUILD=${CORVANE_ODOO_BUILD:-$REPO/build/odoo}
ODOO_TARBALL=${CORVANE_ODOO_TARBALL:-$REPO/../shared/odoo/odoo-18.0.tar.xz}
ODOO_GIT_URL=https://github.com/odoo/odoo.git
ODOO_BRANCH=18.0
ODOO_ADDONS=${CORVANE_ODOO_ADDONS:-$REPO/odoo_addon}
ODOO_MODULE=${CORVANE_ODOO_MODULE:-corvane_connect}
ODOO_VENV=$ODOO_BUILD/venv
ODOO_LOGS=$ODOO_BUILD/logs
PG_PORT=${CORVANE_PG_PORT:-55432}
PG_DB_USER=corvane
# Raise when what odoo_venv installs changes other than through the files it hashes.
ODOO_VENV_RECIPE=4

# elapsed SECONDS_AT_START: "N s" since then.
elapsed() { printf '%d s' $((SECONDS - $1)); }

# ---- Odoo's source --------------------------------------------------------------------

# odoo_source: sets ODOO_DIR to the Odoo 18 tree: ODOO_SRC when set, else the shared
# tarball unpacked into $ODOO_BUILD/src (again only when the tarball changed), else a
# shallow clone of Odoo's 18.0 branch into $ODOO_BUILD/src/odoo-git.
odoo_source() {
  if [ -n "${ODOO_SRC:-}" ]; then
    ODOO_DIR=$(cd "$ODOO_SRC" && pwd) || die "ODOO_SRC: $ODOO_SRC is not a directory"
    log "Odoo from ODOO_SRC: $ODOO_DIR"
  elif [ -f "$ODOO_TARBALL" ]; then
    local stamp
    ODOO_DIR=$ODOO_BUILD/src/odoo-18.0
    stamp="$(stat -c '%s %Y' "$ODOO_TARBALL") $(realpath "$ODOO_TARBALL")"
    if [ "$(cat "$ODOO_BUILD/src/.unpacked" 2>/dev/null)" != "$stamp" ]; then
      log "unpacking $(realpath "$ODOO_TARBALL") into $ODOO_BUILD/src"
      rm -rf "$ODOO_BUILD/src"
      mkdir -p "$ODOO_BUILD/src"
      tar -xJf "$ODOO_TARBALL" -C "$ODOO_BUILD/src" || die "cannot unpack $ODOO_TARBALL"
      printf '%s\n' "$stamp" >"$ODOO_BUILD/src/.unpacked"
    else
      log "Odoo unpacked already from $(realpath "$ODOO_TARBALL"): $ODOO_DIR"
    fi
  else
    ODOO_DIR=$ODOO_BUILD/src/odoo-git
    if [ ! -f "$ODOO_DIR/.cloned" ]; then
      log "no ODOO_SRC, no $ODOO_TARBALL: cloning $ODOO_GIT_URL ($ODOO_BRANCH, shallow)"
      rm -rf "$ODOO_DIR"
      mkdir -p "$ODOO_BUILD/src"
      git clone -q --depth 1 -b "$ODOO_BRANCH" "$ODOO_GIT_URL" "$ODOO_DIR" || die "git clone of Odoo failed"
      touch "$ODOO_DIR/.cloned"
    else
      log "Odoo cloned already: $ODOO_DIR"
    fi
  fi
  [ -f "$ODOO_DIR/odoo-bin" ] && [ -f "$ODOO_DIR/requirements.txt" ] && [ -d "$ODOO_DIR/addons/account" ] \
    || die "$ODOO_DIR is not an Odoo tree with odoo-bin, requirements.txt and addons/account"
  grep -q "^version_info = (18, 0" "$ODOO_DIR/odoo/release.py" \
    || log "warning: $ODOO_DIR is not Odoo 18.0 ($(grep '^version_info' "$ODOO_DIR/odoo/release.py"))"
}

# ---- the environment ------------------------------------------------------------------

# odoo_python: the interpreter of the venv: CORVANE_ODOO_PYTHON, else CPython 3.12, else
# 3.11 (Debian 12's own python3), which needs a constraint to install Odoo's pins.
odoo_python() {
  local python=${CORVANE_ODOO_PYTHON:-}
  [ -n "$python" ] || python=$(find_interpreter 3.12)
  [ -n "$python" ] || python=$(find_interpreter 3.11)
  [ -n "$python" ] || die "no CPython 3.12 or 3.11 for Odoo's environment (set CORVANE_ODOO_PYTHON)"
  printf '%s\n' "$python"
}

# odoo_venv: the venv with Odoo's requirements, this package's build requirements and
# mypy (made again only when the interpreter, Odoo's requirements, the addon's or this
# package's pyproject.toml change), then, every run, this package built from the tree and
# reinstalled without its dependencies. Odoo's requirements constrain every install, so
# nothing replaces a version Odoo pins.
odoo_venv() {
  local python key constraints=$ODOO_BUILD/constraints.txt addon_reqs=$ODOO_ADDONS/requirements.txt t0
  python=$(odoo_python)
  # The addon's requirements by content (no file and an empty one are the same).
  key=$(short_hash "$python" "$(python_version "$python")" "$ODOO_DIR/requirements.txt" \
    "$(cat "$addon_reqs" 2>/dev/null)" \
    "$REPO/pyproject.toml" "$ODOO_VENV_RECIPE")
  # Odoo's pins as constraints (their markers pick the interpreter's line). On 3.11,
  # cbor2 5.4.2 builds from source with a setup that imports pkg_resources, which
  # setuptools 81 no longer has: its build takes an older setuptools (build
  # constraints since pip 25.3, which no longer applies the others to builds; pip
  # before it applies PIP_CONSTRAINT to builds as well). The build constraint is set
  # only where builds are isolated: pip refuses it with --no-build-isolation.
  mkdir -p "$ODOO_BUILD"
  { grep -v -E '^[[:space:]]*(#|$)' "$ODOO_DIR/requirements.txt"; echo 'setuptools<81'; } >"$constraints"
  echo 'setuptools<81' >"$ODOO_BUILD/build-constraints.txt"
  if [ "$(cat "$ODOO_VENV/.complete" 2>/dev/null)" != "$key" ]; then
    t0=$SECONDS
    log "Odoo's environment: $ODOO_VENV on CPython $(python_version "$python"), Odoo's requirements (about 1 min; log: $ODOO_VENV.pip.log)"
    local extra=() build_reqs
    [ ! -f "$addon_reqs" ] || extra=(-r "$addon_reqs")
    mapfile -t build_reqs < <(pyproject_list build)
    PIP_CONSTRAINT=$constraints PIP_BUILD_CONSTRAINT=$ODOO_BUILD/build-constraints.txt new_venv "$python" "$ODOO_VENV" -r "$ODOO_DIR/requirements.txt" "${extra[@]}" \
      "${build_reqs[@]}" mypy types-requests
    printf '%s\n' "$key" >"$ODOO_VENV/.complete"
    log "Odoo's environment ready in $(elapsed $t0)"
  else
    log "Odoo's environment is current (same interpreter and requirements): $ODOO_VENV"
  fi
  addon_python_dependencies "$constraints"
  t0=$SECONDS
  log "this package built from the tree into $ODOO_VENV (log: $ODOO_VENV.package.log)"
  # --force-reinstall: an unchanged version number must not keep an earlier build.
  # Without build isolation the build tools keep their paths from one run to the next,
  # so CMake's tree (build/{wheel_tag}, pyproject.toml) rebuilds only what changed.
  PIP_CONSTRAINT=$constraints "$ODOO_VENV/bin/python" -m pip install --force-reinstall --no-deps \
    --no-build-isolation \
    "$REPO" >"$ODOO_VENV.package.log" 2>&1 \
    || { tail -n 40 "$ODOO_VENV.package.log" >&2; die "installing the package failed (log: $ODOO_VENV.package.log)"; }
  "$ODOO_VENV/bin/python" -m pip check >>"$ODOO_VENV.package.log" 2>&1 \
    || { tail -n 20 "$ODOO_VENV.package.log" >&2; die "pip check failed in $ODOO_VENV"; }
  log "package installed in $(elapsed $t0)"
}

# sandbox_venv: sets SANDBOX_PYTHON: CORVANE_SANDBOX_PYTHON when set (an interpreter
# where the sandbox of this tree is installed already: the test command passes its
# own venv's), else the sandbox's own venv on the same interpreter as Odoo's (made again
# when its pyproject.toml or the interpreter changes), the sandbox reinstalled there
# from the tree.
SANDBOX_VENV=$ODOO_BUILD/venv-sandbox
sandbox_venv() {
  local python key
  if [ -n "${CORVANE_SANDBOX_PYTHON:-}" ]; then
    SANDBOX_PYTHON=$CORVANE_SANDBOX_PYTHON
    "$SANDBOX_PYTHON" -c 'import corvane_sandbox' || die "CORVANE_SANDBOX_PYTHON: no corvane_sandbox in $SANDBOX_PYTHON"
    log "the sandbox installed in $SANDBOX_PYTHON"
    return 0
  fi
  SANDBOX_PYTHON=$SANDBOX_VENV/bin/python
  python=$(odoo_python)
  key=$(short_hash "$python" "$(python_version "$python")" "$SANDBOX_PACKAGE/pyproject.toml")
  if [ "$(cat "$SANDBOX_VENV/.complete" 2>/dev/null)" != "$key" ]; then
    log "the sandbox's environment: $SANDBOX_VENV (log: $SANDBOX_VENV.pip.log)"
    new_venv "$python" "$SANDBOX_VENV" "$SANDBOX_PACKAGE"
    printf '%s\n' "$key" >"$SANDBOX_VENV/.complete"
  fi
  "$SANDBOX_VENV/bin/python" -m pip install --force-reinstall --no-deps "$SANDBOX_PACKAGE" \
    >>"$SANDBOX_VENV.pip.log" 2>&1 \
    || { tail -n 20 "$SANDBOX_VENV.pip.log" >&2; die "installing the sandbox failed (log: $SANDBOX_VENV.pip.log)"; }
}

# addon_python_dependencies CONSTRAINTS: installs the Python libraries that the module's
# manifest lists under external_dependencies and the venv lacks (Odoo refuses to install
# a module whose libraries are missing). The name is taken as the distribution's, as for
# the libraries such an addon uses; a library whose distribution is named otherwise goes
# into odoo_addon/requirements.txt. The package itself comes from the tree.
addon_python_dependencies() {
  local constraints=$1 missing
  missing=$("$ODOO_VENV/bin/python" - "$ODOO_ADDONS/$ODOO_MODULE/__manifest__.py" <<'PY'
import ast, importlib.util, sys
manifest = ast.literal_eval(open(sys.argv[1], encoding="utf-8").read())
for name in manifest.get("external_dependencies", {}).get("python", []):
    if name != "corvane_core" and importlib.util.find_spec(name) is None:
        print(name)
PY
  ) || die "cannot read the external dependencies of $ODOO_ADDONS/$ODOO_MODULE/__manifest__.py"
  [ -n "$missing" ] || return 0
  log "the module's external dependencies: $(echo $missing)"
  # shellcheck disable=SC2086  # one name a line
  PIP_CONSTRAINT=$constraints PIP_BUILD_CONSTRAINT=$ODOO_BUILD/build-constraints.txt \
    "$ODOO_VENV/bin/python" -m pip install $missing >>"$ODOO_VENV.pip.log" 2>&1 \
    || { tail -n 20 "$ODOO_VENV.pip.log" >&2; die "pip install $(echo $missing) failed"; }
}

# ---- PostgreSQL -----------------------------------------------------------------------

# The cluster runs under the postgres system user when the scripts run as root (the
# server refuses root), under the caller otherwise.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# pg_bindir: Debian's PostgreSQL server programs (the newest installed major version),
# not whatever pg_ctl comes first on PATH.
pg_bindir() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] && [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] \
    || die "no PostgreSQL server under /usr/lib/postgresql (scripts/setup-system.sh odoo)"
  printf '%s\n' "$dir"
}

# pg_setup: sets PG_BIN, PG_DIR (the cluster's data), PG_SOCKET_DIR and makes the
# cluster unless it exists: local connections only (socket, no TCP address), trust for
# them, and settings for a throwaway test database (no fsync).
pg_setup() {
  PG_BIN=$(pg_bindir)
  local root=$ODOO_BUILD/pg
  if [ "$(id -u)" -eq 0 ]; then
    # The postgres user must reach the cluster's directory; a tree under an unreadable
    # home cannot hold it.
    mkdir -p "$root"
    if ! runuser -u postgres -- test -x "$root"; then
      root=${TMPDIR:-/tmp}/corvane-odoo-pg-$(short_hash "$REPO")
      log "the postgres user cannot reach $ODOO_BUILD/pg: the cluster goes to $root"
    fi
  fi
  PG_DIR=$root/data
  PG_SOCKET_DIR=$root/run
  # A socket's path is limited to 107 bytes.
  [ ${#PG_SOCKET_DIR} -le 90 ] || die "socket directory path too long: $PG_SOCKET_DIR (set CORVANE_ODOO_BUILD)"
  mkdir -p "$root" "$PG_SOCKET_DIR"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$root" "$PG_SOCKET_DIR"
  if [ ! -f "$PG_DIR/.complete" ] || [ "$(cat "$PG_DIR/.complete")" != "$PG_BIN" ]; then
    local t0=$SECONDS
    pg_stop_quietly
    rm -rf "$PG_DIR"
    log "PostgreSQL cluster: $PG_DIR ($PG_BIN)"
    as_pg "$PG_BIN/initdb" -D "$PG_DIR" -U postgres -E UTF8 --locale=C.UTF-8 -A trust >"$root/initdb.log" 2>&1 \
      || { cat "$root/initdb.log" >&2; die "initdb failed"; }
    as_pg tee -a "$PG_DIR/postgresql.conf" >/dev/null <<CONF
# corvane test cluster: unix socket in its own directory only, no TCP address
listen_addresses = ''
port = $PG_PORT
unix_socket_directories = '$PG_SOCKET_DIR'
unix_socket_permissions = 0770
# a throwaway database for tests: durability is not needed
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
    as_pg tee "$PG_DIR/pg_hba.conf" >/dev/null <<CONF
# local connections only, trusted; nothing over TCP
local all all trust
CONF
    as_pg tee "$PG_DIR/.complete" >/dev/null <<<"$PG_BIN"
    log "cluster made in $(elapsed $t0)"
  fi
}

pg_running() { as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR" status >/dev/null 2>&1; }

# pg_start: starts the cluster (a server of an earlier run that was left running, with
# --keep or after a crash, is stopped first) and makes the database role Odoo connects
# as (Odoo refuses the postgres role).
pg_start() {
  local t0=$SECONDS
  pg_stop_quietly
  # The socket directory is reached by the postgres user's server and by Odoo's process.
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR" -l "$PG_DIR/../server.log" -w -t 60 start >/dev/null \
    || { tail -n 20 "$PG_DIR/../server.log" >&2; die "PostgreSQL did not start"; }
  PG_STARTED=1
  as_pg "$PG_BIN/psql" -h "$PG_SOCKET_DIR" -p "$PG_PORT" -U postgres -d postgres -q -v ON_ERROR_STOP=1 -c "
    DO \$\$ BEGIN
      IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$PG_DB_USER') THEN
        CREATE ROLE $PG_DB_USER LOGIN CREATEDB;
      END IF;
    END \$\$;" >/dev/null || die "cannot create the database role $PG_DB_USER"
  log "PostgreSQL $("$PG_BIN/postgres" --version | awk '{print $3}') on socket $PG_SOCKET_DIR, port $PG_PORT ($(elapsed $t0))"
}

pg_stop_quietly() {
  [ -n "${PG_DIR:-}" ] && [ -f "$PG_DIR/postmaster.pid" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR" -m fast -w stop >/dev/null 2>&1 || true
}

pg_stop() {
  [ -n "${PG_STARTED:-}" ] || return 0
  pg_stop_quietly
  PG_STARTED=
  log "PostgreSQL stopped"
}

# pg_sql SQL: runs SQL in the postgres database as the cluster's superuser.
pg_sql() {
  PGOPTIONS='-c client_min_messages=warning' as_pg "$PG_BIN/psql" -h "$PG_SOCKET_DIR" -p "$PG_PORT" -U postgres -d postgres -q -v ON_ERROR_STOP=1 -c "$1"
}

# ---- the sandbox ----------------------------------------------------------------------

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# sandbox_start: the sandbox on a free loopback port, as a subprocess of this script;
# exports the URL and host the modules read when they are imported, and the sandbox's
# URL and client credentials for the addon's tests.
sandbox_start() {
  local log_file=$ODOO_LOGS/sandbox.log url= i args
  # shellcheck disable=SC2206  # options, split on spaces
  args=(${CORVANE_SANDBOX_ARGS:---payment-step 0.2})
  mkdir -p "$ODOO_LOGS"
  "$SANDBOX_PYTHON" -m corvane_sandbox --port 0 "${args[@]}" >"$log_file" 2>&1 &
  SANDBOX_PID=$!
  for i in $(seq 100); do
    url=$(sed -n 's/^Corvane Connect sandbox listening on \(http:[^ ]*\)$/\1/p' "$log_file")
    [ -z "$url" ] || break
    kill -0 "$SANDBOX_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$url" ] || { cat "$log_file" >&2; die "the sandbox did not start"; }
  export CORVANE_TOLVEX_API_HOST_URL=$url CORVANE_TOLVEX_API_HOST=${url#http://} CORVANE_SANDBOX_URL=$url
  export CORVANE_SANDBOX_CLIENT_ID CORVANE_SANDBOX_CLIENT_SECRET
  CORVANE_SANDBOX_CLIENT_ID=$(sed -n 's|^  client id / secret  = \(.*\) / .*$|\1|p' "$log_file")
  CORVANE_SANDBOX_CLIENT_SECRET=$(sed -n 's|^  client id / secret  = .* / \(.*\)$|\1|p' "$log_file")
  log "sandbox on $url (pid $SANDBOX_PID, log: $log_file)"
}

sandbox_stop() {
  [ -n "${SANDBOX_PID:-}" ] || return 0
  kill "$SANDBOX_PID" 2>/dev/null || true
  wait "$SANDBOX_PID" 2>/dev/null || true
  SANDBOX_PID=
  log "sandbox stopped"
}

# ---- Odoo -----------------------------------------------------------------------------

# odoo_bin ARG...: Odoo on the cluster, with this run's addons path and data directory,
# ended after CORVANE_ODOO_TIMEOUT seconds (default 1200) if it has not ended by then.
odoo_bin() {
  timeout --kill-after=30 "${CORVANE_ODOO_TIMEOUT:-1200}" "$ODOO_VENV/bin/python" "$ODOO_DIR/odoo-bin" \
    --addons-path="$ODOO_DIR/addons,$ODOO_ADDONS" --data-dir="$ODOO_BUILD/data" \
    --db_host="$PG_SOCKET_DIR" --db_port="$PG_PORT" --db_user="$PG_DB_USER" \
    --http-interface=127.0.0.1 "$@"
}

# odoo_test_verdict LOG STATUS: the run passed only when Odoo exited with 0, its runner
# reported a summary with at least one test and no failure or error, and the log holds
# no ERROR or CRITICAL line (a failing test logs one, a module that did not load logs
# one, and so does code under test that logs an error no test expected, which Odoo's
# runner does not count). Prints the reasons of a failure.
odoo_test_verdict() {
  local log_file=$1 status=$2 summary bad=0 failed errors total
  summary=$(grep -E 'odoo\.tests\.result: [0-9]+ failed, [0-9]+ error\(s\) of [0-9]+ tests' "$log_file" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    log "Odoo exited with status $status"
    bad=1
  fi
  if [ -z "$summary" ]; then
    log "Odoo's runner reported no test summary"
    bad=1
  else
    read -r failed errors total < <(sed -E 's/.*: ([0-9]+) failed, ([0-9]+) error\(s\) of ([0-9]+) tests.*/\1 \2 \3/' <<<"$summary")
    log "Odoo's runner: $failed failed, $errors error(s) of $total tests"
    if [ "$total" -eq 0 ]; then
      log "no test ran: is $ODOO_MODULE on the addons path, with tests tagged post_install?"
      bad=1
    fi
    [ "$failed" -eq 0 ] && [ "$errors" -eq 0 ] || bad=1
  fi
  if grep -q -E '^[0-9-]+ [0-9:,]+ [0-9]+ (ERROR|CRITICAL) ' "$log_file"; then
    log "ERROR or CRITICAL lines in Odoo's log (a test that expects an error log captures it: assertLogs, mute_logger):"
    grep -E '^[0-9-]+ [0-9:,]+ [0-9]+ (ERROR|CRITICAL) ' "$log_file" | cut -c1-300 | head -n 20 >&2
    bad=1
  fi
  return "$bad"
}
