#include "platform/openssl/init.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace calvenor::platform::detail {

// Both run each stage once and afterwards only check flags, so calling them on
// every entry is cheap. The configuration stage is decided by whichever runs first.
void initOpenSslCrypto() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

void initOpenSslTls() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

}  // namespace calvenor::platform::detail
