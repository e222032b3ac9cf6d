#!/usr/bin/env bash
# The benchmark command: prints one table of ratios, each measured side by side in
# the same run, and writes it with the machine's description to
# benchmarks/RESULTS.md, with a short summary in README.md's performance section
# (benchmarks/run.py).
#
# Sets up what it needs on a fresh Debian machine (as root), like the other scripts:
#   - the build tools, and valgrind for the profile behind the signing figures;
#   - the wheel of the matrix (scripts/variants/wheels.tsv) for the machine's python3,
#     built as the variant command builds it (zig, glibc 2.28, OpenSSL 3.5 linked
#     statically), installed with its test extra into build/venv-bench: pyca/cryptography
#     at the release pyproject.toml pins (the reference of the signing and key-generation
#     figures; benchmarks/run.py warns when another is installed); the native floor is
#     built by the same toolchain against the same OpenSSL;
#   - for the stable ABI's cost, on the oldest CPython the stable-ABI wheel serves (the
#     abi3 row's, 3.12) and on the newest (CPython $CPYTHON_VERSION with a GIL, built by
#     zig): the stable-ABI wheel and a version-specific build of the same row for that
#     CPython (cp312, cp314), each installed into a venv of the same interpreter;
#   - for the thread-scaling figures, each free-threaded wheel of the matrix for this
#     machine's architecture (3.13t on musl, 3.14t on glibc, ...) installed in its
#     interpreter, from scripts/variants.sh NAME (built and tested there; rebuilt when
#     the sources are newer than its installed package).
# An interpreter that is missing or cannot be built gives its rows as not measured.
#
# Usage: scripts/bench.sh [--no-free-threaded] [run.py options: --only ..., --no-readme]
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_NAME=bench
. scripts/lib.sh

free_threaded=1
args=()
only=
previous=
for arg in "$@"; do
  case $arg in
    --no-free-threaded) free_threaded=0 ;;
    --only=*) only=${arg#--only=}; args+=("$arg") ;;
    *) [ "$previous" != --only ] || only=$arg
       args+=("$arg") ;;
  esac
  previous=$arg
done
# wanted SECTION: whether the run includes that section of run.py.
wanted() { [ -z "$only" ] || [[ ,$only, == *",$1,"* ]]; }

bash scripts/setup-system.sh build bench variants
unset PYTHON_GIL
# The wheels are built where the variant command builds them (their CMake trees are
# shared, so a wheel built by one is rebuilt by the other in seconds); the venvs go to
# build/bench.
wheels=$REPO/build/variants
out=$REPO/build/bench

python=${PYTHON:-python3}
version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
main_wheel=$(wheel_rows | awk -v v="$version" '$3 == "zig-glibc" && ("," $7 ",") ~ ("," v ",") { print $1; exit }')
[ -n "$main_wheel" ] || die "no glibc wheel of the matrix is tested on CPython $version ($WHEELS_TABLE)"
read -r _ _ _ target _ _ _ <<<"$(wheel_rows "$main_wheel")"
openssl_prefix=$(ensure_zig_openssl "$target")
openssl_version=$(cat "$openssl_prefix/VERSION")
CORVANE_ZIG_DIR=$(zig_compilers "$target")
export CORVANE_ZIG_DIR CORVANE_ZIG_TARGET=$target

# bench_venv DIR PYTHON WHEEL: a venv with the wheel and the test requirements.
bench_venv() {
  new_venv "$2" "$1" "$3[test]" "${TEST_SUPPORT_PACKAGES[@]}"
}

# quietly COMMAND...: runs COMMAND without its standard output (build_wheel's path of the
# wheel), so that step's own lines still show.
quietly() { "$@" >/dev/null; }

step "building the $main_wheel wheel (zig, $target, OpenSSL ${openssl_version#* } static)" "about 3 min" \
  quietly build_wheel "$main_wheel" "$wheels/$main_wheel"
venv=build/venv-bench
step "benchmark venv $venv ($(python_version "$python"))" "about 30 s" \
  bench_venv "$venv" "$python" "$(only_wheel "$wheels/$main_wheel/wheelhouse")"

