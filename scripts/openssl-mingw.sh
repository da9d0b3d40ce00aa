#!/usr/bin/env bash
# Builds OpenSSL for the Windows target from Debian's own `openssl` source package
# and prints the install prefix (include/, lib/libssl.a, lib/libcrypto.a).
#
# The version is the one of the installed libssl-dev, so both targets run the same
# OpenSSL and a cached build can be found without asking the archive anything.
# Builds are cached per version outside the checkout: every later build, and a
# fresh clone on the same machine, reuses them.
#
# The source comes from the same Debian archive as the machine's own apt sources,
# through a private source list with deb-src lines and private index and cache
# folders: the machine's apt configuration and state are never touched.
#
# Environment: XDG_CACHE_HOME (cache root), CALVENOR_OPENSSL_VERSION (a source
# version to build instead of the installed libssl-dev's), JOBS (make -j).
set -euo pipefail

log() { echo "openssl-mingw: $*" >&2; }
die() { log "$*"; exit 1; }

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/calvenor"
mkdir -p "$cache_root"

# --- the private apt set-up -------------------------------------------------------
apt_dir=""
apt_opts=()
private_apt() {
    [ -n "$apt_dir" ] && return 0
    apt_dir=$(mktemp -d "$cache_root/apt.XXXXXX")
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local list="$apt_dir/sources.list.d/calvenor-src.sources" f
    : >"$list"
    # deb822 files: the same stanzas with deb-src instead of deb.
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        sed -E 's/^Types:.*/Types: deb-src/' "$f" >>"$list"
        printf '\n' >>"$list"
    done
    # One-line files: every deb line again as deb-src.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >>"$apt_dir/sources.list"
    done
    [ -s "$list" ] || [ -s "$apt_dir/sources.list" ] || die "no Debian archive found in /etc/apt"
    touch "$apt_dir/sources.list"
    apt_opts=(
        -o "Dir::Etc::SourceList=$apt_dir/sources.list"
        -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
        -o "Dir::State::Lists=$apt_dir/lists"
        -o "Dir::Cache=$apt_dir/cache"
        # The _apt sandbox user cannot write into a private folder under root's home.
        -o "APT::Sandbox::User=root"
    )
    log "fetching the source index from the machine's Debian archive"
    apt-get "${apt_opts[@]}" -qq update >&2 || die "apt-get update with the deb-src list failed"
}

# --- which version ----------------------------------------------------------------
wanted="${CALVENOR_OPENSSL_VERSION:-}"
if [ -z "$wanted" ]; then
    wanted=$(dpkg-query -W -f '${source:Version}' libssl-dev 2>/dev/null || true)
fi

# Only what the receiver uses: a static TLS 1.2/1.3 server with an ECDSA P-256
# certificate, ECDHE, AES-GCM and ChaCha20-Poly1305, X.509 in DER, SHA-2 and the
# random source. Everything else is left out to keep the build short and the exe
# small; the reason for each group is beside it.
options=(
    # A static library for one program: no DLLs, engines, loadable providers or tests.
    no-shared no-tests no-legacy no-engine no-dso no-module no-deprecated
    # Protocol features the receiver never negotiates: only TLS 1.2 and 1.3, no
    # compression, passwords or pre-shared keys, no NPN, SRTP or protocol tracing,
    # no async jobs (sessions run on our own threads).
    no-comp no-srp no-psk no-ssl3 no-tls1 no-tls1_1 no-dtls no-nextprotoneg no-srtp no-ssl-trace no-async
    # TLS runs over memory BIOs: no socket or datagram BIOs.
    no-sock
    # Key exchange is ECDHE on prime curves and the key is ECDSA: no finite-field
    # DH, DSA, binary curves or national curves and hashes.
    no-dh no-dsa no-ec2m no-sm2 no-sm3 no-sm4 no-gost
    # Ciphers, hashes and MACs outside the offered suites (AES-GCM, ChaCha20-Poly1305,
    # SHA-256/384); CBC suites are not offered, so no multi-block CBC code either.
    no-idea no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-cast no-bf no-camellia no-seed no-aria
    no-des no-rmd160 no-blake2 no-siphash no-ocb no-cmac no-siv no-scrypt no-multiblock
    # Formats and services around certificates that a self-signed server key never
    # meets: CMS, time stamps, OCSP, transparency, CMP, IP and AS extensions,
    # console password prompts.
    no-cms no-ts no-ocsp no-ct no-cmp no-rfc3779 no-ui-console
    # The configuration folder compiled in is a path of this build machine, which on
    # a Windows PC names a folder that any local user may create; the program sets
    # everything it needs in code and must not read an openssl.cnf from there.
    no-autoload-config
    # Error records without this machine's source paths; the error texts stay.
    no-filenames
)
# Compiled for size (-O3 is the default). The ciphers, hashes and
# P-256 run in OpenSSL's assembly, which the level does not touch; a handshake
# under Wine costs the same few milliseconds. No -ffunction-sections: the mingw
# linker keeps every function's unwind entry, so --gc-sections would drop nothing
# and the per-function alignment would only add bytes.
cflags="-Os"
# A cached build belongs to one version and one configuration: a changed option
# list gets a folder of its own, and older folders are left as they are.
config_id=$(printf '%s\n' "${options[@]}" "$cflags" | sha256sum | cut -c1-8)
# The epoch colon is not welcome in a folder name on every file system.
prefix_of() { echo "$cache_root/openssl-mingw-${1//:/_}-$config_id"; }

