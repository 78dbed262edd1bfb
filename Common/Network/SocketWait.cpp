/*
 * Turns one time limit into a deadline that a run of socket calls shares. The limit comes from a
 * process-wide override or, failing that, from a setting read once, and CSocketDeadline fixes it
 * as a point on the tick count. WaitForSocket and ConnectWithin loop over select with the time
 * still left, while LimitSendTime and LimitSocketTime hand that time to the socket as an option.
 * An abort event kept per thread is polled before a wait or a connect starts. Failures come back
 * as false with the cause in the thread's Winsock error, so read it before making another socket
 * call.
 */
#include "Common/Network/SocketWait.h"

#include "Common/Misc/ConfigDatabase.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace common {

namespace {

std::atomic<uint32_t> s_uOverrideMs(0);
std::once_flag s_SettingOnce;
uint32_t s_uSettingMs = cuDefaultSocketTimeoutMs;

// A sign, a space, a unit or a plain 0 gives the default: "5000" is 5000, but "5s" and "-1" are
// 60000. Nine digits at most keep the value within 32 bits.
uint32_t ParseTimeoutSetting(const std::string& sValue)
{
    if (sValue.empty() || sValue.find_first_not_of("0123456789") != std::string::npos || sValue.size() > 9)
        return cuDefaultSocketTimeoutMs;
    const uint32_t uMs = static_cast<uint32_t>(strtoul(sValue.c_str(), nullptr, 10));
    return uMs == 0 ? cuDefaultSocketTimeoutMs : uMs;
}

} // namespace

uint32_t GetSocketTimeoutMs()
{
    const uint32_t uOverride = s_uOverrideMs.load();
    if (uOverride != 0)
        return uOverride;
    // call_once also makes the write visible to each thread that gets past it, which is why
    // s_uSettingMs need not be atomic.
    std::call_once(s_SettingOnce, [] {
        s_uSettingMs = ParseTimeoutSetting(CMainConfigDatabase::GetInstance()->GetValue("SocketTimeoutMs"));
    });
    return s_uSettingMs;
}

void SetSocketTimeoutMs(uint32_t uTimeoutMs)
{
    s_uOverrideMs.store(uTimeoutMs);
}

CSocketDeadline::CSocketDeadline() : CSocketDeadline(GetSocketTimeoutMs()) {}

CSocketDeadline::CSocketDeadline(uint32_t uTimeoutMs) : m_u64DeadlineTick(GetTickCount64() + uTimeoutMs) {}

uint32_t CSocketDeadline::RemainingMs() const
{
    const uint64_t u64Now = GetTickCount64();
    // Compared before subtracting, because the unsigned difference would wrap to a huge wait once
    // the deadline has passed.
    return u64Now >= m_u64DeadlineTick ? 0 : static_cast<uint32_t>(m_u64DeadlineTick - u64Now);
}

namespace {

// One select on one socket for what is left of the deadline. The error set comes back to the
// caller: a connect that failed shows only there.
int SelectOnce(SOCKET hSocket, bool bForWrite, const CSocketDeadline& deadline, fd_set* pErrorSet)
{
    const uint32_t uRemainingMs = deadline.RemainingMs();
    fd_set set;
    // select overwrites the sets it is given, so they are filled afresh for each call.
    FD_ZERO(&set);
    FD_SET(hSocket, &set);
    FD_ZERO(pErrorSet);
    FD_SET(hSocket, pErrorSet);
    timeval tv;
    // 1500 ms becomes 1 s and 500000 us. With no time left both parts are 0 and select polls once,
    // so a socket that is already ready still counts.
    tv.tv_sec = static_cast<long>(uRemainingMs / 1000);
    tv.tv_usec = static_cast<long>((uRemainingMs % 1000) * 1000);
    return select(0, bForWrite ? nullptr : &set, bForWrite ? &set : nullptr, pErrorSet, &tv);
}

} // namespace

namespace {

thread_local HANDLE t_hSocketAbort = nullptr;

} // namespace

// Keeps the event it replaces so that scopes can nest. They must end on the thread that made them
// and in reverse order, or the wrong event is put back.
CSocketAbortScope::CSocketAbortScope(HANDLE hAbort) : m_hPrevious(t_hSocketAbort)
{
    t_hSocketAbort = hAbort;
}

CSocketAbortScope::~CSocketAbortScope()
{
    t_hSocketAbort = m_hPrevious;
}

HANDLE GetThreadSocketAbortEvent()
{
    return t_hSocketAbort;
}

