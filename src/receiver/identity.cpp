#include "receiver/identity.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "receiver/der.hpp"

namespace calvenor {
namespace {

namespace chr = std::chrono;

constexpr std::string_view commonName = "Calvenor Receiver";

// The order n of the P-256 group; a private scalar must lie in 1..n-1.
constexpr std::array<std::uint8_t, 32> p256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

der::Bytes ecPublicKeyOid() { return der::oid({1, 2, 840, 10045, 2, 1}); }
der::Bytes prime256v1Oid() { return der::oid({1, 2, 840, 10045, 3, 1, 7}); }
der::Bytes ecdsaWithSha256Oid() { return der::oid({1, 2, 840, 10045, 4, 3, 2}); }
der::Bytes commonNameOid() { return der::oid({2, 5, 4, 3}); }
der::Bytes keyUsageOid() { return der::oid({2, 5, 29, 15}); }
der::Bytes extKeyUsageOid() { return der::oid({2, 5, 29, 37}); }
der::Bytes serverAuthOid() { return der::oid({1, 3, 6, 1, 5, 5, 7, 3, 1}); }

// Calendar years, not 365-day blocks. Feb 29 moved onto a common year (2100 is the
// first we can meet) becomes Mar 1: converting a year_month_day whose day overruns its
// month counts on from the 1st, a rule the standard fixes ([time.cal.ymd.members]).
chr::sys_seconds addYears(chr::sys_seconds t, int n) {
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day later = chr::year_month_day{day} + chr::years{n};
    return chr::sys_days{later} + (t - day);
}

void appendDigits(std::string& out, long long value, int width) {
    std::string digits(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, value /= 10) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
    out += digits;
}

// RFC 5280 4.1.2.5: UTCTime through 2049, GeneralizedTime from 2050 on, always in
// UTC with whole seconds.
Result<der::Bytes> x509Time(chr::sys_seconds t) {
    const auto day = chr::floor<chr::days>(t);
    const chr::year_month_day ymd{day};
    const chr::hh_mm_ss hms{t - day};
    const int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return fail(Code::Invalid, "create certificate", "validity date out of range");

    const bool utc = year >= 1950 && year < 2050;
    std::string text;
    appendDigits(text, utc ? year % 100 : year, utc ? 2 : 4);
    appendDigits(text, static_cast<unsigned>(ymd.month()), 2);
    appendDigits(text, static_cast<unsigned>(ymd.day()), 2);
    appendDigits(text, hms.hours().count(), 2);
    appendDigits(text, hms.minutes().count(), 2);
    appendDigits(text, hms.seconds().count(), 2);
    text += 'Z';
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return der::tlv(utc ? der::tag::utcTime : der::tag::generalizedTime, std::span(p, text.size()));
}

der::Bytes name() {
    return der::sequence({der::set({der::sequence({commonNameOid(), der::utf8String(commonName)})})});
}

der::Bytes extensions() {
    // digitalSignature is bit 0: one byte 0x80 with the seven trailing zero bits
    // declared unused, as DER's named-bit-list rule demands.
    const std::uint8_t digitalSignature[1] = {0x80};
    const der::Bytes keyUsage = der::bitString(digitalSignature, 7);
    const der::Bytes extKeyUsage = der::sequence({serverAuthOid()});
    return der::explicitTag(
        3, der::sequence({
               der::sequence({keyUsageOid(), der::boolean(true), der::octetString(keyUsage)}),
               der::sequence({extKeyUsageOid(), der::octetString(extKeyUsage)}),
           }));
}

Result<der::Bytes> serialNumber() {
    std::array<std::uint8_t, 16> random{};
    if (auto ok = platform::randomBytes(random); !ok) return std::unexpected(ok.error());
    return der::unsignedInteger(random);
}

// Both providers hand back r || s; X.509 carries ECDSA-Sig-Value, a SEQUENCE of the two
// INTEGERs, inside the signature BIT STRING.
der::Bytes signatureValue(const std::array<std::uint8_t, 64>& rs) {
    const std::span<const std::uint8_t> all(rs);
    const der::Bytes sig = der::sequence({der::unsignedInteger(all.first(32)), der::unsignedInteger(all.last(32))});
    return der::bitString(sig);
}

bool validScalar(std::span<const std::uint8_t, 32> d) {
    const bool zero = std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && std::lexicographical_compare(d.begin(), d.end(), p256Order.begin(), p256Order.end());
}

std::unexpected<Error> keyError(Code code, std::string_view reason) {
    return fail(code, "parse private key", reason);
}

}  // namespace

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string randomHex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    if (auto ok = platform::randomBytes(bytes); !ok) {
        std::fprintf(stderr, "calvenor: %s; cannot continue without a random source\n",
                     ok.error().sentence.c_str());
        std::abort();
    }
    return toHex(bytes);
}

