// The configuration file: first run, refusals, and what load writes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "receiver/base64.hpp"
#include "receiver/identity.hpp"
#include "receiver/receiver.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace calvenor {
namespace {

using test::readText;
using test::writeText;

// Two 64-character token hashes; kHash1 sorts before kHash2.
const std::string kHash1(64, 'a');
const std::string kHash2(64, 'b');

// All nine keys are written in a fixed order with no whitespace. Tokens are written in sorted
// order even though kHash2 was inserted first, and quotes are escaped. Bytes become standard
// padded base64: 30 82 01 gives "MIIB" and ff gives "/w==". SmartAudio is written even when left
// at false.
TEST(ConfigFile, EncodesTheNineKeysCompactlyInFieldOrder) {
    Config cfg;
    cfg.Name = "Kitchen \"PC\"";
    cfg.ID = "0123456789abcdef0123456789abcdef";
    cfg.PIN = "0042";
    cfg.Tokens = {{kHash2, true}, {kHash1, true}};
    cfg.Cert = {0x30, 0x82, 0x01};
    cfg.Key = {0xff};
    cfg.Volume = 70;
    cfg.ManualPause = true;
    EXPECT_EQ(encodeConfig(cfg),
              "{\"Name\":\"Kitchen \\\"PC\\\"\",\"ID\":\"0123456789abcdef0123456789abcdef\",\"PIN\":\"0042\","
              "\"Tokens\":{\"" + kHash1 + "\":true,\"" + kHash2 + "\":true},\"Cert\":\"MIIB\",\"Key\":\"/w==\","
              "\"Volume\":70,\"SmartAudio\":false,\"ManualPause\":true}");
}

// Key names match in any letter case, unknown keys are skipped, and keys that are absent keep
// their defaults; a second encode after decoding gives the same text.
TEST(ConfigFile, DecodesAnyLetterCaseIgnoresUnknownKeysAndRoundTrips) {
    auto cfg = decodeConfig(R"({ "name": "A", "pin": "1234", "VOLUME": 5, "extra": [1, 2],
                                  "tokens": {")" + kHash1 + R"(": true}, "smartaudio": true, "Cert": "MIIB" })");
    ASSERT_TRUE(cfg) << cfg.error().sentence;
    EXPECT_EQ(cfg->Name, "A");
    EXPECT_EQ(cfg->PIN, "1234");
    EXPECT_EQ(cfg->Volume, 5);
    EXPECT_TRUE(cfg->SmartAudio);
    EXPECT_EQ(cfg->Tokens.size(), 1u);
    EXPECT_EQ(cfg->Cert, (std::vector<std::uint8_t>{0x30, 0x82, 0x01}));
    auto again = decodeConfig(encodeConfig(*cfg));
    ASSERT_TRUE(again);
    EXPECT_EQ(encodeConfig(*again), encodeConfig(*cfg));
}

TEST(ConfigFile, RefusesMalformedFiles) {
    // Each text breaks one rule: truncated JSON, a top level that is not an object, Volume as a
    // string or a fraction, PIN as a number, a Cert that is not base64, Tokens as an array, or
    // SmartAudio as a number.
    for (const char* text : {"{", "[1]", R"({"Volume": "70"})", R"({"Volume": 7.5})", R"({"PIN": 1234})",
                             R"({"Cert": "not base64!"})", R"({"Tokens": []})", R"({"SmartAudio": 1})"}) {
        EXPECT_FALSE(decodeConfig(text)) << text;
    }
}

// "\xfb\xff" uses both the '+' and '/' characters of the alphabet; among the bad inputs, missing
// padding, excess padding, padding in the middle, a character outside the alphabet and leading '='
// are all refused.
TEST(Base64, MatchesTheStandardAlphabetWithPadding) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(base64Encode(bytes), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), bytes) << c.encoded;
    }
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zm9"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

// PINs are always four characters, zero-padded on the left.
TEST(ConfigFile, PinsKeepTheirLeadingZeros) {
    EXPECT_EQ(formatPin(0), "0000");
    EXPECT_EQ(formatPin(7), "0007");
    EXPECT_EQ(formatPin(420), "0420");
    EXPECT_EQ(formatPin(9999), "9999");
}

// Each test loads from an empty temporary folder; file() is where load keeps the configuration.
class LoadTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::FakeClock clock;
    std::string file() const { return dir.file("receiver.json"); }
};

