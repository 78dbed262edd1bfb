// Address texts, "address:port" settings, and the blocking connect, send and receive helpers
// against a far end played by hand.
#include "Common/Network/WinSockHelperFunctions.h"

#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Network/SocketWait.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockErrorText.h"
#include "LoopbackListener.h"
#include "Support/StuckTestReport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using nettest::Bytes;

namespace {

// The Windows Sockets suffix as the error texts end in it.
std::string Suffix(int nError, const char* szText)
{
    return ", WinSock Error " + std::to_string(nError) + " \"" + szText + "\"";
}

// A client connected by the function under test and the far end accepted by hand; whatever
// is still open when the test ends, however it ends, is closed.
struct SLinkedSockets
{
    nettest::CLoopbackListener listener;
    SOCKET hClient;
    SOCKET hServer;

    SLinkedSockets() : hClient(DoBlockingConnect("127.0.0.1", listener.Port())), hServer(listener.Accept()) {}
    ~SLinkedSockets()
    {
        CloseServer();
        CloseClient();
    }
    void CloseServer() { Close(&hServer); }
    void CloseClient() { Close(&hClient); }

private:
    static void Close(SOCKET* phSocket)
    {
        if (*phSocket != INVALID_SOCKET)
            closesocket(*phSocket);
        *phSocket = INVALID_SOCKET;
    }
};

// The code of the system's wait for several objects, as [uBegin, uEnd): a return address in it
// shows a thread inside that wait.
struct SCodeRange
{
    uintptr_t uBegin;
    uintptr_t uEnd;
};

std::vector<SCodeRange> MultipleObjectWaitCode()
{
    std::vector<SCodeRange> vecRanges;
    for (const char* szModule : {"kernelbase.dll", "kernel32.dll"})
    {
        const HMODULE hModule = ::GetModuleHandleA(szModule);
        for (const char* szFunction : {"WaitForMultipleObjectsEx", "WaitForMultipleObjects"})
        {
            const FARPROC pfn = hModule ? ::GetProcAddress(hModule, szFunction) : nullptr;
            if (!pfn)
                continue;
            const uintptr_t uEntry = reinterpret_cast<uintptr_t>(pfn);
#ifdef _WIN64
            DWORD64 u64ImageBase = 0;
            if (const PRUNTIME_FUNCTION pFunction = ::RtlLookupFunctionEntry(uEntry, &u64ImageBase, nullptr))
            {
                vecRanges.push_back({static_cast<uintptr_t>(u64ImageBase + pFunction->BeginAddress),
                                     static_cast<uintptr_t>(u64ImageBase + pFunction->EndAddress)});
                continue;
            }
#endif
            // No unwind data to give the function's end: its first bytes, as such a wrapper is short.
            vecRanges.push_back({uEntry, uEntry + 0x100});
        }
    }
    return vecRanges;
}

// Whether the thread is inside one of the waits now: one of its frames returns into it. At 32
// bits, whose code need not keep frame pointers, any return address near the top of its stack.
bool IsInsideWait(HANDLE hThread, const std::vector<SCodeRange>& vecWaits)
{
    // Nothing is allocated while the thread is held: it may hold the heap's lock.
    static uintptr_t s_auAddresses[1024];
    size_t uAddresses = 0;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (::SuspendThread(hThread) == static_cast<DWORD>(-1))
        return false;
    // Only its registers (and at 32 bits its stack's top) are read while it is held: looking up
    // unwind data may need a lock that the held thread has.
    const bool bRead = ::GetThreadContext(hThread, &context) != FALSE;
#ifndef _WIN64
    if (bRead)
    {
        const uintptr_t uStack = context.Esp;
        MEMORY_BASIC_INFORMATION info = {};
        if (::VirtualQuery(reinterpret_cast<const void*>(uStack), &info, sizeof info) && info.State == MEM_COMMIT)
        {
            const uintptr_t uEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
            uAddresses = std::min<uintptr_t>((uEnd - uStack) / sizeof(uintptr_t), 1024);
            std::memcpy(s_auAddresses, reinterpret_cast<const void*>(uStack), uAddresses * sizeof(uintptr_t));
        }
    }
#endif
    ::ResumeThread(hThread);
#ifdef _WIN64
    if (bRead)
        uAddresses = static_cast<size_t>(testsupport::ReadFrames(context, s_auAddresses, 32));
#endif
    for (size_t u = 0; u < uAddresses; ++u)
        for (const SCodeRange& Range : vecWaits)
            if (s_auAddresses[u] > Range.uBegin && s_auAddresses[u] <= Range.uEnd)
                return true;
    return false;
}

} // namespace

