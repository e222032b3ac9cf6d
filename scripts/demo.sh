#!/usr/bin/env bash
# The main job: the whole life cycle of a Corvane Connect user, run by the reference
# addon in a real Odoo 18 on PostgreSQL against the local sandbox, through the web client
# in Debian's chromium (steered by Playwright), with screenshots of what a person sees.
# On a fresh Debian machine (as root) it installs what is missing first. Exits non-zero
# on any failure, and stops every server it started, also on a failure.
#
#   bash scripts/demo.sh            the demo on Odoo: each step with what it did and its
#                                   duration; PNG screenshots under build/demo/
#   bash scripts/demo.sh --serve    the same, then leaves Odoo and the sandbox running
#                                   and prints the URL and a login, to click through
#   bash scripts/demo.sh --standin [--inspector-screenshot]
#                                   the demo on the in-memory stand-in of the addon's
#                                   records (no PostgreSQL, no Odoo: seconds once built);
#                                   --inspector-screenshot adds a screenshot of the
#                                   sandbox's request inspector (build/demo/inspector.png)
#
# Odoo and PostgreSQL are set up as for the Odoo suite (scripts/odoo/lib.sh: ODOO_SRC,
# else ../shared/odoo/odoo-18.0.tar.xz, else a clone); the browser's side as for the
# browser test (scripts/browser/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_NAME=demo
. scripts/lib.sh

mode=odoo
serve=
screenshot=()
for arg in "$@"; do
  case $arg in
    --standin) mode=standin ;;
    --serve) serve=1 ;;
    --inspector-screenshot) screenshot=(--inspector-screenshot build/demo/inspector.png) ;;
    *) echo "usage: $0 [--serve] | --standin [--inspector-screenshot]" >&2; exit 2 ;;
  esac
done
[ "$mode" = standin ] || ((${#screenshot[@]} == 0)) || die "--inspector-screenshot goes with --standin"
[ "$mode" = odoo ] || [ -z "$serve" ] || die "--serve runs Odoo: it does not go with --standin"
mkdir -p build/demo
t_start=$SECONDS

if [ "$mode" = standin ]; then
  groups=(build)
  ((${#screenshot[@]} == 0)) || groups+=(screenshot)
  bash scripts/setup-system.sh "${groups[@]}"
  python=${PYTHON:-python3}
  venv=build/venv-demo
  install_package() {
    # sepaxml makes the demo's payment file, as the accounting side would.
    new_venv "$python" "$venv" . "${TEST_SUPPORT_PACKAGES[@]}" "$SANDBOX_PACKAGE" sepaxml
  }
  step "building and installing corvane_core and the sandbox into $venv (log: $venv.pip.log)" "about 2 min" \
    install_package
  echo "== demo on the stand-in (about 10 s)"
  # The script's own directory (demo/) is on sys.path, the source tree is not:
  # the demo runs the installed package. The time-out only guards against a hang.
  timeout 600 "$venv/bin/python" demo/corvane_demo.py "${screenshot[@]}"
  exit 0
fi

. scripts/odoo/lib.sh
. scripts/browser/lib.sh
odoo_stack_prepare

finish() {
  local status=$?
  if [ -n "$serve" ] && [ "$status" -eq 0 ]; then
    echo
    echo "== Odoo and the sandbox keep running (--serve)"
    echo "   Odoo:     $ODOO_URL/odoo/action-corvane_connect.action_corvane_connect_kav_user"
    echo "   login:    admin / admin (database $ODOO_DB)"
    echo "   sandbox:  $CORVANE_SANDBOX_URL/_sandbox/ (its request inspector)"
    echo "   stop:     $(odoo_stack_stop_command)"
  else
    odoo_stack_stop
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# With --serve the server stays up after this script: no time limit on it.
[ -z "$serve" ] || export CORVANE_ODOO_TIMEOUT=0
odoo_stack_start corvane_demo

shots=$REPO/build/demo
rm -f "$shots"/*.png
export ODOO_LOGIN=admin ODOO_PASSWORD=admin
echo "== the life cycle in Odoo, through the web client (about 1 min)"
# The time-out only guards against a hang.
timeout 900 "$BROWSER_VENV/bin/python" demo/odoo_demo.py --screenshots "$shots"
echo "== demo finished in $((SECONDS - t_start)) s (Odoo's log: $ODOO_SERVER_LOG)"