cleanup() { [ -n "$apt_dir" ] && rm -rf "$apt_dir"; [ -n "${work:-}" ] && rm -rf "$work"; return 0; }
trap cleanup EXIT
trap 'exit 1' INT TERM

cached() {
    if [ -n "$wanted" ] && [ -f "$(prefix_of "$wanted")/.complete" ]; then
        # Resolved, so that the path names the version really built.
        realpath "$(prefix_of "$wanted")"
        return 0
    fi
    return 1
}
# A finished build appears in one step, so finding it needs no lock.
cached && exit 0
# Two checkouts building the same configuration at once wait for each other
# instead of building twice; one building another configuration (an older or a
# newer checkout) neither waits nor makes anyone wait.
exec 9>"$cache_root/openssl-mingw-$config_id.lock"
flock 9
cached && exit 0

command -v x86_64-w64-mingw32-gcc-posix >/dev/null || die "x86_64-w64-mingw32-gcc-posix is missing"
private_apt
work=$(mktemp -d "$cache_root/build.XXXXXX")

# The installed version first. A mirror can list a source it does not serve (this
# machine's security mirror lists openssl 3.0.22 but answers 404 for its .dsc), so
# the other versions the archive lists follow, newest first.
candidates=()
[ -n "$wanted" ] && candidates+=("$wanted")
while read -r v; do
    [ "$v" = "$wanted" ] || candidates+=("$v")
done < <(apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' |
         sort -u -r -V)
version=""
for v in "${candidates[@]}"; do
    if (cd "$work" && apt-get "${apt_opts[@]}" -qq source "openssl=$v" >&2); then
        version=$v
        break
    fi
    log "the archive does not serve openssl $v"
    rm -rf "${work:?}"/*
done
[ -n "$version" ] || die "no openssl source version could be fetched"
prefix=$(prefix_of "$version")
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
[ -n "$src" ] || die "the openssl source did not unpack"

build() {
    cd "$src"
    # shellcheck disable=SC2086 # the flags are separate words
    ./Configure mingw64 --prefix="$prefix" --libdir=lib \
        CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
        RC=x86_64-w64-mingw32-windres "${options[@]}" $cflags
    make -j"${JOBS:-$(nproc)}" build_libs
    make DESTDIR="$work/stage" install_dev
}

if [ ! -f "$prefix/.complete" ]; then
    log "building OpenSSL $version for mingw-w64 (a few minutes, once per version)"
    (build) >&2 || die "building OpenSSL $version failed (the log is above)"
    # Appear in one step, so an interrupted build never looks like a cached one.
    rm -rf "$prefix"
    mv "$work/stage$prefix" "$prefix"
    touch "$prefix/.complete"
    log "cached in $prefix"
fi
# When the installed version could not be fetched, later runs find the build they
# got instead, without asking the archive again.
if [ -n "$wanted" ] && [ "$wanted" != "$version" ]; then
    log "built $version: the archive does not serve the installed $wanted"
    ln -sfn "$(basename "$prefix")" "$(prefix_of "$wanted")"
fi
echo "$prefix"