std::string hash(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    return toHex(platform::sha256(std::span(p, s.size())));
}

bool validPIN(std::string_view s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<Identity> createIdentity(WallTime now) {
    const auto nowSeconds = chr::floor<chr::seconds>(now);
    auto notBefore = x509Time(nowSeconds - chr::hours{1});
    if (!notBefore) return std::unexpected(notBefore.error());
    auto notAfter = x509Time(addYears(nowSeconds, 20));
    if (!notAfter) return std::unexpected(notAfter.error());

    auto key = platform::generateP256();
    if (!key) return std::unexpected(key.error());
    auto serial = serialNumber();
    if (!serial) return std::unexpected(serial.error());

    const der::Bytes algorithm = der::sequence({ecdsaWithSha256Oid()});
    const der::Bytes publicKeyInfo =
        der::sequence({der::sequence({ecPublicKeyOid(), prime256v1Oid()}), der::bitString(key->publicPoint)});
    const der::Bytes tbs = der::sequence({
        der::explicitTag(0, der::smallInteger(2)),  // v3, needed for extensions
        *serial,
        algorithm,
        name(),
        der::sequence({*notBefore, *notAfter}),
        name(),
        publicKeyInfo,
        extensions(),
    });

    auto rs = platform::signP256Sha256(*key, tbs);
    if (!rs) return std::unexpected(rs.error());

    Identity id;
    id.certDer = der::sequence({tbs, algorithm, signatureValue(*rs)});
    id.keyDer = encodeSec1PrivateKey(*key);
    return id;
}

std::vector<std::uint8_t> encodeSec1PrivateKey(const platform::P256Key& key) {
    // The layout OpenSSL writes: version 1, the 32-byte scalar, the named curve, and the
    // public point, so that any tool reading our file needs no curve arithmetic.
    return der::sequence({
        der::smallInteger(1),
        der::octetString(key.d),
        der::explicitTag(0, prime256v1Oid()),
        der::explicitTag(1, der::bitString(key.publicPoint)),
    });
}

Result<platform::P256Key> parseSec1PrivateKey(std::span<const std::uint8_t> der) {
    auto outer = der::single(der, der::tag::sequence);
    if (!outer) return keyError(Code::Parse, outer.error().sentence);
    der::Reader r(outer->content);

    auto version = r.next(der::tag::integer);
    if (!version) return keyError(Code::Parse, version.error().sentence);
    if (version->content.size() != 1 || version->content[0] != 1) {
        return keyError(Code::Parse, "unsupported version");
    }

    auto scalar = r.next(der::tag::octetString);
    if (!scalar) return keyError(Code::Parse, scalar.error().sentence);
    // RFC 5915 fixes the length to that of the group order: 32 bytes, leading zeros kept.
    if (scalar->content.size() != 32) return keyError(Code::Parse, "private key is not 32 bytes");

    // Without the curve named we could only guess what the scalar means.
    if (r.peekTag() != der::tag::context(0)) return keyError(Code::Parse, "curve not named");
    auto params = r.next(der::tag::context(0));
    if (!params) return keyError(Code::Parse, params.error().sentence);
    auto curve = der::single(params->content, der::tag::oid);
    if (!curve) return keyError(Code::Parse, curve.error().sentence);
    const der::Bytes expectedCurve = prime256v1Oid();
    if (!std::ranges::equal(curve->content, std::span(expectedCurve).subspan(2))) {
        return keyError(Code::Parse, "not a P-256 key");
    }

    platform::P256Key key;
    std::ranges::copy(scalar->content, key.d.begin());
    if (!validScalar(key.d)) return keyError(Code::Parse, "private key out of range");

    const bool hasPoint = r.peekTag() == der::tag::context(1);
    if (hasPoint) {
        auto wrapper = r.next(der::tag::context(1));
        if (!wrapper) return keyError(Code::Parse, wrapper.error().sentence);
        auto bits = der::single(wrapper->content, der::tag::bitString);
        if (!bits) return keyError(Code::Parse, bits.error().sentence);
        const auto point = bits->content;
        if (point.size() != 66 || point[0] != 0 || point[1] != 0x04) {
            return keyError(Code::Parse, "public key is not an uncompressed P-256 point");
        }
        std::ranges::copy(point.subspan(1), key.publicPoint.begin());
    }
    // A malformed structure must read as malformed, not as a bad scalar, so the whole
    // of it is checked before a point is derived.
    if (!r.atEnd()) return keyError(Code::Parse, "unexpected element after the curve");
    if (!hasPoint) {
        auto derived = platform::p256PublicFromPrivate(key.d);
        if (!derived) return keyError(derived.error().code, derived.error().sentence);
        key.publicPoint = *derived;
    }
    return key;
}

}  // namespace calvenor
