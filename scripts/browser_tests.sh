#!/usr/bin/env bash
# The browser test: a person's path through the Odoo web client, in Debian's chromium
# steered by Playwright. A user logs in, opens a KAV User, links it on the sandbox's
# consent page, lands back in Odoo with the user linked, updates the accounts, fetches the
# statements and sees them with their lines under the bank journal.
#
#   bash scripts/browser_tests.sh [--keep] [PYTEST_ARGUMENT...]
#
# Sets up what is missing (chromium, PostgreSQL, Odoo's environment with this package and
# the sandbox: the Odoo suite's set-up, scripts/odoo/lib.sh; the driver's venv:
# scripts/browser/lib.sh), installs the addon into a fresh database, starts the sandbox
# and Odoo's HTTP server, runs tests/browser with pytest and stops every server whatever
# the outcome. A failing test leaves a screenshot of its page under build/browser/artefacts/.
# --keep leaves the servers running and prints how to reach and stop them.
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_NAME=browser-tests
. scripts/lib.sh
. scripts/odoo/lib.sh
. scripts/browser/lib.sh

keep=
pytest_args=()
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    *) pytest_args+=("$arg") ;;
  esac
done

odoo_stack_prepare

finish() {
  local status=$?
  if [ -n "$keep" ]; then
    log "--keep: Odoo on ${ODOO_URL:-?} (login admin / admin, database ${ODOO_DB:-?}), sandbox on ${CORVANE_SANDBOX_URL:-?}"
    log "  stop: $(odoo_stack_stop_command)"
  else
    odoo_stack_stop
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

odoo_stack_start corvane_browser_test

artefacts=$REPO/build/browser/artefacts
rm -rf "$artefacts"
mkdir -p "$artefacts"
export CORVANE_BROWSER_ARTEFACTS=$artefacts ODOO_LOGIN=admin ODOO_PASSWORD=admin
echo "== the browser test: tests/browser in chromium (about 40 s)"
status=0
"$BROWSER_VENV/bin/pytest" -p no:cacheprovider tests/browser -q "${pytest_args[@]}" || status=$?
if [ "$status" -ne 0 ] && compgen -G "$artefacts/*.png" >/dev/null; then
  log "screenshots of the failing pages:"
  ls -1 "$artefacts"/*.png >&2
fi
[ "$status" -ne 5 ] || die "pytest collected no test: tests/browser is missing"
exit "$status"