abi3_args=()
if wanted abi3; then
  read -r _ abi3_python _ abi3_target _ _ _ _ <<<"$(wheel_rows abi3)"
  abi3_interp=
  [ -z "$abi3_python" ] || abi3_interp=$(interpreter_for "$abi3_python" "$abi3_target") || abi3_interp=
  if [ -z "$abi3_python" ]; then
    log "warning: the matrix has no abi3 row ($WHEELS_TABLE): the stable ABI's cost is left out"
  elif [ -z "$abi3_interp" ]; then
    log "warning: no CPython $abi3_python on this machine to build the stable-ABI wheel: its cost is not measured"
    for want in "$abi3_python" "${CPYTHON_VERSION%.*}"; do abi3_args+=(--abi3 "$want" - -); done
  else
    step "the stable-ABI wheel (CPython $abi3_python)" "about 3 min" quietly build_wheel abi3 "$wheels/abi3"
    abi3_wheel=$(only_wheel "$wheels/abi3/wheelhouse")
    # abi3_pair X.Y PYTHON: a version-specific build for CPython X.Y, and two venvs of
    # PYTHON, one with each wheel.
    abi3_pair() {
      build_specific_wheel abi3 "$wheels/abi3-specific-$1" "$1" >/dev/null
      bench_venv "$out/venv-abi3-$1" "$2" "$abi3_wheel"
      bench_venv "$out/venv-abi3-specific-$1" "$2" "$(only_wheel "$wheels/abi3-specific-$1/wheelhouse")"
    }
    # The oldest CPython the stable-ABI wheel serves and the newest (built by zig when
    # missing: about 5 min).
    for want in "$abi3_python" "${CPYTHON_VERSION%.*}"; do
      interp=$(interpreter_for "$want" "$abi3_target") || interp=
      if [ -z "$interp" ]; then
        log "warning: no CPython $want for $abi3_target: the stable ABI's cost on it is not measured"
        abi3_args+=(--abi3 "$want" - -)
        continue
      fi
      step "a version-specific build for CPython $want and the venvs of $(python_version "$interp") with each wheel" \
        "about 4 min" abi3_pair "$want" "$interp"
      abi3_args+=(--abi3 "$want" "$out/venv-abi3-$want/bin/python" "$out/venv-abi3-specific-$want/bin/python")
    done
  fi
fi

# installed_state VENV_PYTHON INTERPRETER: "fresh" when the venv of VENV_PYTHON was made
# from INTERPRETER and imports the package, its modules newer than every source they are
# built from; otherwise what is wrong ("stale": older).
installed_state() {
  "$python" - "$REPO" "$1" "$2" <<'EOF'
import pathlib, subprocess, sys
repo, python, interpreter = (pathlib.Path(a) for a in sys.argv[1:4])
if not python.exists():
    print("missing"); sys.exit()
# A venv of an earlier build of the interpreter (its recipe changed since) is stale too.
cfg = python.parent.parent / "pyvenv.cfg"
home = [line.partition("=")[2].strip() for line in (cfg.read_text().splitlines() if cfg.exists() else [])
        if line.partition("=")[0].strip() == "home"]
if not home or pathlib.Path(home[0]).resolve() != interpreter.parent.resolve():
    print("made from another interpreter"); sys.exit()
found = subprocess.run([str(python), "-c", "import corvane_core.corvane_keys as m; print(m.__file__)"],
                       capture_output=True, text=True, cwd="/")
if found.returncode:
    print("missing"); sys.exit()
built = pathlib.Path(found.stdout.strip()).stat().st_mtime
sources = [p for d in ("src", "corvane_core") for p in (repo / d).rglob("*") if p.is_file()]
sources += [repo / "CMakeLists.txt", repo / "pyproject.toml"]
print("stale" if max(p.stat().st_mtime for p in sources) > built else "fresh")
EOF
}

