// The test programs' allocator makes a use of freed memory fail where it happens, in every run:
// children of this program misuse a block once, and must end at once with the report that
// names the fault, the block and the frames of the misuse.
#include "Support/TestAllocator.h"

#include "Common/Misc/BlobImageMemory.h"
#include "Common/Misc/MultiFieldBlob.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Outside an anonymous namespace: the compiler may not know every class derived from it, so a
// call through it reads the object's table as a call through a freed object in the client would.
namespace allocatortest {

class CShape
{
public:
    virtual ~CShape() = default;
    virtual int Corners() const = 0;
};

class CSquare : public CShape
{
public:
    int Corners() const override { return m_nCorners; }

private:
    int m_nCorners = 4;
};

} // namespace allocatortest

namespace {

using allocatortest::CShape;
using allocatortest::CSquare;

volatile int s_nSink = 0;

// Each misuse in a function of its own, so that the report must show its frame; the store
// after the call keeps the call from becoming a jump.
__attribute__((noinline)) void CallThroughFreed(CShape* volatile pShape)
{
    s_nSink = pShape->Corners();
    s_nSink = s_nSink + 1;
}

__attribute__((noinline)) void DeleteAgain(int* volatile pnValue)
{
    delete pnValue;
    s_nSink = s_nSink + 1;
}

__attribute__((noinline)) void DeleteBytes(char* volatile pBytes)
{
    delete[] pBytes;
    s_nSink = s_nSink + 1;
}

__attribute__((noinline)) void DeleteScalar(void* volatile p)
{
    ::operator delete(p);
    s_nSink = s_nSink + 1;
}

__attribute__((noinline)) void DeleteSized(void* volatile p, size_t uSize)
{
    ::operator delete(p, uSize);
    s_nSink = s_nSink + 1;
}

__attribute__((noinline)) void WriteAt(char* volatile pBytes, size_t uOffset)
{
    pBytes[uOffset] = 'x';
}

__attribute__((noinline)) void ReadAt(const uint8_t* volatile pBytes, size_t uOffset)
{
    s_nSink = pBytes[uOffset];
    s_nSink = s_nSink + 1;
}

__attribute__((noinline)) void FreeImage(void* volatile p)
{
    common::FreeBlobImage(p);
    s_nSink = s_nSink + 1;
}

// The misuses below are the point: the compiler's warning of them is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"

TAVON_CHILD_PROCESS(TestAllocatorUseAfterFree)
{
    CShape* pShape = new CSquare;
    delete pShape;
    CallThroughFreed(pShape);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorDoubleFree)
{
    int* pnValue = new int(7);
    delete pnValue;
    DeleteAgain(pnValue);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorWriteAfterFree)
{
    char* pBytes = new char[100];
    delete[] pBytes;
    WriteAt(pBytes, 37);
    // A block as large as the quarantine pushes every other block out of it, checked.
    delete[] new char[static_cast<size_t>(testsupport::cu64QuarantineBytes)];
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorWriteAfterFreeAtTheEnd)
{
    char* pBytes = new char[20];
    delete[] pBytes;
    WriteAt(pBytes, 3);
    // Left in the quarantine: the program's end checks it.
    return 0;
}

// A pointer kept into a blob's image across a change that grows it: the crash class of a
// reader beside a writer.
TAVON_CHILD_PROCESS(TestAllocatorBlobImageReadAfterItMoved)
{
    common::CMultiFieldBlob blob(0, 0);
    blob.AddField(1, 4, reinterpret_cast<const uint8_t*>("abcd"), 0);
    uint32_t uSize = 0;
    const uint8_t* pData = blob.GetFieldData(1, &uSize);
    const std::string sMore(1000, 'm');
    blob.AddField(2, static_cast<uint32_t>(sMore.size()), reinterpret_cast<const uint8_t*>(sMore.data()), 0);
    ReadAt(pData, 2);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorBlobImageWriteAfterFree)
{
    char* pBytes = static_cast<char*>(common::AllocateBlobImage(100));
    FreeImage(pBytes);
    WriteAt(pBytes, 37);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorBlobImageFreedTwice)
{
    void* p = common::AllocateBlobImage(24);
    FreeImage(p);
    FreeImage(p);
    return 0;
}

#pragma GCC diagnostic pop

// One byte past the end of an image that is never freed: the end of the run would not see it.
// Arguments: the image's size, and how it was made ("fresh", "zeroed" or "resized" from a larger
// one), and whether the byte is "read" or "written".
TAVON_CHILD_PROCESS(TestAllocatorBlobImagePastTheEnd)
{
    if (vecArgs.size() != 3)
        return 2;
    const size_t uSize = static_cast<size_t>(std::strtoul(vecArgs[0].c_str(), nullptr, 10));
    char* pBytes = nullptr;
    if (vecArgs[1] == "zeroed")
        pBytes = static_cast<char*>(common::AllocateZeroedBlobImage(uSize));
    else if (vecArgs[1] == "resized")
        pBytes = static_cast<char*>(common::ResizeBlobImage(common::AllocateBlobImage(uSize + 100), uSize));
    else
        pBytes = static_cast<char*>(common::AllocateBlobImage(uSize));
    if (!pBytes)
        return 3;
    if (vecArgs[2] == "read")
        ReadAt(reinterpret_cast<const uint8_t*>(pBytes), uSize);
    else
        WriteAt(pBytes, uSize);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorBlobImageDeleted)
{
    DeleteScalar(common::AllocateBlobImage(24));
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorForeignBlobImage)
{
    FreeImage(std::malloc(64));
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorWritePastTheEnd)
{
    char* pBytes = new char[10];
    WriteAt(pBytes, 10);
    DeleteBytes(pBytes);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorForeignBlock)
{
    void* p = std::malloc(64);
    DeleteScalar(p);
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorWrongForm)
{
    DeleteScalar(::operator new[](24));
    return 0;
}

TAVON_CHILD_PROCESS(TestAllocatorWrongSize)
{
    DeleteSized(::operator new(24), 16);
    return 0;
}

// Threads that allocate and free blocks of every form and size at once: nothing to report.
TAVON_CHILD_PROCESS(TestAllocatorManyThreads)
{
    if (!testsupport::IsTestAllocatorOn())
        return 2;
    std::atomic<int> nBad{0};
    std::vector<std::thread> vecThreads;
    for (unsigned uThread = 0; uThread < 4; ++uThread)
    {
        vecThreads.emplace_back([uThread, &nBad] {
            uint32_t uRandom = 0x9E3779B9u * (uThread + 1);
            std::vector<std::vector<unsigned char>> vecKept(64);
            for (int i = 0; i < 20000; ++i)
            {
                uRandom = uRandom * 1664525u + 1013904223u;
                const size_t uSize = (uRandom >> 8) % ((uRandom & 0x80) ? 5000 : 64);
                switch (uRandom % 5)
                {
                case 0:
                    vecKept[(uRandom >> 16) % vecKept.size()].assign(uSize, static_cast<unsigned char>(i));
                    break;
                case 1:
                    delete[] new (std::nothrow) char[uSize + 1];
                    break;
                case 2:
                {
                    struct alignas(64) SWide
                    {
                        unsigned char ab[64];
                    };
                    SWide* pWide = new SWide;
                    if ((reinterpret_cast<uintptr_t>(pWide) & 63u) != 0)
                        ++nBad;
                    delete pWide;
                    break;
                }
                case 3:
                {
                    unsigned char* p = static_cast<unsigned char*>(::operator new(uSize));
                    // A fresh block holds the fresh pattern, not what the last user left.
                    for (size_t u = 0; u < uSize; ++u)
                        if (p[u] != 0xCD)
                            ++nBad;
                    ::operator delete(p, uSize);
                    break;
                }
                default:
                {
                    std::vector<std::string> vecNames(uSize % 40, std::string(uSize % 100, 'n'));
                    s_nSink = static_cast<int>(vecNames.size());
                }
                }
            }
        });
    }
    for (std::thread& Thread : vecThreads)
        Thread.join();
    return nBad.load() == 0 ? 0 : 3;
}

std::string ProgramName()
{
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    const std::string sPath = szProgram;
    return sPath.substr(sPath.find_last_of('\\') + 1);
}

// Whether the report names a frame of this program within uSpan bytes after pfnFunction's start.
bool HasFrameIn(const std::string& sOutput, const void* pfnFunction, uintptr_t uSpan)
{
    const uintptr_t uFunctionRva =
        reinterpret_cast<uintptr_t>(pfnFunction) - reinterpret_cast<uintptr_t>(::GetModuleHandleA(nullptr));
    const std::regex frame("#\\d+ +" + std::regex_replace(ProgramName(), std::regex("\\."), "\\.") +
                           "\\+0x([0-9a-f]+) ");
    for (std::sregex_iterator it(sOutput.begin(), sOutput.end(), frame), end; it != end; ++it)
    {
        const uintptr_t uRva = static_cast<uintptr_t>(std::strtoull((*it)[1].str().c_str(), nullptr, 16));
        if (uRva > uFunctionRva && uRva - uFunctionRva < uSpan)
            return true;
    }
    return false;
}

struct SMisuse
{
    const char* szChild;
    DWORD dwExit;
    std::vector<std::string> vecTexts; // each must be in the report
    const void* pfnFrame;              // a frame the report must show (64-bit only), or null
    std::vector<std::string> vecArgs;  // the child's
};

} // namespace

