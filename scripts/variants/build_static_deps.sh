#!/usr/bin/env bash
# Builds zlib and libffi, static and position-independent, from the pinned Debian source
# packages (versions.env) into a prefix, with the C compiler in CC, for the GNU triple
# given (ARCH-linux-gnu or ARCH-linux-musl): the two libraries every interpreter of the
# variant command links statically (build_zig_python.sh, build_musl_sysroot.sh).
# Prints "PACKAGE VERSION" for each source package used, for the prefix's VERSIONS.
#
# Usage: build_static_deps.sh HOST_TRIPLE PREFIX WORK_DIR LABEL
set -euo pipefail
LOG_NAME=${LOG_NAME:-static-deps}
. "$(dirname "$0")/../lib.sh"

host_triple=${1:?usage: build_static_deps.sh HOST_TRIPLE PREFIX WORK_DIR LABEL}
prefix=${2:?usage: build_static_deps.sh HOST_TRIPLE PREFIX WORK_DIR LABEL}
work=${3:?usage: build_static_deps.sh HOST_TRIPLE PREFIX WORK_DIR LABEL}
label=${4:?usage: build_static_deps.sh HOST_TRIPLE PREFIX WORK_DIR LABEL}
[ -n "${CC:-}" ] || die "CC names no compiler"

log "[$label] fetching the Debian sources of zlib and libffi"
zlib_version=$(fetch_deb_source "$ZLIB_SRC_PACKAGE" "$ZLIB_SRC_VERSION" "$work/dl")
libffi_version=$(fetch_deb_source "$LIBFFI_SRC_PACKAGE" "$LIBFFI_SRC_VERSION" "$work/dl")
dsc_of() { ls "$work/dl/${1}_${2#*:}.dsc"; }

log "[$label] zlib $zlib_version"
run_logged "$work/zlib.log" dpkg-source -x "$(dsc_of "$ZLIB_SRC_PACKAGE" "$zlib_version")" "$work/zlib"
(cd "$work/zlib" && run_logged "$work/zlib.log" env CFLAGS="-O2 -fPIC" ./configure --prefix="$prefix" --static &&
  run_logged "$work/zlib.log" make -j"$JOBS" libz.a && run_logged "$work/zlib.log" make install)

log "[$label] libffi $libffi_version"
run_logged "$work/libffi.log" dpkg-source -x "$(dsc_of "$LIBFFI_SRC_PACKAGE" "$libffi_version")" "$work/libffi"
(
  cd "$work/libffi"
  # Debian's libffi source comes without the generated configure script, and its
  # configure.ac uses LT_SYS_SYMBOL_USCORE of libtool 2.5, newer than this machine's.
  # ELF C symbols (x86_64 and aarch64 alike) carry no leading underscore.
  cat >m4/lt-sys-symbol-uscore.m4 <<'EOF'
m4_ifndef([LT_SYS_SYMBOL_USCORE], [AC_DEFUN([LT_SYS_SYMBOL_USCORE], [sys_symbol_underscore=no])])
EOF
  run_logged "$work/libffi.log" autoreconf -fi
  run_logged "$work/libffi.log" ./configure --host="$host_triple" --build="$(uname -m)-linux-gnu" \
    --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static --with-pic --disable-docs \
    --disable-multi-os-directory --disable-exec-static-tramp
  run_logged "$work/libffi.log" make -j"$JOBS"
  run_logged "$work/libffi.log" make install
)

printf '%s %s\n' "$ZLIB_SRC_PACKAGE" "$zlib_version" "$LIBFFI_SRC_PACKAGE" "$libffi_version"
