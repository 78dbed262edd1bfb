/*
 * Tests a registry key wrapper against the real Windows registry: creating, opening and deleting
 * sub-keys, and reading and writing typed values. Sub-keys are reached through handles that hold
 * an in-use lock, so much of the work is about who waits, who is refused and what stays usable
 * when handles, deletes and threads meet. Many tests prepare or inspect the registry through
 * m_TestKey, so that the wrapper is not checked only against itself. Assigning an empty KeyHandle
 * releases a held key, and several tests depend on that happening before the next call.
 */
#include "Common/Registry/Win32RegistryKey.h"

#include "Common/Registry/RegistryExceptions.h"
#include "Win32TestKey.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using namespace registry;

namespace {

class Win32KeyTest : public ::testing::Test
{
protected:
    Win32KeyTest() : m_pKey(new CWin32Key(m_TestKey.Name(), m_TestKey.OpenRaw())) {}

    // Reads a value's stored bytes and type without the wrapper. On return pdwSize holds the
    // number of bytes stored. Values read this way must fit into the 64-byte buffer.
    std::string RawString(const std::string& sValueName, DWORD* pdwType, DWORD* pdwSize)
    {
        HKEY hkey = m_TestKey.OpenRaw();
        char szBuf[64] = {};
        *pdwSize = sizeof(szBuf);
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(hkey, sValueName.c_str(), nullptr, pdwType,
                                                  reinterpret_cast<BYTE*>(szBuf), pdwSize));
        RegCloseKey(hkey);
        // Built with an explicit length so that zeros survive: the stored string "abc" comes back
        // as 4 bytes including its closing zero.
        return std::string(szBuf, *pdwSize);
    }

    CWin32TestKey m_TestKey;
    std::unique_ptr<CWin32Key> m_pKey;
};

// Error texts are compared by their start because a part that is not checked follows the error
// number. A text shorter than the prefix simply does not match.
bool StartsWith(const std::string& s, const std::string& sPrefix)
{
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

} // namespace

TEST_F(Win32KeyTest, CreatingAPathMakesEveryKeyAndItsHandleIsExclusive)
{
    // One call creates A, B and C, and the handle belongs to the last of them.
    KeyHandle rcpHeld = m_pKey->CreateSubKey("A\\B\\C", false);
    EXPECT_EQ("C", rcpHeld->GetName());
    EXPECT_TRUE(m_TestKey.ExistsRaw("A\\B\\C"));

    // Both waits run at once, so the test pays the 5 s only once.
    std::string sCreateError, sOpenError;
    // Each thread writes its own string, and the strings are read after both joins, so they need
    // no lock. The error is caught inside the thread because an exception leaving a std::thread
    // ends the process.
    std::thread createThread([&] {
        try
        {
            m_pKey->CreateSubKey("A\\B\\C", false);
        }
        catch (const CWin32Exception& e)
        {
            sCreateError = e.what();
        }
    });
    std::thread openThread([&] {
        try
        {
            m_pKey->OpenSubKey("A\\B\\C");
        }
        catch (const CWin32Exception& e)
        {
            sOpenError = e.what();
        }
    });
    createThread.join();
    openThread.join();

    // Error 0 here means that no registry call failed: the attempt ended because the key stayed in
    // use.
    EXPECT_TRUE(StartsWith(sCreateError, "Failed to create key " + m_TestKey.Name() + "\\A\\B\\C, Win32 Error 0 "))
        << sCreateError;
    EXPECT_TRUE(StartsWith(sOpenError, "Failed to open key " + m_TestKey.Name() +
                                           "\\A\\B\\C\nDetails: Unable to open sub key already in use, Win32 Error 0 "))
        << sOpenError;

    // Assigning an empty handle releases the key. Without this the open below would wait and fail
    // like the two threads did.
    rcpHeld = KeyHandle();
    KeyHandle rcpAgain = m_pKey->OpenSubKey("A\\B\\C");
    EXPECT_EQ("C", rcpAgain->GetName());
}

