// Bounds on every socket wait of the client.
//
// No connect, send or receive may wait for ever on a silent or vanished peer: each helper
// call gets one time limit for all of its work and fails with the communication exception of
// its kind, the Windows Sockets error being WSAETIMEDOUT, when the limit passes. The limit is
// the setting "SocketTimeoutMs" (milliseconds; absent, empty, 0 or not a number gives the
// default of 60 seconds), read once per process; a program or test may set another one.
//
// A thread may run its socket work under an abort event of its owner's (CSocketAbortScope):
// the event's signal, from any thread, ends at once a receive of the helpers that waits for
// the peer, and every later connect, send or receive of that thread, with WSAEINTR. A connect
// or a send already under way stays bounded only by the time limit.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <winsock2.h>

#include <cstdint>

namespace common {

const uint32_t cuDefaultSocketTimeoutMs = 60000;

uint32_t GetSocketTimeoutMs();
// 0 returns to the setting.
void SetSocketTimeoutMs(uint32_t uTimeoutMs);

// A point in time after which the socket work of one call gives up.
class CSocketDeadline
{
public:
    // Starts now with GetSocketTimeoutMs().
    CSocketDeadline();
    explicit CSocketDeadline(uint32_t uTimeoutMs);

    // Milliseconds left, 0 when past.
    uint32_t RemainingMs() const;

private:
    uint64_t m_u64DeadlineTick;
};

// Waits until the socket can be read (or written) without blocking. False when the deadline
// passed (the thread's socket error is then WSAETIMEDOUT) or select failed (its error).
bool WaitForSocket(SOCKET hSocket, bool bForWrite, const CSocketDeadline& deadline);

// Connects a blocking socket within the deadline; the socket is blocking again afterwards.
// False on failure, with the thread's socket error set to the cause (WSAETIMEDOUT when the
// deadline passed).
bool ConnectWithin(SOCKET hSocket, const sockaddr_in& address, const CSocketDeadline& deadline);

// Bounds a blocking send of the socket by the time left, so that a peer that stops reading
// cannot hold a send for ever. False when the option cannot be set (its error is current).
bool LimitSendTime(SOCKET hSocket, const CSocketDeadline& deadline);

// Bounds the blocking receives (nOption SO_RCVTIMEO) or sends (SO_SNDTIMEO) of the socket by
// the time left, so that a receive or send needs no wait of its own before it. *pdwLimitMs is
// the limit the socket has now (0: none yet); the option is set again only when that limit
// lies beyond the time left or more than a sixteenth short of it, so a connection making many
// calls rarely pays for the option. False when the deadline has passed (the thread's socket
// error is then WSAETIMEDOUT) or the option cannot be set (its error is current).
bool LimitSocketTime(SOCKET hSocket, int nOption, const CSocketDeadline& deadline, DWORD* pdwLimitMs);

// Puts the calling thread's socket work under hAbort (a manual-reset event the caller keeps
// open for the scope's life; null: none) until the scope ends; scopes nest.
class CSocketAbortScope
{
public:
    explicit CSocketAbortScope(HANDLE hAbort);
    ~CSocketAbortScope();

private:
    CSocketAbortScope(const CSocketAbortScope&) = delete;
    CSocketAbortScope& operator=(const CSocketAbortScope&) = delete;
    HANDLE m_hPrevious;
};

// The abort event of the calling thread's innermost scope; null when none.
HANDLE GetThreadSocketAbortEvent();
// Whether that event is signalled; if so, the thread's socket error is set to WSAEINTR.
bool IsThreadSocketWorkAborted();

} // namespace common