TEST(WinSockHelperFunctionsTest, AddressTexts)
{
    EXPECT_EQ(0u, GetIPAddrFromString("INADDR_ANY"));
    EXPECT_EQ(nettest::AddressOf(10, 0, 0, 1), GetIPAddrFromString("10.0.0.1"));
    EXPECT_EQ(nettest::AddressOf(127, 0, 0, 1), GetIPAddrFromString("127.0.0.1"));
    EXPECT_NE(0xFFFFFFFFu, GetIPAddrFromString(""));

    // Only dotted addresses: a name is not looked up, and the all-ones address cannot be told
    // from the conversion's failure.
    for (const char* szBad : {"inaddr_any", "255.255.255.255", "tavonhost", "10.0.0.256"})
    {
        SCOPED_TRACE(szBad);
        try
        {
            GetIPAddrFromString(szBad);
            ADD_FAILURE() << "accepted";
        }
        catch (const common::CCommException& e)
        {
            EXPECT_EQ(0, std::string(e.what()).find(std::string("Bad sIPAddr: ") + szBad + ", WinSock Error "))
                << e.what();
            EXPECT_EQ(common::CErrorCodeException::eWinSockError, e.GetErrorKind());
        }
    }

    EXPECT_EQ("10.0.0.1:80", IPAddrToString(nettest::AddressOf(10, 0, 0, 1), 80));
    EXPECT_EQ("192.168.1.20", IPAddrToString(nettest::AddressOf(192, 168, 1, 20)));
}

TEST(WinSockHelperFunctionsTest, AddressAndPortSettings)
{
    struct SCase
    {
        const char* szText;
        bool bValidate;
        bool bResult;
        const char* szAddress;
        int nPort; // 1234 is the caller's value left as it was
    };
    const SCase aCases[] = {
        {"10.0.0.1", true, false, "10.0.0.1", 1234},
        {"10.0.0.1:", true, false, "10.0.0.1", 1234},
        {"10.0.0.1:6000", true, true, "10.0.0.1", 6000},
        {":80", true, true, "", 80},
        {"10.0.0.1:0", false, true, "10.0.0.1", 0},
        {"10.0.0.1:abc", false, true, "10.0.0.1", 0},
        {"10.0.0.1:80:90", true, true, "10.0.0.1", 80},
        {"10.0.0.1: 443x", true, true, "10.0.0.1", 443},
        // The whole range of TCP ports.
        {"10.0.0.1:32767", true, true, "10.0.0.1", 32767},
        {"10.0.0.1:32768", true, true, "10.0.0.1", 32768},
        {"10.0.0.1:65535", false, true, "10.0.0.1", 65535},
        {"tavonhost:80", false, true, "tavonhost", 80},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szText);
        std::string sAddress = "untouched";
        int nPort = 1234;
        EXPECT_EQ(testCase.bResult, ParseIPAddrAndPort(testCase.szText, &sAddress, &nPort, testCase.bValidate));
        EXPECT_EQ(testCase.szAddress, sAddress);
        EXPECT_EQ(testCase.nPort, nPort);
    }
}