TEST_F(Win32KeyTest, CreateOpensAnExistingKeyUnlessToldToFail)
{
    // Creates E with a value by the raw route. Finding the marker later proves that the existing
    // key was opened and not replaced; its size 5 is "here" plus the closing zero.
    m_TestKey.SetRaw("marker", REG_SZ, "here", 5, "E");

    try
    {
        m_pKey->CreateSubKey("E", true);
        FAIL() << "created an existing key";
    }
    catch (const CWin32Exception& e)
    {
        const std::string sWhat = e.what();
        EXPECT_TRUE(StartsWith(sWhat, "Failed to create key " + m_TestKey.Name() + "\\E, Win32 Error 0 ")) << sWhat;
        // The message gives just the general failure, and this pins that the inner reason is left
        // out.
        EXPECT_EQ(std::string::npos, sWhat.find("subkey already exists"));
    }

    KeyHandle rcpKey = m_pKey->CreateSubKey("E", false);
    std::string sValue;
    rcpKey->GetStringValue("marker", sValue);
    EXPECT_EQ("here", sValue);
}

TEST_F(Win32KeyTest, OpeningAMissingKeyCarriesTheInnerErrors)
{
    m_pKey->CreateSubKey("X", false);
    try
    {
        m_pKey->OpenSubKey("X\\Missing");
        FAIL();
    }
    catch (const CWin32Exception& e)
    {
        const std::string sWhat = e.what();
        // X exists, so the walk fails at its last step. The texts nest from the full path through
        // the relative path to the system's error 2, file not found.
        EXPECT_TRUE(StartsWith(sWhat, "Failed to open key " + m_TestKey.Name() +
                                          "\\X\\Missing\nDetails: Failed to open key X\\Missing\nDetails: "
                                          "Failed to create key, Win32 Error 2 "))
            << sWhat;
        // The code 2 appears in the text alone; the outermost exception reports 0, so callers
        // cannot tell a missing key by this number.
        EXPECT_EQ(0u, e.GetSystemErrorNumber());
    }
    // A failed open must not leave the key behind as a side effect.
    EXPECT_FALSE(m_TestKey.ExistsRaw("X\\Missing"));
}

TEST_F(Win32KeyTest, DeleteWaitsForAHandleThatIsReleasedInTime)
{
    KeyHandle rcpHeld = m_pKey->CreateSubKey("D", false);
    // Manual-reset events, initially unset. The first says that the deleter is about to call, the
    // second that its call has ended, by success or by error.
    HANDLE hDeleting = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hDeleted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hDeleting && hDeleted);
    std::string sError;
    DWORD dwDeleteMs = 0;
    std::thread deleter([&] {
        SetEvent(hDeleting);
        // Taken after the signal, so the measured time can begin slightly later than the main
        // thread's wait. Unsigned subtraction below stays right even if the tick counter wraps.
        const DWORD dwStart = GetTickCount();
        try
        {
            m_pKey->DeleteSubKey("D");
        }
        catch (const std::exception& e)
        {
            sError = e.what();
        }
        dwDeleteMs = GetTickCount() - dwStart;
        SetEvent(hDeleted);
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hDeleting, 30000));
    // Held for a second: the delete must still be waiting at its end.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hDeleted, 1000));
    // Lets the waiting delete go on. It has to come before the join, or the deleter would run into
    // its time limit.
    rcpHeld = KeyHandle();
    deleter.join();
    CloseHandle(hDeleting);
    CloseHandle(hDeleted);
    EXPECT_EQ("", sError);
    // The handle is held for 1000 ms, but the tick counter moves in steps of several milliseconds
    // and the start is taken a little late, hence the margin of 100.
    EXPECT_GE(dwDeleteMs, 900u) << "the delete did not wait for the handle";
    EXPECT_FALSE(m_TestKey.ExistsRaw("D"));
}

TEST_F(Win32KeyTest, DeleteOfAKeyHeldTooLongFailsAndLeavesTheHandleUsable)
{
    KeyHandle rcpHeld = m_pKey->CreateSubKey("D", false);
    try
    {
        // The same thread holds the handle and asks for the delete. The lock does not let its own
        // holder through, so this call waits and then fails.
        m_pKey->DeleteSubKey("D");
        FAIL();
    }
    catch (const CException& e)
    {
        const std::string sWhat = e.what();
        EXPECT_TRUE(StartsWith(sWhat, "Failed to delete key " + m_TestKey.Name() +
                                          "\\D\nDetails: Unable to open sub key already in use"))
            << sWhat;
    }
    EXPECT_TRUE(m_TestKey.ExistsRaw("D"));
    // Writing and finding a value shows that the refused delete neither closed the key nor took it
    // away from its holder.
    rcpHeld->SetUnsignedNumberValue("n", 7);
    EXPECT_TRUE(rcpHeld->ValueExists("n"));
}

