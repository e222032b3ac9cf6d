#!/usr/bin/env bash
# The variant command: builds every wheel of the matrix (scripts/variants/wheels.tsv),
# installs each into a fresh venv of each interpreter the matrix names for it, and runs
# the test suite there against the installed wheel:
#
#   cp310, cp311  CPython 3.10 / 3.11 with a GIL, version-specific wheels
#   abi3          the stable-ABI wheel (cp312-abi3) for CPython 3.12, 3.13, 3.14 and later
#   glibc314t     free-threaded CPython 3.14 on glibc (cp314t)
#   musl          free-threaded CPython 3.13 on musl (cp313t)
#   musl314t      free-threaded CPython 3.14 on musl (cp314t)
#   arm-*         the same for aarch64: cp310, cp311, abi3 on glibc, cp314t on musl
#
# The glibc wheels are compiled by zig's clang against glibc 2.28's symbols and link a
# static OpenSSL built the same way (variants/zig_openssl.sh), so they are tagged
# manylinux (2_26: the newest symbol they need); the musl wheels by zig for the musl
# target, tagged musllinux_1_2. auditwheel checks every tag, abi3audit the stable-ABI
# wheels. CPython 3.14 and 3.14t are built from the pinned source
# (variants/build_zig_python.sh); the aarch64 wheels are cross-built and tested under
# qemu-user with aarch64 interpreters (lib.sh: emulated), in a lane of their own beside
# the x86_64 ones.
#
# On the x86_64 wheels: tests/python and the end-to-end tests/e2e against the sandbox
# service (tests/python only where pyca/cryptography, which the sandbox needs, has no
# wheel that loads: free-threaded 3.13, and musl here: cryptography_loads); on the
# free-threaded ones then scripts/variants/parallel_suite.sh. Under emulation:
# tests/python. The crypto core's C++ tests run once per x86_64 toolchain and
# target, built by it. An interpreter the machine lacks is reported as skipped. The
# summary is a wheel x interpreter x result table.
#
# Usage: scripts/variants.sh [NAME...]     wheel names of the matrix; "gil" means the
#                                          glibc ones, "ci" the rows marked for CI;
#                                          no argument: all
#
# Cached under $CORVANE_VARIANTS_CACHE (default ~/.cache/corvane-variants): zig, the
# musl sysroot, the CPython 3.14 builds, the arm64 sysroot, the static OpenSSL builds,
# GoogleTest per toolchain; see the README for what a cold cache adds. Wheels, venvs
# and logs go to build/variants/.
set -euo pipefail
shopt -s inherit_errexit
LOG_NAME=variants
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
out=$REPO/build/variants
started=$SECONDS

selected=()
for arg in "$@"; do
  case $arg in
    gil) mapfile -t -O ${#selected[@]} selected < <(wheel_rows | awk '$3 == "zig-glibc" { print $1 }') ;;
    ci) mapfile -t -O ${#selected[@]} selected < <(wheel_rows | awk '$8 == "ci" { print $1 }') ;;
    *) [ -n "$(wheel_rows "$arg")" ] || die "unknown wheel '$arg' (wheels: gil ci $(wheel_names | tr '\n' ' '))"
       selected+=("$arg") ;;
  esac