# musl_floor TARGET: the native floor (sign_floor, the control of a free-threaded row's
# scaling) built by the toolchain of TARGET's musl wheels against their OpenSSL, so that
# the control runs on the row's C library (zig links the program statically with its own
# musl); prints its path.
musl_floor() {
  local target=$1 openssl dir
  openssl=$(ensure_zig_openssl "$target")
  mkdir -p "$out"
  dir=$out/floor-$target-$(short_hash "$openssl" "$VARIANTS_DIR/zig-musl.cmake")
  (
    CORVANE_ZIG_DIR=$(zig_compilers "$target")
    export CORVANE_ZIG_DIR CORVANE_ZIG_TARGET=$target CORVANE_MUSL_SYSROOT=$openssl
    cmake -S "$REPO" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_MODULES=OFF \
      -DCORVANE_BUILD_BENCH=ON -DCMAKE_TOOLCHAIN_FILE="$VARIANTS_DIR/zig-musl.cmake" \
      -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON >"$dir.log" 2>&1 &&
      cmake --build "$dir" --target sign_floor -j "$JOBS" >>"$dir.log" 2>&1
  ) || { tail -n 30 "$dir.log" >&2; return 1; }
  printf '%s\n' "$dir/sign_floor"
}

ft_args=()
if ((free_threaded)) && wanted threads; then
  # Every free-threaded wheel of the matrix for this machine's architecture, in the
  # venv where the variant command tests it (build/variants/NAME/test-X.Yt); named in
  # the table by its interpreter and C library ("3.14t glibc").
  mapfile -t ft_rows < <(wheel_rows | awk -v arch="$(uname -m)" '$2 ~ /t$/ && index($4, arch "-") == 1 {
    print $2, $1, $4 }' | sort -V)
  for ft_row in "${ft_rows[@]}"; do
    read -r ft_want ft_name ft_target <<<"$ft_row"
    ft_label="$ft_want glibc"
    [[ $ft_target != *-musl* ]] || ft_label="$ft_want musl"
    ft_python=$wheels/$ft_name/test-$ft_want/bin/python
    ft_interp=$(interpreter_for "$ft_want" "$ft_target") || ft_interp=
    if [ -z "$ft_interp" ]; then
      log "warning: no free-threaded $ft_label interpreter: its thread-scaling figure is not measured"
      ft_args+=(--free-threaded "$ft_label" -)
      continue
    fi
    stale=$(installed_state "$ft_python" "$ft_interp")
    if [ "$stale" != fresh ]; then
      log "free-threaded $ft_label with the package: $stale; running scripts/variants.sh $ft_name"
      bash scripts/variants.sh "$ft_name" </dev/null || log "warning: scripts/variants.sh $ft_name failed (see above)"
    fi
    if (cd / && "$ft_python" -c "import corvane_core.corvane_user") 2>/dev/null; then
      ft_args+=(--free-threaded "$ft_label" "$ft_python")
      if [[ $ft_target == *-musl* ]]; then
        log "the native floor for $ft_target, the control of $ft_label (about 1 min)"
        if floor=$(musl_floor "$ft_target"); then
          ft_args+=(--floor "$ft_label" "$floor")
        else
          log "warning: no native floor for $ft_target: $ft_label's control is the glibc floor"
        fi
      fi
    else
      log "warning: no free-threaded $ft_label with the package: its thread-scaling figure is not measured"
      ft_args+=(--free-threaded "$ft_label" -)
    fi
  done
fi

echo "== running the benchmarks (about 3 min for all of them, more on a busy machine)"
# The native floor: the same toolchain and OpenSSL as the modules.
CORVANE_BENCH_CMAKE_ARGS="-DCMAKE_TOOLCHAIN_FILE=$VARIANTS_DIR/zig-glibc.cmake -DOPENSSL_ROOT_DIR=$openssl_prefix \
-DOPENSSL_USE_STATIC_LIBS=ON" CORVANE_BENCH_OPENSSL="${openssl_version#* }" \
  "$venv/bin/python" benchmarks/run.py "${ft_args[@]}" "${abi3_args[@]}" "${args[@]}"