TEST_F(Win32KeyTest, TreeDeleteRefusesAtOnceWhileAKeyBelowIsHeld)
{
    // The held key lies two levels below T, so the check has to look through the whole tree and
    // not just at T or its direct sub-keys.
    KeyHandle rcpHeld = m_pKey->CreateSubKey("T\\U\\V", false);
    try
    {
        m_pKey->DeleteSubKeyTree("T");
        FAIL();
    }
    catch (const CException& e)
    {
        EXPECT_TRUE(StartsWith(e.what(), "Failed to delete key " + m_TestKey.Name() +
                                             "\\T\nDetails: key is open or has open subkeys"))
            << e.what();
    }
    // The refusal must come before anything is deleted: the full path is still there.
    EXPECT_TRUE(m_TestKey.ExistsRaw("T\\U\\V"));
    // The variant that does not throw hides the error but refuses just the same.
    m_pKey->DeleteSubKeyTreeNoThrow("T");
    EXPECT_TRUE(m_TestKey.ExistsRaw("T\\U\\V"));

    rcpHeld = KeyHandle();
    m_pKey->DeleteSubKeyTree("T");
    EXPECT_FALSE(m_TestKey.ExistsRaw("T"));
}

// Deleting a key whose cached sub-key is held would destroy the object that handle points to.
TEST_F(Win32KeyTest, DeleteRefusesWhileACachedKeyBelowIsHeld)
{
    KeyHandle rcpHeld = m_pKey->CreateSubKey("P\\Q", false);
    // Q goes behind the cache's back, so the registry would let P go.
    HKEY hP = m_TestKey.OpenRaw("P");
    // The registry itself rejects deleting a key that still has sub-keys. With Q gone that
    // protection no longer applies to P, which leaves the refusal to the wrapper's own check.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(hP, "Q"));
    RegCloseKey(hP);

    try
    {
        m_pKey->DeleteSubKey("P");
        FAIL();
    }
    catch (const CException& e)
    {
        EXPECT_TRUE(StartsWith(e.what(), "Failed to delete key " + m_TestKey.Name() +
                                             "\\P\nDetails: key is open or has open subkeys"))
            << e.what();
    }
    EXPECT_TRUE(m_TestKey.ExistsRaw("P"));
    // Reaching through the handle shows that the object for Q outlived the refused delete.
    EXPECT_EQ("Q", rcpHeld->GetName());

    rcpHeld = KeyHandle();
    m_pKey->DeleteSubKey("P");
    EXPECT_FALSE(m_TestKey.ExistsRaw("P"));
}

TEST_F(Win32KeyTest, NamesDifferingInCaseAreTwoCachedKeysWithTwoLocks)
{
    // Registry names ignore case while the cached keys do not, so exclusive use holds for one
    // spelling. Code that relies on the lock must spell the name the same way everywhere.
    KeyHandle rcpRun = m_pKey->CreateSubKey("Run", false);
    // The same registry key under another spelling: no wait for the first handle's lock.
    KeyHandle rcpRUN = m_pKey->OpenSubKey("RUN");
    rcpRun->SetStringValue("v", "shared");
    std::string sValue;
    rcpRUN->GetStringValue("v", sValue);
    EXPECT_EQ("shared", sValue);
}

TEST_F(Win32KeyTest, ValuesAreStoredWithTheirPlatformTypes)
{
    m_pKey->SetStringValue("s", "abc");
    DWORD dwType = 0, dwSize = 0;
    // The closing zero is stored with the text, so three letters take 4 bytes.
    EXPECT_EQ(std::string("abc\0", 4), RawString("s", &dwType, &dwSize));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), dwType);
    std::string sValue;
    m_pKey->GetStringValue("s", sValue);
    EXPECT_EQ("abc", sValue);

    m_pKey->SetUnsignedNumberValue("n", 0xDEADBEEFu);
    // Numbers are stored with the lowest byte first: 0xDEADBEEF becomes EF BE AD DE.
    EXPECT_EQ(std::string("\xEF\xBE\xAD\xDE", 4), RawString("n", &dwType, &dwSize));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), dwType);
    uint32_t u32Number = 0;
    m_pKey->GetUnsignedNumberValue("n", &u32Number);
    EXPECT_EQ(0xDEADBEEFu, u32Number);

    // Starts with a zero byte so that treating the data as text would be noticed.
    const uint8_t au8Data[] = {0, 1, 2, 0xFF, 0x10};
    m_pKey->SetBinaryValue("b", au8Data, sizeof(au8Data));
    EXPECT_EQ(std::string("\x00\x01\x02\xFF\x10", 5), RawString("b", &dwType, &dwSize));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), dwType);
    uint32_t u32Read = 0;
    // A null buffer of size 0 asks for the length alone; the second call then reads into a buffer
    // of exactly that size.
    m_pKey->GetBinaryValue("b", nullptr, 0, &u32Read);
    EXPECT_EQ(5u, u32Read);
    uint8_t au8Out[5] = {};
    m_pKey->GetBinaryValue("b", au8Out, sizeof(au8Out), &u32Read);
    EXPECT_EQ(5u, u32Read);
    EXPECT_EQ(0, memcmp(au8Data, au8Out, 5));
}

