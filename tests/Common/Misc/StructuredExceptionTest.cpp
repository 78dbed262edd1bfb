#include "Common/Misc/Win32StructuredExceptions.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using common::CConvertedWin32StructuredException;

namespace {

volatile int* volatile g_pNull = nullptr;
volatile int g_nZero = 0;
volatile int g_nSink = 0;

int __attribute__((noinline)) ReadThroughNull()
{
    return *g_pNull;
}

void __attribute__((noinline)) WriteThroughNull()
{
    *g_pNull = 1;
}

void __attribute__((noinline)) DivideByZero(int nValue)
{
    g_nSink = nValue / g_nZero;
}

bool EndsWith(const std::string& s, const std::string& sEnd)
{
    return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

TEST(StructuredExceptionTest, MachineFaultsArriveAsExceptionsRepeatedly)
{
    CStructuredExceptionTranslatorScope scope;
    for (int i = 0; i < 3; ++i)
    {
        try
        {
            ReadThroughNull();
            FAIL() << "a read through null must fault";
        }
        catch (const CConvertedWin32StructuredException& e)
        {
            EXPECT_EQ(0xC0000005u, e.GetExceptionCode());
            ASSERT_NE(nullptr, e.GetExceptionPointers());
            const std::string sWhat = e.what();
            EXPECT_EQ(0u, sWhat.find("Win32 StructuredException at ")) << sWhat;
            EXPECT_TRUE(EndsWith(sWhat, " : Attempt to read from virtual address 0 without appropriate access rights."))
                << sWhat;
            const auto uAddress = reinterpret_cast<uintptr_t>(e.GetExceptionPointers()->ExceptionRecord->ExceptionAddress);
            EXPECT_NE(std::string::npos, sWhat.find(std::to_string(uAddress)));
        }

        try
        {
            WriteThroughNull();
            FAIL() << "a write through null must fault";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_TRUE(EndsWith(e.what(), " : Attempt to write to virtual address 0 without appropriate access rights."))
                << e.what();
        }

        try
        {
            DivideByZero(7);
            FAIL() << "an integer division by zero must fault";
        }
        catch (const CConvertedWin32StructuredException& e)
        {
            EXPECT_EQ(0xC0000094u, e.GetExceptionCode());
            EXPECT_TRUE(EndsWith(e.what(), " : Attempt to divide an integer value by an integer divisor of zero."))
                << e.what();
        }
    }
}

TEST(StructuredExceptionTest, ScopeRestoresThePreviousTranslator)
{
    EXPECT_EQ(nullptr, SetSeTranslator(nullptr));
    {
        CStructuredExceptionTranslatorScope outer;
        {
            CStructuredExceptionTranslatorScope inner;
        }
        EXPECT_EQ(&TranslateStructuredException, SetSeTranslator(&TranslateStructuredException));
    }
    EXPECT_EQ(nullptr, SetSeTranslator(nullptr));
}

TEST(StructuredExceptionTest, EachThreadInstallsItsOwn)
{
    std::string sCaught;
    std::thread worker([&sCaught] {
        CStructuredExceptionTranslatorScope scope;
        try
        {
            DivideByZero(1);
        }
        catch (const CConvertedWin32StructuredException& e)
        {
            sCaught = e.what();
        }
    });
    worker.join();
    EXPECT_TRUE(EndsWith(sCaught, "divisor of zero.")) << sCaught;
    EXPECT_EQ(nullptr, SetSeTranslator(nullptr)) << "this thread installed none";
}

std::string Describe(uint32_t u32Code, uintptr_t uAddress, DWORD dwParams, ULONG_PTR uParam0, ULONG_PTR uParam1)
{
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = u32Code;
    record.ExceptionAddress = reinterpret_cast<PVOID>(uAddress);
    record.NumberParameters = dwParams;
    record.ExceptionInformation[0] = uParam0;
    record.ExceptionInformation[1] = uParam1;
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    return DescribeStructuredException(u32Code, &pointers);
}

TEST(DescribeStructuredExceptionTest, Sentences)
{
    EXPECT_EQ("Win32 StructuredException at 4096 : Breakpoint encountered.",
              Describe(0x80000003u, 4096, 0, 0, 0));
    EXPECT_EQ("Win32 StructuredException at 65536 : Attempt to read from virtual address 0 without appropriate "
              "access rights.",
              Describe(0xC0000005u, 0x10000, 2, 0, 0));
    EXPECT_EQ("Win32 StructuredException at 1 : Attempt to write to virtual address 4294967295 without appropriate "
              "access rights.",
              Describe(0xC0000005u, 1, 2, 8, 0xFFFFFFFFu));
    EXPECT_EQ("Win32 StructuredException at 3221225472 : UNKNOWN", Describe(0xC0000008u, 0xC0000000u, 0, 0, 0));
    EXPECT_EQ("Win32 StructuredException at 0 : Stack overflow.", Describe(0xC00000FDu, 0, 0, 0, 0));
}

TEST(DescribeStructuredExceptionTest, MalformedRecordsAreReported)
{
    {
        testsupport::CExpectAssertions expect;
        EXPECT_EQ("Win32 StructuredException at 16 : Attempt to read from virtual address 32 without appropriate "
                  "access rights.",
                  Describe(0xC0000005u, 16, 1, 0, 32));
        EXPECT_EQ("pStructuredExceptionPointers->ExceptionRecord->NumberParameters == 2",
                  expect.Records().at(0).sExpression);
    }
    {
        testsupport::CExpectAssertions expect;
        EXCEPTION_POINTERS empty = {nullptr, nullptr};
        const std::string sText = DescribeStructuredException(0x80000003u, &empty);
        EXPECT_EQ("Valid pStructuredExceptionPointers", expect.Records().at(0).sName);
        EXPECT_EQ("Win32 StructuredException at 0 : Breakpoint encountered.", sText);
    }
}

} // namespace