// On first run, load generates a 32-character lowercase hex ID, a PIN, a certificate and a key;
// the fingerprint is the hex SHA-256 of the certificate DER, and the file is written in
// encodeConfig's exact form with no .tmp file left behind.
TEST_F(LoadTest, FirstRunCreatesIdentityPinAndCompactFile) {
    auto rcv = load(dir.str(), clock);
    ASSERT_TRUE(rcv) << rcv.error().sentence;
    const Config& cfg = (*rcv)->cfg;
    EXPECT_TRUE(std::regex_match(cfg.ID, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(validPIN(cfg.PIN));
    EXPECT_TRUE(cfg.Tokens.empty());
    EXPECT_EQ(cfg.Volume, 70);
    EXPECT_FALSE(cfg.SmartAudio);
    EXPECT_FALSE(cfg.ManualPause);
    EXPECT_FALSE(cfg.Cert.empty());
    EXPECT_FALSE(cfg.Key.empty());
    EXPECT_EQ((*rcv)->state, "STOPPED");
    EXPECT_EQ((*rcv)->fingerprint, toHex(platform::sha256(cfg.Cert)));
    EXPECT_EQ((*rcv)->cert.certDer, cfg.Cert);

    std::string text = readText(file());
    EXPECT_EQ(text, encodeConfig(cfg));
    EXPECT_TRUE(text.starts_with("{\"Name\":\"\",\"ID\":\"")) << text;
    EXPECT_NE(text.find("\"Tokens\":{}"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
}

// Keys in other letter case, indentation and an unknown key are accepted on load; the certificate
// and PIN are kept, and the file is rewritten in canonical form without the extra key.
TEST_F(LoadTest, ExistingFileKeepsItsCertificateAndComesBackCompact) {
    auto first = load(dir.str(), clock);
    ASSERT_TRUE(first);
    std::string fingerprint = (*first)->fingerprint;
    // Rewrite the file indented, with keys in other letter case and an extra key.
    auto doc = nlohmann::ordered_json::parse(readText(file()));
    nlohmann::ordered_json loose;
    for (auto& [k, v] : doc.items()) loose[k == "PIN" ? "pin" : k] = v;
    loose["Comment"] = "hand edited";
    writeText(file(), loose.dump(4));

    auto second = load(dir.str(), clock);
    ASSERT_TRUE(second) << second.error().sentence;
    EXPECT_EQ((*second)->fingerprint, fingerprint);
    EXPECT_EQ((*second)->cfg.PIN, (*first)->cfg.PIN);
    EXPECT_EQ(readText(file()), encodeConfig((*first)->cfg));
}

// The stored PIN must be exactly four digits; load fails with a fixed sentence and leaves the file
// byte for byte unchanged.
TEST_F(LoadTest, RefusesStoredPinsThatAreNotFourDigitsAndLeavesTheFile) {
    for (const char* pin : {"12a4", "123", "12345", " 123", ""}) {
        std::string text = std::string(R"({"ID":"x","PIN":")") + pin + R"("})";
        writeText(file(), text);
        auto rcv = load(dir.str(), clock);
        ASSERT_FALSE(rcv) << pin;
        EXPECT_EQ(rcv.error().sentence, "invalid stored PIN");
        EXPECT_EQ(readText(file()), text);
    }
}

// A null Tokens is read as empty and written back as {}; missing fields such as ID stay empty
// rather than being generated.
TEST_F(LoadTest, NullTokensLoadAsEmptyAndAreWrittenAsAnObject) {
    writeText(file(), R"({"PIN":"0007","Tokens":null,"Volume":33})");
    auto rcv = load(dir.str(), clock);
    ASSERT_TRUE(rcv) << rcv.error().sentence;
    EXPECT_TRUE((*rcv)->cfg.Tokens.empty());
    EXPECT_EQ((*rcv)->cfg.PIN, "0007");
    EXPECT_EQ((*rcv)->cfg.Volume, 33);
    EXPECT_EQ((*rcv)->cfg.ID, "");  // no other field is invented for an existing file
    EXPECT_NE(readText(file()).find("\"Tokens\":{}"), std::string::npos);
}

// A certificate without its key makes load fail and leaves the file as it was; a key without a
// certificate is discarded and a new pair is made, so both the key and the fingerprint change.
TEST_F(LoadTest, CertWithoutKeyFailsButKeyWithoutCertIsReplaced) {
    auto made = load(dir.str(), clock);
    ASSERT_TRUE(made);
    std::string cert = base64Encode((*made)->cfg.Cert);
    std::string oldKey = base64Encode((*made)->cfg.Key);

    std::string noKey = R"({"PIN":"1234","Cert":")" + cert + R"("})";
    writeText(file(), noKey);
    EXPECT_FALSE(load(dir.str(), clock));
    EXPECT_EQ(readText(file()), noKey);

    writeText(file(), R"({"PIN":"1234","Key":")" + oldKey + R"("})");
    auto fresh = load(dir.str(), clock);
    ASSERT_TRUE(fresh) << fresh.error().sentence;
    EXPECT_NE(base64Encode((*fresh)->cfg.Key), oldKey);
    EXPECT_NE((*fresh)->fingerprint, (*made)->fingerprint);
}

// A parse error names receiver.json in its sentence and leaves the file untouched.
TEST_F(LoadTest, CorruptFileIsReportedAndLeftAlone) {
    writeText(file(), "{\"PIN\":\"1234\",");
    auto rcv = load(dir.str(), clock);
    ASSERT_FALSE(rcv);
    EXPECT_NE(rcv.error().sentence.find("receiver.json"), std::string::npos) << rcv.error().sentence;
    EXPECT_EQ(readText(file()), "{\"PIN\":\"1234\",");
}

// Every missing folder on the path is created, including one whose name contains a space.
TEST_F(LoadTest, CreatesMissingParentFolders) {
    auto nested = dir.file("a/b/Calvenor Receiver");
    auto rcv = load(nested, clock);
    ASSERT_TRUE(rcv) << rcv.error().sentence;
    EXPECT_TRUE(std::filesystem::exists(nested + "/receiver.json"));
}

// save writes through file()+".tmp", so a folder at that path makes it fail while the earlier file
// stays whole; the test holds r.mu across the change and the save.
TEST_F(LoadTest, FailedSaveLeavesThePreviousFileWhole) {
    auto rcv = load(dir.str(), clock);
    ASSERT_TRUE(rcv);
    std::string before = readText(file());
    // A folder where the temporary file should go makes the write fail.
    std::filesystem::create_directory(file() + ".tmp");
    Receiver& r = **rcv;
    std::lock_guard lock(r.mu);
    r.cfg.Volume = 5;
    EXPECT_FALSE(r.save());
    EXPECT_EQ(readText(file()), before);
}

}  // namespace
}  // namespace calvenor
