#!/usr/bin/env bash
# Builds CPython $CPYTHON_VERSION (versions.env) for a zig target into the prefix given,
# with a GIL or free-threaded (--disable-gil): for glibc targets with zig's clang, for
# musl targets with GCC set up for musl as musl-gcc does it (lib.sh: musl_cc):
#   zlib and libffi (static, build_static_deps.sh) into the prefix,
#   OpenSSL from zig_openssl.sh (static, the same build the target's wheels link), and
#   the interpreter linking all three statically, so that it needs nothing at run time
#   but the C library: glibc 2.28 or newer for a *-linux-gnu.2.28 target, musl for a
#   *-linux-musl one. It carries pip where it runs on this machine; a cross-built one
#   (aarch64) gets pip when it first runs under emulation (lib.sh).
#
# Targets of another architecture are cross-built, with this machine's build of the same
# version as --with-build-python (ensure_zig_python x86_64-linux-gnu.2.28 gil).
#
# Usage: build_zig_python.sh TARGET gil|ft PREFIX [BUILD_PYTHON]
# The tools and the deb-src entry come from scripts/setup-system.sh variants.
set -euo pipefail
LOG_NAME=zig-python
. "$(dirname "$0")/../lib.sh"

target=${1:?usage: build_zig_python.sh TARGET gil|ft PREFIX [BUILD_PYTHON]}
flavor=${2:?usage: build_zig_python.sh TARGET gil|ft PREFIX [BUILD_PYTHON]}
prefix=${3:?usage: build_zig_python.sh TARGET gil|ft PREFIX [BUILD_PYTHON]}
build_python=${4:-}
arch=${target%%-*}
libc=gnu
[[ $target != *-musl* ]] || libc=musl
# The GNU names of the target and of this machine, for configure scripts.
host_triple=$arch-linux-$libc
build_triple=$(uname -m)-linux-gnu
cross=
[ "$arch" = "$(uname -m)" ] || cross=1
[ -z "$cross" ] || [ -x "$build_python" ] || die "$target is cross-built: give the build machine's CPython $CPYTHON_VERSION"

started=$SECONDS
zig=$(zig_compilers "$target")
openssl=$(ensure_zig_openssl "$target")
rm -rf "$prefix"
mkdir -p "$prefix" "$CACHE_ROOT/tmp"
work=$(mktemp -d "$CACHE_ROOT/tmp/zig-python.XXXXXX")
trap 'if [ $? -eq 0 ]; then rm -rf "$work"; else log "work tree kept: $work"; fi' EXIT
cd "$work"

export CC=$zig/bin/zig-$target-cc CXX=$zig/bin/zig-$target-c++ AR=$zig/bin/zig-ar RANLIB=$zig/bin/zig-ranlib
if [ "$libc" = musl ]; then
  # For musl, GCC set up for musl (lib.sh: musl_cc), against the musl of the system it
  # runs on: zig 0.14 links a musl executable statically, with its own copy of the C
  # library, and an interpreter has to be dynamic to load extension modules; made
  # dynamic by a shared library among its inputs, the free-threaded one crashed at
  # start-up (mimalloc read the environment of a C library copy not set up yet).
  mkdir -p "$prefix/share/musl-cc"
  CC=$(musl_cc "$arch" "$prefix/share/musl-cc")
  unset CXX
fi
# No pkg-config at all: the machine's .pc files describe its own libraries.
export PKG_CONFIG=false

deps=$(bash "$VARIANTS_DIR/build_static_deps.sh" "$host_triple" "$prefix" "$work" "$target $flavor")

log "[$target $flavor] CPython $CPYTHON_VERSION (about 3 minutes)"
tar -xf "$(cpython_source_tarball)" -C "$work"
cd "$work/Python-$CPYTHON_VERSION"
# configure detects musl by a macro that musl's <stdarg.h> defines; the compiler's own
# header comes first and does not, so the triplet would come out "none". <stdio.h> is
# musl's.
grep -q '^#  include <stdarg.h>$' Misc/platform_triplet.c || die "Misc/platform_triplet.c: musl probe not found"
sed -i 's/^#  include <stdarg.h>$/#  include <stdio.h>/' Misc/platform_triplet.c
config=(--prefix="$prefix" --with-openssl="$openssl" --disable-test-modules --without-static-libpython)
[ "$flavor" != ft ] || config+=(--disable-gil)
env_vars=(
  # zig's clang makes __DATE__ (Modules/getbuildinfo.c) an error, for reproducible builds.
  CFLAGS="-Wno-date-time"
  CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
  LIBFFI_CFLAGS="-I$prefix/include" LIBFFI_LIBS="-L$prefix/lib -lffi"
  ZLIB_CFLAGS="-I$prefix/include" ZLIB_LIBS="-L$prefix/lib -lz"
)
if [ -n "$cross" ]; then
  config+=(--host="$host_triple" --build="$build_triple" --with-build-python="$build_python"
    --with-ensurepip=no)
  # Answers configure cannot find out without running the target's programs (a
  # cross-built getaddrinfo counts as buggy unless told: both C libraries' are sound).
  env_vars+=(ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no READELF=readelf)
else
  config+=(--with-ensurepip=install)
fi
run_logged "$work/python.log" env "${env_vars[@]}" ./configure "${config[@]}"
run_logged "$work/python.log" make -j"$JOBS"
run_logged "$work/python.log" make install
cd "$work"

python=$prefix/bin/python${CPYTHON_VERSION%.*}
[ "$flavor" != ft ] || python+=t
[ -x "$python" ] || die "no $python after the install"
file -L "$python" | grep -q 'dynamically linked' || die "$python is not linked dynamically: it could not load extension modules"
if [ -z "$cross" ]; then
  "$python" - "$flavor" <<'EOF' || die "the interpreter is incomplete"
import sys, sysconfig
import hashlib, ssl, zlib, _ssl, _hashlib, ctypes  # pip needs the first five
free_threaded = sys.argv[1] == "ft"
assert bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == free_threaded, "wrong kind of build"
assert not free_threaded or not sys._is_gil_enabled(), "GIL enabled at start-up"
print(sys.version, "|", sysconfig.get_config_var("MULTIARCH"), "|", ssl.OPENSSL_VERSION, "| zlib", zlib.ZLIB_RUNTIME_VERSION)
EOF
fi
cat >"$prefix/VERSIONS" <<EOF
CPython $CPYTHON_VERSION ($flavor) for $target, zig $ZIGLANG_VERSION
$deps
$(cat "$openssl/VERSION")
EOF
touch "$prefix/.complete"
log "[$target $flavor] CPython $CPYTHON_VERSION ready in $((SECONDS - started)) s: $prefix"