TEST(WinSockHelperFunctionsTest, BadPortsAndAddressesInSettings)
{
    struct SCase
    {
        const char* szText;
        bool bValidate;
        const char* szMessage;
    };
    const SCase aCases[] = {
        {"10.0.0.1:0", true, "Invalid port: 0"},
        {"10.0.0.1:abc", true, "Invalid port: abc"},
        {"10.0.0.1:65536", false, "Invalid port: 65536"},
        {"10.0.0.1:99999999999999", false, "Invalid port: 99999999999999"},
        // 2^32 + 80: a reading that wraps in 32 bits would take it for port 80.
        {"10.0.0.1:4294967376", false, "Invalid port: 4294967376"},
        {"10.0.0.1:-1", false, "Invalid port: -1"},
        {"tavonhost:80", true, "Bad sIPAddr: tavonhost"},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szText);
        std::string sAddress;
        int nPort = 1234;
        try
        {
            ParseIPAddrAndPort(testCase.szText, &sAddress, &nPort, testCase.bValidate);
            ADD_FAILURE() << "accepted";
        }
        catch (const common::CCommException& e)
        {
            EXPECT_EQ(0, std::string(e.what()).find(std::string(testCase.szMessage) + ", WinSock Error ")) << e.what();
        }
        // A bad port is refused before it is stored; the address is checked after.
        if (std::string(testCase.szMessage).find("Invalid port") == 0)
        {
            EXPECT_EQ(1234, nPort);
        }
    }
}

TEST(WinSockHelperFunctionsTest, ThisHostKnowsItsLoopbackAddressOnlyWhenItIsListed)
{
    const uint32_t u32ThisHost = GetIPAddrFromString("");
    EXPECT_TRUE(IsLocalHostIPAddr(u32ThisHost));
    EXPECT_FALSE(IsLocalHostIPAddr(nettest::AddressOf(203, 0, 113, 77)));
}

TEST(WinSockHelperFunctionsTest, AConnectWhereNothingListensIsRefused)
{
    const uint16_t u16Port = nettest::UnusedPort();
    try
    {
        SOCKET hSocket = DoBlockingConnect("127.0.0.1", u16Port);
        closesocket(hSocket);
        FAIL() << "connected";
    }
    catch (const common::CCommConnectException& e)
    {
        EXPECT_EQ("Failed to connect to 127.0.0.1:" + std::to_string(u16Port) + Suffix(10061, "Connection refused"),
                  std::string(e.what()));
    }
}

TEST(WinSockHelperFunctionsTest, AMessageGoesOutWholeAndAReplyOfKnownSizeComesIn)
{
    SLinkedSockets link;
    ASSERT_NE(INVALID_SOCKET, link.hServer);

    CWSABUFWrapper wrapper(4, 1);
    wrapper.AppendU16(3);
    wrapper.AppendU8(0);
    wrapper.AppendString("ab");
    DoBlockingSend(link.hClient, &wrapper);
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());
    EXPECT_EQ((Bytes{0x00, 0x03, 0x00, 0x00, 0x02, 'a', 'b'}), nettest::ReadBytes(link.hServer, 7));

    // Sent in two pieces, received as one message.
    nettest::SendBytes(link.hServer, Bytes{0x01, 0x02});
    nettest::SendBytes(link.hServer, Bytes{0x03, 0x04, 0x05});
    wrapper.PrepareToReceive(5);
    DoBlockingReceive(link.hClient, &wrapper);
    uint8_t u8 = 0;
    uint32_t u32 = 0;
    wrapper.ExtractNext(&u8);
    wrapper.ExtractNext(&u32);
    wrapper.DoneExtracting();
    EXPECT_EQ(1u, u8);
    EXPECT_EQ(0x02030405u, u32);

    DoBlockingSendAck(&wrapper, link.hClient);
    EXPECT_EQ((Bytes{0x01}), nettest::ReadBytes(link.hServer, 1));
}

TEST(WinSockHelperFunctionsTest, AMessageLargerThanTheSocketTakesGoesOutWholeAndInOrder)
{
    SLinkedSockets link;
    ASSERT_NE(INVALID_SOCKET, link.hServer);
    // A small send buffer makes the socket take the message a piece at a time.
    const int nSmall = 8192;
    setsockopt(link.hClient, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nSmall), sizeof(nSmall));

    Bytes vecMessage(4 * 1024 * 1024);
    for (size_t u = 0; u < vecMessage.size(); ++u)
        vecMessage[u] = static_cast<uint8_t>((u * 7) % 251);
    Bytes vecReceived;
    std::thread reader([&] {
        char achChunk[65536];
        while (vecReceived.size() < vecMessage.size())
        {
            const int nRead = recv(link.hServer, achChunk, sizeof(achChunk), 0);
            if (nRead <= 0)
                break;
            vecReceived.insert(vecReceived.end(), achChunk, achChunk + nRead);
        }
    });
    CWSABUFWrapper wrapper(0, 1);
    wrapper.AppendData(vecMessage.data(), static_cast<uint32_t>(vecMessage.size()));
    EXPECT_NO_THROW(DoBlockingSend(link.hClient, &wrapper));
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());
    // Closing ends the reader even if bytes were lost.
    link.CloseClient();
    reader.join();
    EXPECT_TRUE(vecReceived == vecMessage) << vecReceived.size() << " bytes arrived";
}

