#pragma once
// Owning pointers for OpenSSL objects, so that no adapter needs a cleanup ladder of
// *_free calls on its error paths. Shared by both targets: OpenSSL is the TLS and
// crypto provider on Linux and on Windows alike.
#include "platform/common/free_with.hpp"