done
[ ${#selected[@]} -gt 0 ] || mapfile -t selected < <(wheel_names)

bash "$SCRIPTS_DIR/setup-system.sh" build variants
# An inherited PYTHON_GIL would decide the GIL's state and hide what the modules do.
unset PYTHON_GIL

mkdir -p "$out"
results=$out/results-$$.txt   # one file per run: two runs may share build/variants/
: >"$results"
# result WHEEL INTERPRETER RESULT: one row of the summary table.
result() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results"; }

# check_installed VENV_PYTHON: the three modules import from the installed wheel,
# and on a free-threaded interpreter the GIL is still off afterwards.
check_installed() {
  (cd "$out" && "$1" - <<'EOF') || { log "installed wheel check failed"; return 1; }
import sys, sysconfig
from corvane_core import corvane_keys, corvane_pain, corvane_user
site = sysconfig.get_paths()["platlib"]
for module in (corvane_keys, corvane_user, corvane_pain):
    assert module.__file__.startswith(site), f"{module.__name__} loaded from {module.__file__}"
    print("  ", module.__file__)
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    assert not sys._is_gil_enabled(), "importing the modules enabled the GIL"
    print("   free-threaded interpreter; GIL enabled after importing all three modules:", sys._is_gil_enabled())
else:
    print("   interpreter with a GIL:", sys.version.split()[0])
EOF
}

# A test run that hangs (a deadlock in the modules, or in an emulator) is stopped after
# this many seconds and counts as failed, instead of holding up every row after it.
PYTEST_TIMEOUT=${CORVANE_PYTEST_TIMEOUT:-2400}

# run_pytest LABEL VENV_PYTHON LOG TEST_DIR...: the checkout's tests against the
# installed wheel, the whole output in LOG; shows its end (more of it on a failure).
# The installed_guard plugin fails the run if corvane_core comes from anywhere else
# (-P keeps the checkout off sys.path on 3.11 and later, for this process only: the
# tests' own child interpreters keep their usual path; the suite's conftest removes
# it on 3.10, which has no -P).
run_pytest() {
  local label=$1 python=$2 log=$3 safe_path=()
  shift 3
  "$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))' && safe_path=(-P)
  log "[$label] python ${safe_path[*]} -m pytest $* (about 3 min; log: $log)"
  if (cd "$REPO" && PYTHONPATH="$VARIANTS_DIR" timeout -k 30 "$PYTEST_TIMEOUT" "$python" "${safe_path[@]}" -m pytest \
    "$@" -q -p installed_guard -p no:cacheprovider) >"$log" 2>&1; then
    tail -n 3 "$log"
  else
    case $? in 124 | 137) echo "stopped: still running after $PYTEST_TIMEOUT s" >>"$log" ;; esac
    tail -n 80 "$log"
    return 1
  fi
}

# The counts of pytest's last line ("750 passed, 1 skipped").
pytest_counts() { tail -n 1 "$1" | sed -n 's/^=* *\(.*[0-9]\+ passed[^=]*\) in .*/\1/p'; }

# install_sandbox VENV_PYTHON LOG: the sandbox service into the venv (pyca/cryptography
# is already there).
install_sandbox() {
  local python=$1 log=$2
  "$python" -m pip install "$SANDBOX_PACKAGE" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; return 1; }
}

# cryptography_loads PYTHON: pyca/cryptography at the test extra's pin installs from
# wheels for PYTHON (with cffi, which its native part imports) and loads there. It has no build for free-threaded
# 3.13. Its musllinux wheels carry a libgcc_s with packed relative relocations
# (DT_RELR), which the loader of musl before 1.2.4 does not apply (Debian 12 has
# 1.2.3): the import crashes the interpreter, hence a child process.
cryptography_loads() {
  local python=$1 probe pin status=0
  pin=$(pyproject_list test | grep -i '^cryptography\b' | head -n 1)
  probe=$(mktemp -d "$out/crypto-probe.XXXXXX")
  { "$python" -m pip install -q --only-binary=:all: --target "$probe" "${pin:-cryptography}" &&
    (cd / && PYTHONPATH=$probe "$python" -c 'import cryptography.hazmat.bindings._rust'); } >/dev/null 2>&1 || status=1
  rm -rf "$probe"
  return $status
}

