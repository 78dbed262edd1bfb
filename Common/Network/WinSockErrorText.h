// Texts for Windows Sockets error numbers. Read-only: any thread may call it.
#pragma once

#include <cstdint>

// The text for a Windows Sockets error number, or "Unknown socket error".
const char* GetWinSockErrorText(int32_t nCode);