TEST_F(Win32KeyTest, StringsReadUpToTheirFirstZeroOrWhole)
{
    // The registry does not force strings to end in a zero, so the stored bytes are given exactly.
    // "ab\0cd\0" is 6 bytes and reads as "ab"; three bytes without a zero read as "xyz"; the long
    // case stores 100001 bytes.
    struct SCase
    {
        const char* szName;
        std::string sStored;
        std::string sExpected;
    } cases[] = {
        {"noZero", std::string("xyz", 3), "xyz"},
        {"zeroInside", std::string("ab\0cd\0", 6), "ab"},
        {"empty", std::string(), ""},
        {"long", std::string(100000, 'q') + '\0', std::string(100000, 'q')},
    };
    for (const SCase& c : cases)
    {
        m_TestKey.SetRaw(c.szName, REG_SZ, c.sStored.data(), static_cast<DWORD>(c.sStored.size()));
        // Starts with other text so that an output left unwritten shows, above all for the empty
        // value.
        std::string sValue = "stale";
        m_pKey->GetStringValue(c.szName, sValue);
        EXPECT_EQ(c.sExpected, sValue) << c.szName;
    }

    // An empty name reads the key's unnamed value.
    m_TestKey.SetRaw("", REG_SZ, "default", 8);
    std::string sDefault;
    m_pKey->GetStringValue("", sDefault);
    EXPECT_EQ("default", sDefault);
}

TEST_F(Win32KeyTest, ReadingAnotherTypeNamesOnlyTheExpectedOne)
{
    m_TestKey.SetRaw("e", REG_EXPAND_SZ, "%PATH%", 7);
    std::string sValue = "unchanged";
    try
    {
        m_pKey->GetStringValue("e", sValue);
        FAIL();
    }
    catch (const CTypeMismatchException& e)
    {
        // Unlike the iterator's message, this one gives the value's full path and the one type the
        // caller asked for.
        EXPECT_STREQ(("Type mismatch on value \"" + m_TestKey.Name() + "\\e\", expected string but got unknown").c_str(),
                     e.what());
    }
    EXPECT_EQ("unchanged", sValue);

    uint32_t u32Number = 0;
    EXPECT_THROW(m_pKey->GetUnsignedNumberValue("e", &u32Number), CTypeMismatchException);
    uint32_t u32Read = 0;
    // The type is checked even when just the length is asked for.
    EXPECT_THROW(m_pKey->GetBinaryValue("e", nullptr, 0, &u32Read), CTypeMismatchException);
}

TEST_F(Win32KeyTest, ABinaryValueLargerThanTheBufferFailsInsteadOfBeingCut)
{
    const uint8_t au8Data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    m_pKey->SetBinaryValue("b", au8Data, sizeof(au8Data));
    uint8_t au8Small[4] = {};
    // An arbitrary start value, checked after the failure to show that the length is not touched.
    uint32_t u32Read = 77;
    try
    {
        m_pKey->GetBinaryValue("b", au8Small, sizeof(au8Small), &u32Read);
        FAIL() << "a cut value was handed back";
    }
    catch (const CWin32Exception& e)
    {
        // ERROR_MORE_DATA is 234: ten bytes do not fit into four, and the caller gets the system's
        // code instead of the first four bytes.
        EXPECT_EQ(static_cast<uint32_t>(ERROR_MORE_DATA), e.GetSystemErrorNumber());
        EXPECT_TRUE(StartsWith(e.what(), "Failed to get Binary value " + m_TestKey.Name() + "\\b, Win32 Error 234 "))
            << e.what();
    }
    EXPECT_EQ(77u, u32Read);

    // A larger buffer than needed reads the value whole; an empty value reads as no bytes.
    uint8_t au8Large[32] = {};
    m_pKey->GetBinaryValue("b", au8Large, sizeof(au8Large), &u32Read);
    // The length reported is that of the data, 10, not of the 32-byte buffer.
    EXPECT_EQ(10u, u32Read);
    EXPECT_EQ(0, memcmp(au8Data, au8Large, 10));
    m_TestKey.SetRaw("empty", REG_BINARY, "", 0);
    m_pKey->GetBinaryValue("empty", au8Large, sizeof(au8Large), &u32Read);
    EXPECT_EQ(0u, u32Read);
}

