/*
 * Checks how an error message is put together from the caller's text, a system error number and
 * that error's description. The kind chooses where the number comes from when none is passed: the
 * Win32 last error, errno or the WinSock last error. Those are per-thread values that other calls
 * may overwrite, so each is set right before the exception is constructed. The trimming of system
 * texts and the WinSock text table are also tested on their own.
 */
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/SystemText.h"
#include "Common/Network/WinSockErrorText.h"

#include "Support/TestSupport.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using common::CErrorCodeException;

namespace {

TEST(ErrorCodeExceptionTest, Win32ErrorAppendsTheSystemTextWithoutItsLineEnd)
{
    // The system ends its texts with CR LF: quoted as they came, a box showed the closing
    // quote on a line of its own.
    const uint32_t au32Codes[] = { 2, 3, 5, 32, 80, 112, 183 };
    for (const uint32_t u32Code : au32Codes)
    {
        SCOPED_TRACE(u32Code);
        const std::string sSystemText = CErrorCodeException::GetWin32ErrorText(u32Code);
        ASSERT_FALSE(sSystemText.empty());
        // The last character is looked up in the set of blanks, and npos means it is none of them.
        EXPECT_EQ(std::string::npos, std::string("\r\n \t").find(sSystemText.back())) << "[" << sSystemText << "]";

        // Set only after GetWin32ErrorText has run, since that call could change the last error
        // the constructor is about to read.
        SetLastError(u32Code);
        const CErrorCodeException e("Open failed", CErrorCodeException::eWin32Error);
        const std::string sWhat = e.what();
        EXPECT_EQ("Open failed, Win32 Error " + std::to_string(u32Code) + " \"" + sSystemText + "\"", sWhat);
        EXPECT_EQ(std::string::npos, sWhat.find_first_of("\r\n")) << sWhat;
        EXPECT_EQ(u32Code, e.GetSystemErrorNumber());
        EXPECT_EQ(0u, e.GetErrorCode());
        EXPECT_EQ(CErrorCodeException::eWin32Error, e.GetErrorKind());

        // Passing the number must give the same text as reading it from the system.
        const CErrorCodeException given("Open failed", CErrorCodeException::eWin32Error, u32Code);
        EXPECT_STREQ(e.what(), given.what());
    }
}

TEST(ErrorCodeExceptionTest, SystemTextsLoseOnlyTheBlanksAtTheirEnd)
{
    // Only the end is trimmed: the line break between two lines and the leading blanks stay, and a
    // text of nothing but blanks becomes empty.
    const struct
    {
        const char* szIn;
        const char* szOut;
    } aCases[] = {
        { "Access denied.\r\n", "Access denied." },
        { "Access denied. \r\n", "Access denied." },
        { "Access denied.\n", "Access denied." },
        { "Access denied.\r\n\r\n", "Access denied." },
        { "Access denied.\t \r", "Access denied." },
        { "First line.\r\nSecond line.\r\n", "First line.\r\nSecond line." },
        { "  Leading blanks stay.", "  Leading blanks stay." },
        { "No line end", "No line end" },
        { "\r\n", "" },
        { "", "" },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.szOut, common::WithoutTrailingBlanks(c.szIn)) << "[" << c.szIn << "]";
}

TEST(ErrorCodeExceptionTest, ErrnoTextOnlyWhenReadFromTheLibrary)
{
    errno = ENOENT;
    // With the code before the kind, 17 is the caller's own code: GetErrorCode returns it, the
    // message leaves it out, and the system number is read from errno.
    const CErrorCodeException read("Read", 17u, CErrorCodeException::eErrnoError);
    EXPECT_EQ(std::string("Read, errno ") + std::to_string(ENOENT) + " \"" + strerror(ENOENT) + "\"",
              std::string(read.what()));
    EXPECT_EQ(17u, read.GetErrorCode());
    EXPECT_EQ(static_cast<uint32_t>(ENOENT), read.GetSystemErrorNumber());

    // With the kind before the number, 2 is the system number itself. It is printed bare, although
    // the same value read from errno would bring its description.
    const CErrorCodeException given("Read", CErrorCodeException::eErrnoError, 2u);
    EXPECT_STREQ("Read, errno 2", given.what());
}

TEST(ErrorCodeExceptionTest, WinSockErrorUsesTheTable)
{
    WSASetLastError(10054);
    const CErrorCodeException e("recv", CErrorCodeException::eWinSockError);
    EXPECT_STREQ("recv, WinSock Error 10054 \"Connection reset by peer\"", e.what());
    EXPECT_EQ(10054u, e.GetSystemErrorNumber());

    // Unlike errno, a WinSock number that is passed in still gets its description.
    const CErrorCodeException given("recv", CErrorCodeException::eWinSockError, 11001u);
    EXPECT_STREQ("recv, WinSock Error 11001 \"Host not found\"", given.what());
}

TEST(ErrorCodeExceptionTest, NoSystemErrorLeavesTheMessage)
{
    // Leaves a last error behind to show that this kind does not pick it up: the number stays 0.
    SetLastError(5);
    const CErrorCodeException reading("plain", CErrorCodeException::eNoSystemError);
    EXPECT_STREQ("plain", reading.what());
    EXPECT_EQ(0u, reading.GetSystemErrorNumber());

    const CErrorCodeException given("plain", CErrorCodeException::eNoSystemError, 77u);
    EXPECT_STREQ("plain", given.what());
    EXPECT_EQ(77u, given.GetSystemErrorNumber());

    // A value outside the enumeration adds nothing to the message and gives 0xFFFFFFFF as its
    // number, not the 0 of eNoSystemError.
    const CErrorCodeException unknownKind("odd", static_cast<CErrorCodeException::EErrorKind>(9));
    EXPECT_STREQ("odd", unknownKind.what());
    EXPECT_EQ(0xFFFFFFFFu, unknownKind.GetSystemErrorNumber());
}

TEST(ErrorCodeExceptionTest, LargeNumbersPrintSigned)
{
    // 0x80070005 is 2147942405 unsigned; less 4294967296 it is -2147024891.
    EXPECT_EQ("-2147024891", ErrorNumberToString(static_cast<int32_t>(0x80070005u)));
    EXPECT_EQ("0", ErrorNumberToString(0));
    EXPECT_EQ("123", ErrorNumberToString(123));
    const CErrorCodeException e("x", CErrorCodeException::eErrnoError, 0xFFFFFFFFu);
    EXPECT_STREQ("x, errno -1", e.what());
}

TEST(ErrorCodeExceptionTest, WhatReturnsTheWholeTextBeyond255Characters)
{
    const std::string sLong(300, 'm');
    const CErrorCodeException e(sLong, CErrorCodeException::eNoSystemError);
    EXPECT_EQ(sLong, std::string(e.what()));
    // The qualified call goes past the override to the base class's own copy, which is cut at 255
    // characters.
    EXPECT_EQ(255u, strlen(e.std::runtime_error::what()));

    // Thrown and caught by value as the standard class, the whole text still shows.
    try
    {
        throw e;
    }
    catch (const std::exception& caught)
    {
        // The throw copies the object, so the copy must carry the long text too. The reference
        // keeps the dynamic type, and what() still reaches the override.
        EXPECT_EQ(sLong, std::string(caught.what()));
    }
}

TEST(ErrorCodeExceptionTest, UnknownWin32CodeGivesADefinedText)
{
    testsupport::CExpectAssertions expect;
    // 0x2ABCDEF0 is 717020912. The failed lookup is asserted, yet a usable text comes back.
    const std::string sText = CErrorCodeException::GetWin32ErrorText(0x2ABCDEF0u);
    EXPECT_EQ("Unknown error 717020912", sText);
    ASSERT_EQ(1u, expect.Count());
    EXPECT_EQ("dwFmtRet", expect.Records()[0].sExpression);
}

// Codes in the gaps of the table, such as 10072 and 11002, must give the unknown text just as
// those far outside it do.
TEST(WinSockErrorTextTest, LooksUpEveryKindOfCode)
{
    const struct
    {
        int32_t nCode;
        const char* szText;
    } cases[] = {
        {0, "No error"},
        {10004, "Interrupted system call"},
        {10054, "Connection reset by peer"},
        {10093, "WSAStartup not yet called"},
        {11004, "No host data of that type was found"},
        {10000, "Unknown socket error"},
        {10072, "Unknown socket error"},
        {11002, "Unknown socket error"},
        {20000, "Unknown socket error"},
        {-1, "Unknown socket error"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.szText, GetWinSockErrorText(c.nCode)) << c.nCode;
}

} // namespace