bool IsThreadSocketWorkAborted()
{
    // The zero timeout makes this a poll. An auto-reset event would be cleared by it, and later
    // calls would then miss the abort.
    if (t_hSocketAbort == nullptr || WaitForSingleObject(t_hSocketAbort, 0) != WAIT_OBJECT_0)
        return false;
    WSASetLastError(WSAEINTR);
    return true;
}

bool WaitForSocket(SOCKET hSocket, bool bForWrite, const CSocketDeadline& deadline)
{
    if (IsThreadSocketWorkAborted())
        return false;
    for (;;)
    {
        fd_set errorSet;
        const int nReady = SelectOnce(hSocket, bForWrite, deadline, &errorSet);
        if (nReady == SOCKET_ERROR)
            return false;
        if (nReady > 0)
            return true; // the send or receive that follows reports any error of the socket
        if (deadline.RemainingMs() == 0)
        {
            WSASetLastError(WSAETIMEDOUT);
            return false;
        }
        // select may wake early (its clock is coarser than the tick count): wait out the rest.
    }
}

bool ConnectWithin(SOCKET hSocket, const sockaddr_in& address, const CSocketDeadline& deadline)
{
    if (IsThreadSocketWorkAborted())
        return false;
    u_long ulNonBlocking = 1;
    // In non-blocking mode WSAConnect returns at once with WSAEWOULDBLOCK, and the waiting moves
    // to select, where the deadline applies.
    if (ioctlsocket(hSocket, FIONBIO, &ulNonBlocking) == SOCKET_ERROR)
        return false;
    int nConnectError = 0;
    if (WSAConnect(hSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address), nullptr, nullptr, nullptr,
                   nullptr) == SOCKET_ERROR)
    {
        nConnectError = WSAGetLastError();
        if (nConnectError == WSAEWOULDBLOCK)
        {
            nConnectError = 0;
            for (;;)
            {
                fd_set errorSet;
                const int nReady = SelectOnce(hSocket, true, deadline, &errorSet);
                if (nReady == SOCKET_ERROR)
                {
                    nConnectError = WSAGetLastError();
                    break;
                }
                if (nReady > 0)
                {
                    // A failed connect shows in the error set; its cause is the socket's error.
                    int nSocketError = 0;
                    int nLen = sizeof(nSocketError);
                    if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nSocketError), &nLen) ==
                        SOCKET_ERROR)
                        nConnectError = WSAGetLastError();
                    else if (nSocketError != 0)
                        nConnectError = nSocketError;
                    else if (FD_ISSET(hSocket, &errorSet))
                        nConnectError = WSAECONNREFUSED;
                    break;
                }
                if (deadline.RemainingMs() == 0)
                {
                    nConnectError = WSAETIMEDOUT;
                    break;
                }
            }
        }
    }
    if (nConnectError == 0)
    {
        u_long ulBlocking = 0;
        if (ioctlsocket(hSocket, FIONBIO, &ulBlocking) == SOCKET_ERROR)
            return false;
        return true;
    }
    // The cause may come from SO_ERROR or from the deadline instead of the last Winsock call, so
    // it is stored explicitly.
    WSASetLastError(nConnectError);
    return false;
}

bool LimitSendTime(SOCKET hSocket, const CSocketDeadline& deadline)
{
    // 0 would mean no limit at all.
    DWORD dwMs = deadline.RemainingMs();
    if (dwMs == 0)
        dwMs = 1;
    return setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwMs), sizeof(dwMs)) !=
           SOCKET_ERROR;
}

bool LimitSocketTime(SOCKET hSocket, int nOption, const CSocketDeadline& deadline, DWORD* pdwLimitMs)
{
    const DWORD dwLeftMs = deadline.RemainingMs();
    if (dwLeftMs == 0)
    {
        WSASetLastError(WSAETIMEDOUT);
        return false;
    }
    // With 16000 ms left, a limit from 15000 to 16000 is kept. The caller needs a separate
    // *pdwLimitMs for each socket and option, or this would skip a change that is needed.
    if (*pdwLimitMs != 0 && *pdwLimitMs <= dwLeftMs && *pdwLimitMs >= dwLeftMs - dwLeftMs / 16)
        return true;
    if (setsockopt(hSocket, SOL_SOCKET, nOption, reinterpret_cast<const char*>(&dwLeftMs), sizeof(dwLeftMs)) ==
        SOCKET_ERROR)
    {
        // The socket's limit is unknown now: the next call sets it again.
        *pdwLimitMs = 0;
        return false;
    }
    *pdwLimitMs = dwLeftMs;
    return true;
}

} // namespace common
