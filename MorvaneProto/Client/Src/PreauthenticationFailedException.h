// A logon or ticket request that the server did not accept: a wrong name or passphrase, or a
// client clock too far from the server's. The clock text can set the Windows clock; it does so
// only for a time the client has authenticated (a reply whose MAC verified), never for the
// unauthenticated time of a refusal, which anyone on the path could forge.
//
// Thread safety: the functions may run on any thread. Setting the clock changes it for the
// whole machine; it is coordinated with nothing.
#pragma once

#include "BSL/Time.h"

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Zarn {

class CPreauthenticationFailedException : public std::runtime_error
{
public:
    // "Login failed. This account does not exist, or the password is incorrect."
    CPreauthenticationFailedException();
    // The clock text of FormatClockSkewMessage.
    CPreauthenticationFailedException(BSL::CTime ServerClock, int64_t i64ClientClockSkewTolerance, bool bSetClock);

    // True for the clock text: the failure says nothing of the name or the passphrase.
    bool IsClockOutOfStep() const { return m_bClockOutOfStep; }

private:
    bool m_bClockOutOfStep;
};

// The text that explains a client clock out of step with ServerClock by more than the
// tolerance (microseconds). With bSetClock the Windows clock is set to ServerClock first and
// the text says so; when it is not asked for, or setting fails, the text asks the user to
// correct the clock to within the tolerance, in whole minutes.
std::string FormatClockSkewMessage(BSL::CTime ServerClock, int64_t i64ClientClockSkewTolerance, bool bSetClock);

// How the clock is set: SetSystemTime, unless a test put its own function in place (null
// restores it). Returns the function that was in place (null for SetSystemTime).
typedef BOOL (*PFNSetClientClock)(const SYSTEMTIME* pUtcTime);
PFNSetClientClock SetClientClockFunctionForTesting(PFNSetClientClock pfnSetClock);

} // namespace Zarn

namespace BSL {

// The magnitude of a difference of two times.
inline int64_t AbsTimeDelta(int64_t i64Delta)
{
    return i64Delta < 0 ? -i64Delta : i64Delta;
}

} // namespace BSL
