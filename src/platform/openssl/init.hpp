#pragma once
// How this program starts OpenSSL, shared by the TLS and crypto adapters.
namespace calvenor::platform::detail {

// Called first by every entry point into OpenSSL. Left to itself the library
// starts on its first call and reads the system's openssl.cnf, which loads its
// configuration modules and touches several hundred KiB of the library for
// nothing: the receiver sets every TLS parameter itself. It also means that an
// edited system file cannot change the receiver's protocol versions or suites.
// Error strings stay as they are, so failures keep reading as words.
void initOpenSslCrypto();
void initOpenSslTls();

}  // namespace calvenor::platform::detail
