/*
 * Builds the error text for a refused logon and, when the cause is a clock out of step, can set
 * the Windows clock on the way. The clock constructor runs FormatClockSkewMessage while it
 * initialises its base class, so the clock has been set, or the text asks the user to do it,
 * before the exception exists. The setting goes through one process-wide function pointer that a
 * test can replace; null stands for SetSystemTime.
 */
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"

#include "Common/Misc/Assert.h"

#include <atomic>
#include <ctime>

namespace Zarn {

namespace {

// Atomic, because a test may swap it while another thread is formatting a message.
std::atomic<PFNSetClientClock> s_pfnTestSetClock(nullptr);

BOOL SetClientClock(const SYSTEMTIME* pUtcTime)
{
    // Read once into a local, so a swap between the null test and the call cannot make the called
    // pointer null.
    PFNSetClientClock pfnSetClock = s_pfnTestSetClock;
    if (pfnSetClock != nullptr)
        return pfnSetClock(pUtcTime);
    return SetSystemTime(pUtcTime);
}

} // namespace

PFNSetClientClock SetClientClockFunctionForTesting(PFNSetClientClock pfnSetClock)
{
    return s_pfnTestSetClock.exchange(pfnSetClock);
}

CPreauthenticationFailedException::CPreauthenticationFailedException()
    : std::runtime_error("Login failed. This account does not exist, or the password is incorrect."),
      m_bClockOutOfStep(false)
{
}

CPreauthenticationFailedException::CPreauthenticationFailedException(BSL::CTime ServerClock,
                                                                     int64_t i64ClientClockSkewTolerance,
                                                                     bool bSetClock)
    : std::runtime_error(FormatClockSkewMessage(ServerClock, i64ClientClockSkewTolerance, bSetClock)),
      m_bClockOutOfStep(true)
{
}

std::string FormatClockSkewMessage(BSL::CTime ServerClock, int64_t i64ClientClockSkewTolerance, bool bSetClock)
{
    // The time comes from the server: one that cannot be broken down is a protocol error, not
    // a time exception that callers of a network command would not expect.
    BSL::CUnpackedTime unpacked;
    try
    {
        unpacked = ServerClock.Unpack(BSL::CUnpackedTime::ePrecisionMicroseconds);
    }
    catch (const BSL::CException&)
    {
        // Thrown inside the clock constructor's base initialiser, this takes the place of the
        // exception being built: a handler for CPreauthenticationFailedException does not catch
        // it.
        throw std::runtime_error("ProtocolError - Bad server clock");
    }
    SYSTEMTIME utc = {};
    utc.wYear = static_cast<WORD>(unpacked.m_i32Year);
    utc.wMonth = static_cast<WORD>(unpacked.m_u32Month);
    utc.wDay = static_cast<WORD>(unpacked.m_u32Day);
    utc.wHour = static_cast<WORD>(unpacked.m_u32Hour);
    utc.wMinute = static_cast<WORD>(unpacked.m_u32Minute);
    utc.wSecond = static_cast<WORD>(unpacked.m_u32Second);
    utc.wMilliseconds = static_cast<WORD>(unpacked.m_u32Millisecond);

    FILETIME utcFile = {};
    FILETIME localFile = {};
    SYSTEMTIME local = {};
    const BOOL bToFile = SystemTimeToFileTime(&utc, &utcFile);
    DEBUG_ASSERT(bToFile);
    const BOOL bToLocal = FileTimeToLocalFileTime(&utcFile, &localFile);
    DEBUG_ASSERT(bToLocal);
    // This step also yields the weekday: utc.wDayOfWeek stays 0, which SystemTimeToFileTime
    // ignores, and local.wDayOfWeek is filled in here for asctime.
    const BOOL bToSystem = FileTimeToSystemTime(&localFile, &local);
    DEBUG_ASSERT(bToSystem);

    struct tm localTm = {};
    // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    localTm.tm_year = local.wYear - 1900;
    localTm.tm_mon = local.wMonth - 1;
    localTm.tm_mday = local.wDay;
    localTm.tm_hour = local.wHour;
    localTm.tm_min = local.wMinute;
    localTm.tm_sec = local.wSecond;
    localTm.tm_wday = local.wDayOfWeek;
    localTm.tm_isdst = -1;
    // asctime ends its text with a newline, so whatever follows the time starts on a new line.
    const std::string sLocalTime = asctime(&localTm);

    std::string sText = "Failed due to this machine's clock being too far out of synchronization with the server. ";
    // The clock is touched only when bSetClock is true, and it gets utc rather than local, since
    // SetSystemTime takes UTC.
    if (bSetClock && SetClientClock(&utc))
    {
        sText += "Your system clock has been set to ";
        sText += sLocalTime;
        sText += "Please retry the operation.\n";
    }
    else
    {
        sText += "To continue you must correct this machine's clock by adjusting it to within ";
        // Microseconds to minutes, rounded down: 300000000 gives 5 and 90000000 gives 1.
        sText += std::to_string(i64ClientClockSkewTolerance / 60000000);
        sText += " minutes of ";
        sText += sLocalTime;
    }
    return sText;
}

} // namespace Zarn