TEST(WinSockHelperFunctionsTest, APeerThatClosesMidReplyEndsTheReceive)
{
    SLinkedSockets link;
    nettest::SendBytes(link.hServer, Bytes{0x01, 0x02, 0x03});
    link.CloseServer();

    CWSABUFWrapper wrapper(0, 1);
    wrapper.PrepareToReceive(4);
    try
    {
        DoBlockingReceive(link.hClient, &wrapper);
        FAIL() << "received";
    }
    catch (const common::CPeerGracefullyClosedConnectionCommException& e)
    {
        // A close is no socket error: it has no error number to name.
        EXPECT_STREQ("Connection Closed by Peer", e.what());
    }
}

TEST(WinSockHelperFunctionsTest, ASilentPeerEndsTheReceiveWithinTheTimeLimit)
{
    common::SetSocketTimeoutMs(300);
    SLinkedSockets link;
    // Part of the reply, then nothing.
    nettest::SendBytes(link.hServer, Bytes{0x01});

    CWSABUFWrapper wrapper(0, 1);
    wrapper.PrepareToReceive(4);
    const ULONGLONG u64Start = GetTickCount64();
    try
    {
        DoBlockingReceive(link.hClient, &wrapper);
        FAIL() << "received";
    }
    catch (const common::CCommRecvException& e)
    {
        EXPECT_EQ("Receive Failure" + Suffix(10060, "Connection timed out"), std::string(e.what()));
    }
    const ULONGLONG u64Elapsed = GetTickCount64() - u64Start;
    EXPECT_GE(u64Elapsed, 250u);
    EXPECT_LT(u64Elapsed, 10000u);
    common::SetSocketTimeoutMs(0);
}

TEST(WinSockHelperFunctionsTest, APeerThatStopsReadingEndsTheSendWithinTheTimeLimit)
{
    common::SetSocketTimeoutMs(500);
    SLinkedSockets link;
    // Small buffers on both ends so the socket fills quickly; the far end never reads.
    const int nSmall = 4096;
    setsockopt(link.hClient, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&nSmall), sizeof(nSmall));
    setsockopt(link.hServer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nSmall), sizeof(nSmall));

    const std::vector<uint8_t> vecLarge(32 * 1024 * 1024, 0x5A);
    CWSABUFWrapper wrapper(0, 1);
    wrapper.AppendData(vecLarge.data(), static_cast<uint32_t>(vecLarge.size()));
    const ULONGLONG u64Start = GetTickCount64();
    try
    {
        DoBlockingSend(link.hClient, &wrapper);
        FAIL() << "sent";
    }
    catch (const common::CCommSendException& e)
    {
        EXPECT_EQ(0, std::string(e.what()).find("Send Failure, WinSock Error ")) << e.what();
    }
    EXPECT_LT(GetTickCount64() - u64Start, 15000u);
    common::SetSocketTimeoutMs(0);
}

TEST(WinSockHelperFunctionsTest, AGracefulShutdownReadsUntilThePeerCloses)
{
    SLinkedSockets link;
    nettest::SendBytes(link.hServer, Bytes(100, 7));
    link.CloseServer();

    CWSABUFWrapper wrapper(16, 1);
    DoBlockingConnectionShutdown(link.hClient, &wrapper);
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());
}