// Each misuse ends its program at once, with the report that names it.
TEST(TestAllocatorTest, AMisusedBlockEndsTheProgramWithItsReport)
{
    ASSERT_TRUE(testsupport::IsTestAllocatorOn()) << "the suite runs without the test allocator";
    const std::string sEnd = "The test allocator ends the program: ";
    const std::vector<SMisuse> vecMisuses = {
        // The freed object's table pointer is the freed pattern: the call faults at once.
        { "TestAllocatorUseAfterFree", 0xC0000005u,
          { "The test program ends on an unhandled exception 0xc0000005" },
          reinterpret_cast<const void*>(&CallThroughFreed), {} },
        { "TestAllocatorDoubleFree", testsupport::cuTestAllocatorFault,
          { sEnd + "a second delete of a block that was freed already", ", 4 bytes from new\n", "  allocated at ",
            "  freed at ", ", at the fault:" },
          reinterpret_cast<const void*>(&DeleteAgain), {} },
        { "TestAllocatorWriteAfterFree", testsupport::cuTestAllocatorFault,
          { sEnd + "a freed block was written after it was freed: its byte at offset 37 is 0x78", "100 bytes from new[]" },
          nullptr, {} },
        { "TestAllocatorWriteAfterFreeAtTheEnd", testsupport::cuTestAllocatorFault,
          { sEnd + "a freed block was written after it was freed: its byte at offset 3 is 0x78", "20 bytes from new[]" },
          nullptr, {} },
        { "TestAllocatorWritePastTheEnd", testsupport::cuTestAllocatorFault,
          { sEnd + "a block was written past its end, at offset 10, before its delete", "10 bytes from new[]" },
          reinterpret_cast<const void*>(&DeleteBytes), {} },
        { "TestAllocatorForeignBlock", testsupport::cuTestAllocatorFault,
          { sEnd + "a delete of a block that operator new did not give" },
          reinterpret_cast<const void*>(&DeleteScalar), {} },
        { "TestAllocatorWrongForm", testsupport::cuTestAllocatorFault,
          { sEnd + "the block was freed by the wrong form of delete: delete\n", "24 bytes from new[]" },
          reinterpret_cast<const void*>(&DeleteScalar), {} },
        { "TestAllocatorWrongSize", testsupport::cuTestAllocatorFault,
          { sEnd + "a sized delete says the block holds 16 bytes", "24 bytes from new\n" },
          reinterpret_cast<const void*>(&DeleteSized), {} },
        // A blob image's pages go with its free: the use faults where it happens.
        { "TestAllocatorBlobImageReadAfterItMoved", testsupport::cuTestAllocatorFault,
          { sEnd + "a freed blob image was read after it was freed, at its byte at offset ",
            "  allocated at:\n", "  freed at:\n", "  found where it happened:\n" },
          reinterpret_cast<const void*>(&ReadAt), {} },
        { "TestAllocatorBlobImageWriteAfterFree", testsupport::cuTestAllocatorFault,
          { sEnd + "a freed blob image was written after it was freed, at its byte at offset 37\n",
            "100 bytes from AllocateBlobImage\n", "  allocated at:\n", "  freed at:\n" },
          reinterpret_cast<const void*>(&WriteAt), {} },
        { "TestAllocatorBlobImageFreedTwice", testsupport::cuTestAllocatorFault,
          { sEnd + "a freed blob image's header was used after it was freed", "24 bytes from AllocateBlobImage\n" },
          reinterpret_cast<const void*>(&FreeImage), {} },
        // An image's end meets a page that is not there: the byte past it faults at the use.
        { "TestAllocatorBlobImagePastTheEnd", testsupport::cuTestAllocatorFault,
          { sEnd + "a blob image was written past its end, at its byte at offset 10\n",
            "10 bytes from AllocateBlobImage\n", "  allocated at:\n", "  found where it happened:\n" },
          reinterpret_cast<const void*>(&WriteAt), { "10", "fresh", "written" } },
        { "TestAllocatorBlobImagePastTheEnd", testsupport::cuTestAllocatorFault,
          { sEnd + "a blob image was written past its end, at its byte at offset 4096\n",
            "4096 bytes from AllocateBlobImage\n" },
          reinterpret_cast<const void*>(&WriteAt), { "4096", "zeroed", "written" } },
        { "TestAllocatorBlobImagePastTheEnd", testsupport::cuTestAllocatorFault,
          { sEnd + "a blob image was read past its end, at its byte at offset 37\n", "37 bytes from AllocateBlobImage\n" },
          reinterpret_cast<const void*>(&ReadAt), { "37", "resized", "read" } },
        { "TestAllocatorBlobImagePastTheEnd", testsupport::cuTestAllocatorFault,
          { sEnd + "a blob image was written past its end, at its byte at offset 1\n", "1 bytes from AllocateBlobImage\n" },
          reinterpret_cast<const void*>(&WriteAt), { "1", "fresh", "written" } },
        { "TestAllocatorBlobImageDeleted", testsupport::cuTestAllocatorFault,
          { sEnd + "the block was freed by the wrong form of delete: delete\n", "24 bytes from AllocateBlobImage\n" },
          reinterpret_cast<const void*>(&DeleteScalar), {} },
        { "TestAllocatorForeignBlobImage", testsupport::cuTestAllocatorFault,
          { sEnd + "a FreeBlobImage or ResizeBlobImage of a block that AllocateBlobImage did not give" },
          reinterpret_cast<const void*>(&FreeImage), {} },
    };
    // Each in a program of its own, all at once: a loaded machine starts them side by side.
    std::vector<testsupport::SChildRun> vecRuns;
    for (const SMisuse& Misuse : vecMisuses)
        vecRuns.emplace_back(Misuse.szChild, Misuse.vecArgs);
    testsupport::RunChildrenForOutput(vecRuns);
    for (size_t u = 0; u < vecMisuses.size(); ++u)
    {
        const SMisuse& Misuse = vecMisuses[u];
        SCOPED_TRACE(std::string(Misuse.szChild) + (Misuse.vecArgs.empty() ? "" : " " + Misuse.vecArgs[0]));
        const DWORD dwExit = vecRuns[u].dwExit;
        const std::string& sOutput = vecRuns[u].sOutput;
        EXPECT_EQ(Misuse.dwExit, dwExit) << sOutput;
        for (const std::string& sText : Misuse.vecTexts)
            EXPECT_NE(std::string::npos, sOutput.find(sText)) << "no \"" << sText << "\" in\n" << sOutput;
        if (Misuse.pfnFrame)
        {
            [[maybe_unused]] const bool bInTheMisuse = HasFrameIn(sOutput, Misuse.pfnFrame, 0x80);
#ifdef _WIN64
            // The 32-bit program's walk follows frame pointers, which optimised code need not keep.
            EXPECT_TRUE(bInTheMisuse) << "no frame of the misuse in\n" << sOutput;
#endif
        }
    }
}

TEST(TestAllocatorTest, ThreadsAllocatingAtOnceFindNothingToReport)
{
    DWORD dwExit = 0;
    const std::string sOutput = testsupport::RunChildForOutput("TestAllocatorManyThreads", {}, &dwExit);
    EXPECT_EQ(0u, dwExit) << sOutput;
    EXPECT_EQ("", sOutput);
}