TEST_F(Win32KeyTest, ANumberOfAnotherSizeIsAnErrorNotAnUnchangedOutput)
{
    // Cut to its first four bytes, the 8-byte case would read as the number 1. Sizes 2, 8 and 0
    // must all be refused, since a number takes exactly four.
    const uint8_t au8Eight[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    for (DWORD dwSize : {DWORD(2), DWORD(8), DWORD(0)})
    {
        m_TestKey.SetRaw("odd", REG_DWORD, au8Eight, dwSize);
        uint32_t u32Number = 12345;
        try
        {
            m_pKey->GetUnsignedNumberValue("odd", &u32Number);
            FAIL() << "size " << dwSize << " read as a number";
        }
        catch (const CException& e)
        {
            EXPECT_TRUE(StartsWith(e.what(), "Failed to get UnsignedNumber value " + m_TestKey.Name() + "\\odd"))
                << e.what();
        }
        // The output keeps its old value, so a caller has to go by the exception and not by the
        // number.
        EXPECT_EQ(12345u, u32Number);
    }
}

TEST_F(Win32KeyTest, MissingValuesAndKeys)
{
    std::string sValue;
    try
    {
        m_pKey->GetStringValue("none", sValue);
        FAIL();
    }
    catch (const CValueDoesNotExistException& e)
    {
        // Reading a missing value has its own exception type, while deleting one below raises
        // CWin32Exception carrying the system's code 2.
        EXPECT_STREQ(("Value \"" + m_TestKey.Name() + "\\none\" does not exist").c_str(), e.what());
    }
    uint32_t u32Number = 0;
    EXPECT_THROW(m_pKey->GetUnsignedNumberValue("none", &u32Number), CValueDoesNotExistException);

    try
    {
        m_pKey->DeleteValue("none");
        FAIL();
    }
    catch (const CWin32Exception& e)
    {
        EXPECT_EQ(2u, e.GetSystemErrorNumber());
        EXPECT_TRUE(StartsWith(e.what(), "Failed to delete value " + m_TestKey.Name() + "\\none, Win32 Error 2 "));
    }
    m_pKey->DeleteValueNoThrow("none");

    EXPECT_FALSE(m_pKey->ValueExists("v"));
    m_pKey->SetStringValue("v", "x");
    EXPECT_TRUE(m_pKey->ValueExists("v"));
    m_pKey->DeleteValue("v");
    EXPECT_FALSE(m_pKey->ValueExists("v"));

    EXPECT_FALSE(m_pKey->SubKeyExists("K"));
    // The parent K is created along the way, and the unused handle is released at the end of the
    // statement.
    m_pKey->CreateSubKey("K\\L", false);
    EXPECT_TRUE(m_pKey->SubKeyExists("K\\L"));
    m_pKey->DeleteSubKeyNoThrow("Nothing");
    m_pKey->DeleteSubKeyTreeNoThrow("Nothing");
    EXPECT_THROW(m_pKey->DeleteSubKey("Nothing"), CException);
}

// Used directly, a key's delete can run between another thread's walk to a sub-key and that
// thread's wait for the sub-key's in-use lock. The opener must end with either a handle on a
// key that exists or the error of a missing key; never with a key object that is gone.
TEST_F(Win32KeyTest, AnOpenRacingADeleteGetsALiveKeyOrTheMissingKeyError)
{
    // On one processor a thread woken by the walk's release tends to run before the walker
    // reaches its wait, which widens the window.
    SetThreadAffinityMask(GetCurrentThread(), 1);
    const std::string sOpenText = "Failed to open key " + m_TestKey.Name() + "\\R\\C\nDetails: ";
    // C is gone, or R with it.
    const std::string sMissing = sOpenText + "Failed to open key R\\C\nDetails: Failed to create key, Win32 Error 2 ";
    // When R itself is gone the walk fails one level earlier, so the text lacks the middle "Failed
    // to open key" part.
    const std::string sMissingParent = sOpenText + "Failed to create key, Win32 Error 2 ";
    // The outcome of a round depends on thread timing, so many rounds are run and both outcomes
    // are accepted in each.
    for (int nRound = 0; nRound < 300; ++nRound)
    {
        // Even rounds add a key below C, giving the tree delete one more level to remove. The
        // handle is released at once, so neither thread is held up by it.
        m_pKey->CreateSubKey(nRound % 2 ? "R\\C" : "R\\C\\Below", false);
        // A starting gate: both threads yield in a loop until it becomes 1, so that neither gets a
        // head start from being created first.
        volatile LONG lStart = 0;
        std::string sOpenError;
        bool bUsable = false;
        std::thread opener([&] {
            SetThreadAffinityMask(GetCurrentThread(), 1);
            while (lStart == 0)
                SwitchToThread();
            try
            {
                KeyHandle rcpKey = m_pKey->OpenSubKey("R\\C");
                // Using the handle is part of the test. If the key were already deleted, this
                // write would fail with an error text that matches neither accepted form.
                rcpKey->SetUnsignedNumberValue("n", 1);
                bUsable = rcpKey->ValueExists("n") && rcpKey->GetName() == "C";
            }
            catch (const CException& e)
            {
                sOpenError = e.what();
            }
        });
        std::thread deleter([&] {
            SetThreadAffinityMask(GetCurrentThread(), 1);
            while (lStart == 0)
                SwitchToThread();
            // Odd rounds delete the key itself, even rounds the tree above it.
            if (nRound % 2)
                m_pKey->DeleteSubKeyNoThrow("R\\C");
            else
                m_pKey->DeleteSubKeyTreeNoThrow("R");
        });
        InterlockedExchange(&lStart, 1);
        opener.join();
        deleter.join();
        // No error means that the open succeeded, and then the key must have been fully usable.
        if (sOpenError.empty())
        {
            EXPECT_TRUE(bUsable) << "round " << nRound;
        }
        else
        {
            EXPECT_TRUE(StartsWith(sOpenError, sMissing) || StartsWith(sOpenError, sMissingParent))
                << "round " << nRound << ": " << sOpenError;
        }
        // Odd rounds leave R behind, and a delete may have been refused while the opener held C.
        // Clearing the tree gives the next round a fresh start.
        m_pKey->DeleteSubKeyTreeNoThrow("R");
    }
}

// A cached key deleted behind our back is replaced by the next create; a handle on the old
// object keeps it (and walks below it end, with the registry's own error) and the new object
// is a key of its own.
TEST_F(Win32KeyTest, AKeyReplacedUnderAHandleStaysUsableByThatHandle)
{
    KeyHandle rcpOld = m_pKey->CreateSubKey("S", false);
    rcpOld->CreateSubKey("X", false);
    HKEY hRoot = m_TestKey.OpenRaw();
    // Removes S and X from the registry in one call, while the wrapper still has its objects for
    // both.
    ASSERT_EQ(ERROR_SUCCESS, SHDeleteKeyA(hRoot, "S"));
    RegCloseKey(hRoot);

    // The old handle is still held, yet this create neither waits nor fails, because it yields a
    // new object with a lock of its own.
    KeyHandle rcpNew = m_pKey->CreateSubKey("S", false);
    rcpNew->SetUnsignedNumberValue("n", 3);
    EXPECT_EQ("S", rcpOld->GetName());
    // The old object still refers to the deleted key, so X is not found, even though S exists
    // again under the same name.
    EXPECT_FALSE(rcpOld->SubKeyExists("X"));
    EXPECT_THROW(rcpOld->OpenSubKey("X"), CWin32Exception);

    // Releasing the old handle must not disturb the new key, which is read afterwards and still
    // holds 3.
    rcpOld = KeyHandle();
    uint32_t u32Value = 0;
    rcpNew->GetUnsignedNumberValue("n", &u32Value);
    EXPECT_EQ(3u, u32Value);
}