TEST(WinSockHelperFunctionsTest, AGracefulShutdownGivesUpOnAPeerThatNeverCloses)
{
    common::SetSocketTimeoutMs(300);
    SLinkedSockets link;
    nettest::SendBytes(link.hServer, Bytes(10, 7));

    CWSABUFWrapper wrapper(16, 1);
    const ULONGLONG u64Start = GetTickCount64();
    try
    {
        DoBlockingConnectionShutdown(link.hClient, &wrapper);
        FAIL() << "the shutdown ended while the peer kept its end open";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string("DoBlockingConnectionShutdown() : WSARecv() failed with error ") +
                      GetWinSockErrorText(WSAETIMEDOUT),
                  std::string(e.what()));
    }
    const ULONGLONG u64Elapsed = GetTickCount64() - u64Start;
    EXPECT_GE(u64Elapsed, 250u);
    EXPECT_LT(u64Elapsed, 10000u);
    common::SetSocketTimeoutMs(0);
}

// Under an abort scope a receive that waits for a silent peer ends as soon as the owner sets
// the event, long before the time limit, and every later connect, send and receive of the
// thread is refused at once; while the event is clear, replies are received as ever.
TEST(WinSockHelperFunctionsTest, TheAbortScopesEventEndsAReceiveAtOnce)
{
    common::SetSocketTimeoutMs(20000);
    HANDLE hAbort = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hAbort != nullptr);
    {
        SLinkedSockets link;
        common::CSocketAbortScope scope(hAbort);
        // A reply in two pieces arrives whole through the scope's receive.
        std::thread answer([&] {
            if (nettest::ReadBytes(link.hServer, 1).size() == 1)
            {
                nettest::SendBytes(link.hServer, Bytes{0x0A, 0x0B});
                nettest::SendBytes(link.hServer, Bytes{0x0C});
            }
        });
        CWSABUFWrapper wrapper(0, 1);
        wrapper.AppendU8(0x42);
        DoBlockingSend(link.hClient, &wrapper);
        wrapper.PrepareToReceive(3);
        DoBlockingReceive(link.hClient, &wrapper);
        answer.join();
        uint8_t au8Reply[3] = {};
        wrapper.ExtractNext(au8Reply, 3);
        wrapper.DoneExtracting();
        EXPECT_EQ(0x0A, au8Reply[0]);
        EXPECT_EQ(0x0C, au8Reply[2]);

        // The request is read, the reply never comes: the owner gives up once the receive waits
        // for it. Set earlier, the event would end the receive before its wait began, and a wait
        // deaf to it would pass unseen.
        HANDLE hReceiving = nullptr;
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &hReceiving,
                                      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0));
        const std::vector<SCodeRange> vecWaits = MultipleObjectWaitCode();
        ASSERT_FALSE(vecWaits.empty()) << "the system's wait for several objects was not found";
        bool bSeenWaiting = false;
        std::thread owner([&] {
            nettest::ReadBytes(link.hServer, 1);
            const ULONGLONG u64Until = GetTickCount64() + 15000;
            while (!(bSeenWaiting = IsInsideWait(hReceiving, vecWaits)) && GetTickCount64() < u64Until)
                ::Sleep(1);
            ::SetEvent(hAbort);
        });
        wrapper.Reset();
        wrapper.AppendU8(0x43);
        DoBlockingSend(link.hClient, &wrapper);
        wrapper.PrepareToReceive(4);
        const ULONGLONG u64Start = GetTickCount64();
        std::string sError;
        try
        {
            DoBlockingReceive(link.hClient, &wrapper);
        }
        catch (const common::CCommRecvException& e)
        {
            sError = e.what();
        }
        const ULONGLONG u64Elapsed = GetTickCount64() - u64Start;
        owner.join();
        ::CloseHandle(hReceiving);
        EXPECT_TRUE(bSeenWaiting) << "the receive was never seen waiting";
        EXPECT_EQ(0u, sError.find("Receive Failure, WinSock Error 10004")) << sError;
        EXPECT_LT(u64Elapsed, 5000u) << "the receive waited for the time limit";

        wrapper.Reset();
        wrapper.AppendU8(0x44);
        EXPECT_THROW(DoBlockingSend(link.hClient, &wrapper), common::CCommSendException);
        EXPECT_THROW(DoBlockingConnect("127.0.0.1", link.listener.Port()), common::CCommConnectException);
    }
    // The scope's end takes the thread out from under the event.
    {
        SLinkedSockets link;
        EXPECT_NE(INVALID_SOCKET, link.hClient);
    }
    ::CloseHandle(hAbort);
    common::SetSocketTimeoutMs(0);
}
