#!/usr/bin/env bash
# Builds the musl sysroot of the free-threaded variant into the prefix given:
#   zlib and libffi (static, build_static_deps.sh) and a free-threaded CPython
#   (--disable-gil) with pip and ctypes, compiled by musl-gcc for x86_64-linux-musl from
#   Debian source packages (see versions.env), linking the static OpenSSL of the musl
#   wheels (zig_openssl.sh).
# The interpreter links these libraries statically, so the prefix needs nothing at run
# time but the musl loader (/lib/ld-musl-x86_64.so.1 from Debian's musl package).
#
# Usage: build_musl_sysroot.sh PREFIX      (PREFIX must not exist yet, or be a failed try)
# The tools and the deb-src entry come from scripts/setup-system.sh variants.
set -euo pipefail
LOG_NAME=musl-sysroot
. "$(dirname "$0")/../lib.sh"

prefix=${1:?usage: build_musl_sysroot.sh PREFIX}

rm -rf "$prefix"
mkdir -p "$prefix" "$CACHE_ROOT/tmp"
work=$(mktemp -d "$CACHE_ROOT/tmp/musl-sysroot.XXXXXX")
# The work tree is kept after a failure, for its logs.
trap 'if [ $? -eq 0 ]; then rm -rf "$work"; else log "work tree kept: $work"; fi' EXIT
cd "$work"

log "fetching Debian sources ($DEB_SRC_SUITE) into $work"
python_version=$(fetch_deb_source "$PYTHON_SRC_PACKAGE" "$PYTHON_SRC_VERSION" "$work/dl")

# musl-gcc with the kernel's headers after musl's (lib.sh: musl_cc).
CC=$(musl_cc x86_64 "$work")
export CC
# No pkg-config at all: the host's .pc files describe glibc libraries.
export PKG_CONFIG=false

deps=$(bash "$VARIANTS_DIR/build_static_deps.sh" x86_64-linux-musl "$prefix" "$work" x86_64-linux-musl)

# OpenSSL: the static build every musl wheel links (zig_openssl.sh), so that the
# interpreter's ssl and hashlib use the same one and a cold cache builds it once.
openssl=$(ensure_zig_openssl "$MUSL_TARGET")

log "CPython $python_version, free-threaded (a few minutes)"
unpack_deb_python "$python_version" "$work/dl" "$work/python"
cp "$work/python.patches" "$prefix/DEBIAN-PATCHES"
cd "$work/python"
# --disable-test-modules: CPython's own test suite is not needed, and installing it
# (with three byte-compilations) is a good part of the build time.
run_logged "$work/python.log" ./configure --prefix="$prefix" --disable-gil --with-openssl="$openssl" \
  --disable-test-modules --with-ensurepip=install CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
run_logged "$work/python.log" make -j"$JOBS"
run_logged "$work/python.log" make install
cd "$work"

python=$prefix/bin/python3.13t
"$python" - <<'EOF' || die "the musl interpreter is incomplete"
import sys, sysconfig
import hashlib, ssl, zlib, _ssl, _hashlib  # pip needs all of these
import ctypes
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1, "not a free-threaded build"
assert not sys._is_gil_enabled(), "GIL enabled at start-up"
assert sysconfig.get_config_var("MULTIARCH") == "x86_64-linux-musl", sysconfig.get_config_var("MULTIARCH")
print(sys.version, "|", ssl.OPENSSL_VERSION, "| zlib", zlib.ZLIB_RUNTIME_VERSION)
EOF

cat >"$prefix/VERSIONS" <<EOF
$PYTHON_SRC_PACKAGE $python_version
$(cat "$openssl/VERSION") (zig_openssl.sh)
$deps
musl $(deb_package_version musl-dev)
EOF
touch "$prefix/.complete"
log "musl sysroot ready: $prefix"
