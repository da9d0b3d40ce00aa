#pragma once
// The persisted configuration and its file form: one compact JSON object with the
// nine keys in field order.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace calvenor {

struct Config {
    std::string Name;                   // empty: the default display name is shown
    std::string ID;                     // 32 lowercase hex characters, made at first run
    std::string PIN;                    // four ASCII digits
    std::map<std::string, bool> Tokens; // token hash -> true; ordered, so it is written sorted
    std::vector<std::uint8_t> Cert;     // self-signed certificate, DER
    std::vector<std::uint8_t> Key;      // its P-256 private key, SEC 1 DER
    std::int64_t Volume = 0;            // percent
    bool SmartAudio = false;
    bool ManualPause = false;
};

std::string encodeConfig(const Config& cfg);

// Accepts any valid JSON form of the record: keys match without regard to letter
// case, unknown keys are ignored, missing or null keys leave the zero value.
Result<Config> decodeConfig(std::string_view json);

}  // namespace calvenor
