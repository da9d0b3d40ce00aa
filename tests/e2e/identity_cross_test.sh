#!/usr/bin/env bash
# An identity made by either build must work with the other one and with the
# openssl tool: the certificate parses and verifies, the key signs, and each
# build's TLS server accepts the pair the other one made. The Windows build runs
# its own OpenSSL (built for mingw from Debian's source package) under Wine, so
# this also catches a difference between the two OpenSSL builds.
# Usage: identity_cross_test.sh LINUX_IDENTITY_TOOL WINDOWS_IDENTITY_TOOL.exe
set -euo pipefail
lin=$(readlink -f "$1")
win=$(readlink -f "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$lin" ] || { echo "SKIP: the Linux build is missing ($lin)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine_tool() { "$here/scripts/wine-run" "$win" "$@" | tr -d '\r'; }
fail() { echo "FAIL: $*"; exit 1; }

cert_of() {  # DIR -> PEM file of the stored certificate
    sed -E 's/.*"Cert":"([^"]*)".*/\1/' "$1/receiver.json" | base64 -d >"$1/cert.der"
    openssl x509 -inform DER -in "$1/cert.der" -out "$1/cert.pem"
}

check_cert() {  # DIR MADE_BY
    local dir=$1 by=$2 text
    cert_of "$dir"
    text=$(openssl x509 -in "$dir/cert.pem" -noout -text)
    grep -q "Subject: CN = Calvenor Receiver" <<<"$text" || fail "$by: subject"
    grep -q "Issuer: CN = Calvenor Receiver" <<<"$text" || fail "$by: issuer"
    grep -q "ecdsa-with-SHA256" <<<"$text" || fail "$by: signature algorithm"
    grep -q "NIST CURVE: P-256" <<<"$text" || fail "$by: curve"
    # As its own trust anchor the certificate's signature is only checked when asked.
    openssl verify -check_ss_sig -CAfile "$dir/cert.pem" "$dir/cert.pem" >/dev/null || fail "$by: openssl verify"
    echo "ok: $by certificate parses and verifies with openssl"
}

check_signature() {  # DIR SIG MADE_BY
    openssl x509 -in "$1/cert.pem" -noout -pubkey >"$1/pub.pem"
    openssl dgst -sha256 -verify "$1/pub.pem" -signature "$2" "$work/message" >/dev/null || fail "$3: signature"
    echo "ok: $3 signature verifies against the certificate"
}

printf 'a message to sign' >"$work/message"

# Made by the Windows build, used by the Linux build.
mkdir -p "$work/win"
fp_win=$(wine_tool load "$work/win")
check_cert "$work/win" "Windows-made"
[ "$("$lin" tls "$work/win")" = "$fp_win" ] || fail "Linux does not load the Windows-made identity as it is"
echo "ok: the Linux TLS server accepts the Windows-made certificate and key"
"$lin" sign "$work/win" "$work/message" "$work/win.sig"
check_signature "$work/win" "$work/win.sig" "Linux signing with the Windows-made key:"

# Made by the Linux build, used by the Windows build.
mkdir -p "$work/lin"
fp_lin=$("$lin" load "$work/lin")
check_cert "$work/lin" "Linux-made"
[ "$(wine_tool tls "$work/lin")" = "$fp_lin" ] || fail "Windows does not load the Linux-made identity as it is"
echo "ok: the Windows TLS server accepts the Linux-made certificate and key"
wine_tool sign "$work/lin" "$work/message" "$work/lin.sig"
check_signature "$work/lin" "$work/lin.sig" "Windows signing with the Linux-made key:"
echo "identity cross-check: all checks passed"
