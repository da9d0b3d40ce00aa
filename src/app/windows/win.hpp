#pragma once
// The one way the shell includes Windows: the version it targets (for the full
// NOTIFYICONDATAW) and the headers it uses.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include "platform/windows/handles.hpp"  // winsock2 before windows.h

#include <shellapi.h>