# test_venv PYTHON VENV WHEEL with|without [PIP_OPTION...]: a fresh venv of PYTHON with
# the wheel, the test requirements and the support packages; "without" leaves
# pyca/cryptography out (the tests' key helpers then check keys, signatures and
# requests with the openssl command-line tool).
test_venv() {
  local python=$1 venv=$2 wheel=$3 crypto=$4 test_reqs
  shift 4
  local only_binary=("$@")
  mapfile -t test_reqs < <(pyproject_list test | grep -v -i '^cryptography\b')
  if [ "$crypto" = with ]; then
    new_venv "$python" "$venv" "${only_binary[@]}" "$wheel[test]" "${TEST_SUPPORT_PACKAGES[@]}"
  elif [[ $(basename "$wheel") == *musllinux_*_aarch64.whl && $(uname -m) != aarch64 ]]; then
    # Under emulation pip cannot tell musl's version: it runs the target's loader
    # (/lib/ld-musl-aarch64.so.1), which lies in the arm64 sysroot, not on this machine,
    # and so takes no musllinux wheel. The wheel goes in with pip's --platform (its own
    # tag); everything else the tests need is pure Python.
    mapfile -t -O ${#test_reqs[@]} test_reqs < <(pyproject_list runtime)
    new_venv "$python" "$venv" "${only_binary[@]}" "${test_reqs[@]}"
    local tag site
    tag=$(basename "$wheel" .whl)
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    "$venv/bin/python" -m pip install --no-deps --only-binary=:all: --platform "${tag##*-}" --target "$site" "$wheel" \
      >>"$venv.pip.log" 2>&1 || { tail -n 20 "$venv.pip.log" >&2; die "installing $wheel failed"; }
  else
    new_venv "$python" "$venv" "${only_binary[@]}" "$wheel" "${test_reqs[@]}"
  fi
  if [ "$crypto" != with ] && [ ${#TEST_SUPPORT_PACKAGES[@]} -gt 0 ]; then
    "$venv/bin/python" -m pip install "${TEST_SUPPORT_PACKAGES[@]}" >>"$venv.pip.log" 2>&1 \
      || { tail -n 20 "$venv.pip.log" >&2; die "installing the support packages failed"; }
  fi
}

# Under emulation (the aarch64 wheels, run by qemu-user) the whole of tests/python runs
# too, without the end-to-end tests against the sandbox (which exercise the same
# compiled code as the module tests, through a server that would run emulated too).
# Python runs 7 to 13 times slower there; the aarch64 rows run in a lane of their own,
# beside the longer x86_64 ones. With CORVANE_EMULATED_TESTS=modules they are only the
# module tests of each entry point of the three modules (keys, signing, users, tokens,
# accounts, reports, payment files, secrets, guards and each module's surface): a
# quicker check, without the property-based hostile-input runs, the leak and
# free-threading stress tests, the typed-contract drift test (mypy) and the stand-ins'
# own tests.
EMULATED_TESTS=(test_module_surface test_keys_generate test_keys_csr test_sign test_signature_headers test_linking
  test_tokens test_accounts test_reports test_pain test_secrets test_guard)

# test_on NAME WHEEL TARGET INTERPRETER: a fresh venv of INTERPRETER with the wheel and
# the test requirements, then the suite.
test_on() {
  local name=$1 wheel=$2 target=$3 want=$4 python venv label free_threaded=
  label="$name on $want"
  python=$(interpreter_for "$want" "$target")
  if [ -z "$python" ]; then
    log "[$label] skipped: this machine has no CPython $want for $target"
    result "$name" "$want" "skipped (no CPython $want for $target on this machine)"
    return 0
  fi
  label="$name on $(python_version "$python")"
  "$python" -c 'import sysconfig, sys; sys.exit(not sysconfig.get_config_var("Py_GIL_DISABLED"))' && free_threaded=t
  label+=$free_threaded
  venv=$out/$name/test-$want
  local t0=$SECONDS status=0
  log "[$label] test venv: the wheel, its test requirements${TEST_SUPPORT_PACKAGES[*]:+, ${TEST_SUPPORT_PACKAGES[*]}}"
  # pyca/cryptography where it loads; the check costs a download and an import, so
  # only where it may fail: free-threaded and musl interpreters.
  local crypto=with
  if [ -n "$free_threaded" ] || [[ $target == *-musl* ]]; then
    cryptography_loads "$python" || crypto=without
  fi
  [ "$crypto" = with ] || log "[$label] pyca/cryptography has no wheel that loads here: its tests check with openssl, no end-to-end tests"
  # Free-threaded and emulated interpreters take wheels only, so that nothing is
  # compiled for them (and a test dependency without a build for them fails here, not
  # in a compiler).
  local wheels_only=()
  [ -z "$free_threaded" ] && [ "${target%%-*}" = "$(uname -m)" ] || wheels_only=(--only-binary=:all:)
  if [ "${target%%-*}" != "$(uname -m)" ]; then
    local tests=(tests/python)
    [ "${CORVANE_EMULATED_TESTS:-all}" != modules ] || mapfile -t tests < <(printf 'tests/python/%s.py\n' "${EMULATED_TESTS[@]}")
    log "[$label] under emulation (qemu-aarch64-static): ${tests[*]} (about 10 min)"
    test_venv "$python" "$venv" "$wheel" "$crypto" "${wheels_only[@]}"
    check_installed "$venv/bin/python" &&
      run_pytest "$label" "$venv/bin/python" "$venv.pytest.log" "${tests[@]}" || status=1
    free_threaded=${free_threaded:+t (emulated)}
    [ -n "$free_threaded" ] || free_threaded=" (emulated)"
  elif [ "$crypto" = without ]; then
    test_venv "$python" "$venv" "$wheel" without "${wheels_only[@]}"
    check_installed "$venv/bin/python" &&
      run_pytest "$label" "$venv/bin/python" "$venv.pytest.log" tests/python || status=1
  else
    test_venv "$python" "$venv" "$wheel" with "${wheels_only[@]}"
    install_sandbox "$venv/bin/python" "$venv.pip.log" || die "[$label] installing the sandbox failed"
    check_installed "$venv/bin/python" &&
      run_pytest "$label" "$venv/bin/python" "$venv.pytest.log" tests/python tests/e2e || status=1
  fi
  if [ "$free_threaded" = t ]; then
    if [ ! -f "$VARIANTS_DIR/parallel_suite.sh" ]; then
      log "[$label] no scripts/variants/parallel_suite.sh in this checkout: no parallel run"
    elif [ $status -eq 0 ]; then
      log "[$label] scripts/variants/parallel_suite.sh (about 3 min; log: $venv.parallel.log)"
      if bash "$VARIANTS_DIR/parallel_suite.sh" "$venv/bin/python" >"$venv.parallel.log" 2>&1; then
        tail -n 3 "$venv.parallel.log"
      else
        tail -n 60 "$venv.parallel.log"
        status=1
      fi
    fi
  fi
  if [ $status -eq 0 ]; then
    result "$name" "$(python_version "$python")$free_threaded" "passed: $(pytest_counts "$venv.pytest.log") ($((SECONDS - t0)) s)"
  else
    result "$name" "$(python_version "$python")$free_threaded" "FAILED $(tail -n 1 "$venv.pytest.log" 2>/dev/null | tr -d '=' | sed 's/ in [0-9.]*s.*//')"
  fi
  return $status
}

# core_tests LABEL TOOLCHAIN_FILE OPENSSL_PREFIX: the crypto core's C++ tests built by a
# variant's toolchain against its OpenSSL (the toolchain's environment is set).
core_tests() {
  local label=$1 toolchain=$2 openssl=$3 gtest dir
  gtest=$(ensure_zig_gtest "$toolchain") || return 1
  dir=$out/core-$label-$(short_hash "$toolchain" "$openssl" "$gtest" "${CORVANE_ZIG_TARGET:-}")
  log "[core $label] C++ core tests"
  cmake -S "$REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_MODULES=OFF \
    -DCORVANE_BUILD_TESTS=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DOPENSSL_ROOT_DIR="$openssl" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DGTest_DIR="$gtest/lib/cmake/GTest" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; log "[core $label] configure failed"; return 1; }
  cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 \
    || { tail -n 60 "$dir.build.log"; log "[core $label] build failed"; return 1; }
  # The per-test lines go to the log; the failures and ctest's closing lines are shown.
  if ! ctest --test-dir "$dir" --output-on-failure -j "$JOBS" >"$dir.ctest.log" 2>&1; then
    grep -v -E '^ *(Start|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed)' "$dir.ctest.log"
    log "[core $label] tests failed"
    return 1
  fi
  tail -n 3 "$dir.ctest.log"
}

# variant NAME: builds one wheel, then tests it on each of its interpreters.
variant() {
  local name=$1 row python toolchain target py_api tag test_on wheel want failed=0 t0=$SECONDS
  row=$(wheel_rows "$name")
  read -r name python toolchain target py_api tag test_on _ <<<"$row"
  mkdir -p "$out/$name"
  log "[$name] building the wheel (about 3 min; a cold cache adds its toolchain's builds)"
  wheel=$(build_wheel "$name" "$out/$name")
  log "[$name] $(basename "$wheel") built and checked in $((SECONDS - t0)) s"
  basename "$wheel" >"$out/$name/wheel-name.txt"
  for want in ${test_on//,/ }; do
    test_on "$name" "$wheel" "$target" "$want" || failed=1
  done
  return $failed
}

# core TOOLCHAIN TARGET: the core tests of one toolchain of the matrix.
core() {
  local toolchain=$1 target=$2 label=${1#zig-} toolchain_file openssl
  CORVANE_ZIG_DIR=$(zig_compilers "$target")
  export CORVANE_ZIG_DIR
  if [ "$toolchain" = zig-musl ]; then
    toolchain_file=$VARIANTS_DIR/zig-musl.cmake
    openssl=$(ensure_zig_openssl "$target")
    export CORVANE_MUSL_SYSROOT=$openssl CORVANE_ZIG_TARGET=$target
  else
    toolchain_file=$VARIANTS_DIR/zig-glibc.cmake
    openssl=$(ensure_zig_openssl "$target")
    export CORVANE_ZIG_TARGET=$target
  fi
  core_tests "$label" "$toolchain_file" "$openssl"
}

# run_row NAME: one wheel in a subshell of its own with errexit on, so that a failed
# step stops that one only; the others still run and the summary still prints. Its
# verdict goes to the results file only (never call it where errexit is off, as after
# "||": bash would then ignore errexit inside the subshell too).
run_row() {
  local name=$1 t0=$SECONDS rc
  set +e
  (
    set -e
    variant "$name"
  )
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    grep -q "^$name	" "$results" || result "$name" "-" "did not build (see the log above)"
  fi
  log "[$name] done in $((SECONDS - t0)) s"
}

# The rows run in lanes side by side: this machine's glibc rows in the foreground, its
# musl rows in a second lane, the other architecture's in a third. Much of a row's
# time is one core's work (pytest, pip, qemu running one Python thread) while a build
# beside it takes the other; run one after the other, the rows left a core idle for
# about half the run. Each background lane writes a log of its own, shown when it is
# done. What lanes share in the cache (zig, the interpreter that cross-builds CPython)
# is built once: lib.sh's build_once locks. CORVANE_VARIANTS_LANES=1 runs every row in
# the foreground, one after the other.
declare -A lane_rows=()
lanes=()
for name in "${selected[@]}"; do
  read -r _ _ _ target _ <<<"$(wheel_rows "$name")"
  lane=emulated
  if [ "${target%%-*}" = "$(uname -m)" ]; then
    lane=glibc
    [[ $target != *-musl* ]] || lane=musl
  fi
  [ "${CORVANE_VARIANTS_LANES:-}" != 1 ] || lane=glibc
  [ -n "${lane_rows[$lane]+set}" ] || lanes+=("$lane")
  lane_rows[$lane]+=" $name"
done
! printf '%s\n' "${lanes[@]}" | grep -qx emulated || bash "$SCRIPTS_DIR/setup-system.sh" aarch64
status=0
declare -A lane_pid=()
for lane in "${lanes[@]}"; do
  [ "$lane" != glibc ] || continue
  log "lane $lane:${lane_rows[$lane]}: built and tested beside the others (log: $out/lane-$lane.log)"
  (
    for name in ${lane_rows[$lane]}; do run_row "$name"; done
  ) >"$out/lane-$lane.log" 2>&1 &
  lane_pid[$lane]=$!
done
for name in ${lane_rows[glibc]:-}; do run_row "$name"; done
if compgen -G "$REPO/tests/core/*.cpp" >/dev/null; then
  while read -r toolchain target; do
    t0=$SECONDS
    set +e
    (
      set -e
      core "$toolchain" "$target"
    )
    rc=$?
    set -e
    if [ $rc -eq 0 ]; then
      result "core tests (${toolchain#zig-}, $target)" "-" "passed ($((SECONDS - t0)) s)"
    else
      status=1
      result "core tests (${toolchain#zig-}, $target)" "-" "FAILED"
    fi
  # The core tests of this machine's architecture only: the aarch64 test binaries
  # would need emulation, and their code is the same as the wheels' tested modules.
  done < <(for name in "${selected[@]}"; do wheel_rows "$name"; done | awk -v arch="$(uname -m)" \
    'index($4, arch "-") == 1 { print $3, $4 }' | sort -u)
fi
for lane in "${!lane_pid[@]}"; do
  log "waiting for lane $lane:${lane_rows[$lane]} (log: $out/lane-$lane.log)"
  wait "${lane_pid[$lane]}"
  echo "== lane $lane:${lane_rows[$lane]} (from $out/lane-$lane.log)"
  cat "$out/lane-$lane.log"
done

echo
echo "== variants: wheel x interpreter (total $((SECONDS - started)) s)"
{
  printf 'wheel\tinterpreter\tresult\n'
  while IFS=$'\t' read -r name interp res; do
    wheel=$name
    [ -f "$out/$name/wheel-name.txt" ] && wheel=$(cat "$out/$name/wheel-name.txt")
    printf '%s\t%s\t%s\n' "$wheel" "$interp" "$res"
  done <"$results"
} | column -t -s $'\t' | sed 's/^/  /'
for name in "${selected[@]}"; do
  [ -f "$out/$name/auditwheel-show.txt" ] || continue
  echo "-- auditwheel show ($name)"
  sed 's/^/  /' "$out/$name/auditwheel-show.txt"
done
# Every row's verdict is in the table: one that failed or did not build fails the run.
! grep -q -E $'\t(FAILED|did not build)' "$results" || status=1
mv "$results" "$out/results.txt"
exit $status
