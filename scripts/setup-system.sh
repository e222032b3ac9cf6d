#!/usr/bin/env bash
# Every change this project's scripts make to the machine, in one place (Debian, as
# root, as on the CI and developer machines): the system packages each command needs,
# only those missing, and for the variant builds an apt source entry and a second name
# of the musl loader. Each command calls it with the groups it needs.
#
#   scripts/setup-system.sh [GROUP...]      default: build
#
#   build       compiler, CMake, Ninja, OpenSSL headers, GoogleTest (every command)
#   format      clang-format, for the test command's check of the C++ sources
#   fuzz        clang with its libFuzzer and sanitizer runtimes (scripts/fuzz.sh)
#   bench       valgrind, for the profile behind the signing figures (scripts/bench.sh)
#   screenshot  chromium, for the demo's inspector screenshot (scripts/demo.sh)
#   variants    the tools of the variant builds (musl, Debian source packages, the
#               autotools for libffi, GoogleTest's sources for the zig builds), and:
#                 /etc/apt/sources.list.d/corvane-$DEB_SRC_SUITE-src.sources
#                   a deb-src entry for the suite whose source packages the musl
#                   interpreter and the static OpenSSL builds are made from (sources
#                   only: no binary package of that suite can be installed through it);
#                 /lib/libc.musl-x86_64.so.1 -> ld-musl-x86_64.so.1
#                   the name under which musllinux wheels (and auditwheel) expect musl,
#                   as Alpine installs it; Debian's musl has the loader's name only.
#   odoo        PostgreSQL (Debian's, whose default cluster the scripts never use), the
#               headers that Odoo's requirements compile against (psycopg2,
#               python-ldap), venv for Debian's own python3 and git for a clone of
#               Odoo, for the Odoo suite (scripts/odoo_tests.sh)
#   tsan        clang 19 with its ThreadSanitizer runtime and symbolizer, and the
#               headers the instrumented interpreter links (scripts/tsan.sh; with
#               variants, for the Debian source of that interpreter)
#   aarch64     qemu-user-static, which runs the aarch64 wheels' tests on this machine
#               (qemu-aarch64-static -L SYSROOT: no binfmt_misc registration), and
#               Debian's aarch64 cross GCC, which builds the aarch64 musl interpreter
#               (with musl-dev of the arm64 sysroot)
#
#   scripts/setup-system.sh arm64-debs DIR
#               downloads Debian's arm64 packages of $ARM64_DEB_PACKAGES (versions.env)
#               into DIR: adds the arm64 architecture to dpkg for the download only and
#               removes it again (nothing of arm64 is ever installed on this machine).
set -euo pipefail
LOG_NAME=setup-system
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build)
if [ "${groups[0]}" = arm64-debs ]; then
  dest=${2:?usage: setup-system.sh arm64-debs DIR}
  mkdir -p "$dest"
  added=
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    log "dpkg --add-architecture arm64 (for the download only)"
    dpkg --add-architecture arm64
    added=1
  fi
  fetched=0
  # shellcheck disable=SC2086
  if apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null &&
    (cd "$dest" && apt-get download -q $ARM64_DEB_PACKAGES >"$dest/download.log" 2>&1); then
    fetched=1
  fi
  if [ -n "$added" ]; then
    log "dpkg --remove-architecture arm64"
    dpkg --remove-architecture arm64
    apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null || true
  fi
  [ $fetched = 1 ] || { cat "$dest/download.log" >&2 2>/dev/null; die "downloading the arm64 packages failed"; }
  exit 0
fi

packages=()
for group in "${groups[@]}"; do
  case $group in
    build) packages+=(g++ cmake ninja-build libssl-dev openssl libgtest-dev) ;;
    format) packages+=(clang-format) ;;
    fuzz) packages+=(clang libclang-rt-dev cmake ninja-build libssl-dev) ;;
    bench) packages+=(valgrind) ;;
    screenshot) packages+=(chromium) ;;
    variants) packages+=(g++ cmake ninja-build musl-tools dpkg-dev xz-utils patch make perl autoconf automake file curl
                         libtool googletest debian-archive-keyring) ;;
    odoo) packages+=(postgresql libpq-dev libldap2-dev libsasl2-dev python3-dev python3-venv xz-utils git) ;;
    tsan) packages+=(clang-19 libclang-rt-19-dev llvm-19 pkg-config zlib1g-dev libffi-dev) ;;
    aarch64) packages+=(qemu-user-static gcc-aarch64-linux-gnu) ;;
    *) die "unknown group '$group' (build, format, fuzz, bench, screenshot, variants, odoo, tsan, aarch64; arm64-debs DIR)" ;;
  esac
done

apt_updated=
apt_update() {
  [ -z "$apt_updated" ] || return 0
  log "apt-get update"
  # Other work on the machine may hold apt's locks for a while: wait for them.
  apt-get update -q -o DPkg::Lock::Timeout=600 >/dev/null || die "apt-get update failed"
  apt_updated=1
}

# The URI of the machine's own Debian archive entry (not the security one), so that the
# source entry goes through the same mirror.
debian_archive_uri() {
  local uri
  uri=$(awk '
      /^URIs:/ { uris = $2 }
      /^Suites:/ { if ($0 !~ /security/ && uris != "") { print uris; exit } }
      /^$/ { uris = "" }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  printf '%s\n' "${uri:-http://deb.debian.org/debian}"
}

if [[ " ${groups[*]} " == *" variants "* ]]; then
  src_entry=/etc/apt/sources.list.d/corvane-$DEB_SRC_SUITE-src.sources
  if [ ! -f "$src_entry" ]; then
    log "adding a deb-src entry for $DEB_SRC_SUITE: $src_entry"
    cat >"$src_entry" <<EOF
Types: deb-src
URIs: $(debian_archive_uri)
Suites: $DEB_SRC_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt_update
  fi
  # apt-get source needs the entry's index, which an update made before the entry
  # existed (or a fresh machine) lacks.
  compgen -G "/var/lib/apt/lists/*_dists_${DEB_SRC_SUITE}_main_source_Sources*" >/dev/null || apt_update
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt_update
  log "apt-get install ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends \
    "${missing[@]}" >/dev/null || die "apt-get install ${missing[*]} failed"
fi

if [[ " ${groups[*]} " == *" variants "* ]] && [ ! -e /lib/libc.musl-x86_64.so.1 ]; then
  log "linking /lib/libc.musl-x86_64.so.1 -> ld-musl-x86_64.so.1"
  ln -s ld-musl-x86_64.so.1 /lib/libc.musl-x86_64.so.1
fi
