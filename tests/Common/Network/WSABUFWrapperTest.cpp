// The message buffer without sockets: wire encoding against hand-written bytes, block growth,
// extraction overruns, and the bookkeeping of partial sends and receives.
#include "Common/Network/WSABUFWrapper.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// The message built so far, as it will go out.
Bytes BuiltBytes(CWSABUFWrapper& wrapper)
{
    // This call also readies a fresh wrapper for building. The size is checked before the pointer
    // is asked for, because an offset equal to the size is refused, and in an empty message that
    // already holds for offset 0.
    const uint32_t uSize = wrapper.GetCurrentAppendOfst();
    const uint8_t* p = uSize != 0 ? wrapper.GetPtrFromOffset(0) : nullptr;
    return p != nullptr ? Bytes(p, p + uSize) : Bytes();
}

// Plays the socket: copies bytes into the entries the wrapper offers for a receive.
bool Deliver(CWSABUFWrapper& wrapper, const Bytes& vecBytes)
{
    // The entry is fetched again for every delivery, since after a partial receive it starts
    // behind the bytes already stored. The result is ReceiveCompleted's own: true once the message
    // is whole, false while more must come.
    WSABUF* pWSABUF = wrapper.GetWSABUFsToReceive();
    EXPECT_GE(pWSABUF->len, vecBytes.size());
    memcpy(pWSABUF->buf, vecBytes.data(), vecBytes.size());
    return wrapper.ReceiveCompleted(static_cast<uint32_t>(vecBytes.size()));
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void ReceiveWhole(CWSABUFWrapper& wrapper, const Bytes& vecBytes)
{
    wrapper.PrepareToReceive(static_cast<uint32_t>(vecBytes.size()));
    ASSERT_TRUE(Deliver(wrapper, vecBytes));
}

// Catches runtime_error alone, the type thrown for protocol and allocation failures. A
// logic_error, which reports misuse of the wrapper, passes through and fails the test. The text
// for the case without an exception matches no expected message, so a missing throw shows up in
// the comparison.
std::string ThrownText(const std::function<void()>& fnCall)
{
    try
    {
        fnCall();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace

TEST(WSABUFWrapperTest, IntegersGoMostSignificantByteFirstAndComeBack)
{
    // 258 is 0x0102, so its two bytes differ and a swapped order would show.
    CWSABUFWrapper wrapper(0, 1);
    wrapper.AppendU16(258);
    wrapper.AppendU32(0x01020304u);
    wrapper.AppendU8(0xFE);
    EXPECT_EQ((Bytes{0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0xFE}), BuiltBytes(wrapper));

    // The second wrapper is fed hand-written bytes, not the output of the first, so an error made
    // the same way in both directions can't cancel itself out.
    CWSABUFWrapper receiver(0, 1);
    ReceiveWhole(receiver, Bytes{0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0xFE});
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    receiver.ExtractNext(&u16);
    receiver.ExtractNext(&u32);
    receiver.ExtractNext(&u8);
    // 2 + 4 + 1 bytes have been taken, the whole message, so this returns the wrapper to eReset.
    receiver.DoneExtracting();
    EXPECT_EQ(258u, u16);
    EXPECT_EQ(0x01020304u, u32);
    EXPECT_EQ(0xFEu, u8);
    EXPECT_EQ(CWSABUFWrapper::eReset, receiver.GetState());
}

TEST(WSABUFWrapperTest, AnAddressWordIsReversedAsANumberAndKeptAsData)
{
    // 10.0.0.1 as the socket API keeps it: the bytes 0A 00 00 01 in memory.
    const uint8_t au8InMemory[4] = {0x0A, 0x00, 0x00, 0x01};
    uint32_t u32Address = 0;
    memcpy(&u32Address, au8InMemory, 4);

    CWSABUFWrapper wrapper(0, 1);
    // On a little-endian machine the four bytes load as the number 0x0100000A. AppendU32 writes
    // that number from its top byte down, giving 01 00 00 0A, while AppendData copies the memory
    // as it lies. An address already in network order must therefore go through AppendData to keep
    // its order on the wire.
    wrapper.AppendU32(u32Address);
    wrapper.AppendData(&u32Address, 4);
    EXPECT_EQ((Bytes{0x01, 0x00, 0x00, 0x0A, 0x0A, 0x00, 0x00, 0x01}), BuiltBytes(wrapper));
}

TEST(WSABUFWrapperTest, StringsCarryALengthAndNoTerminator)
{
    CWSABUFWrapper wrapper(0, 1);
    wrapper.AppendString("abc");
    // An empty string still takes its two length bytes, so the reader finds a length of 0 and not
    // a missing field.
    wrapper.AppendString("");
    EXPECT_EQ((Bytes{0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00}), BuiltBytes(wrapper));
}

TEST(WSABUFWrapperTest, AStringTooLongForItsLengthIsRefusedWholeNotTruncated)
{
    CWSABUFWrapper wrapper(0, 1);
    testsupport::CExpectAssertions expect;
    // 0x10000 characters is one more than a 16-bit length can state; cut to 16 bits it would be
    // written as 0.
    EXPECT_THROW(wrapper.AppendString(std::string(0x10000, 'x')), std::logic_error);
    // Still eReset: the length is checked before anything is appended, so no half-written string
    // stays behind.
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());
    EXPECT_EQ("String not too long", expect.Records().at(0).sName);
}

TEST(WSABUFWrapperTest, AGapIsFilledLaterThroughItsPointer)
{
    CWSABUFWrapper wrapper(0, 1);
    wrapper.AppendU8(0xAA);
    const uint32_t uStart = wrapper.GetCurrentAppendOfst();
    wrapper.AppendU16(0x0102);
    // Read before the gap is appended, so that the range ends where the gap begins and doesn't
    // include it.
    const uint32_t uEnd = wrapper.GetCurrentAppendOfst();
    // Both pointers are used with no append in between: an append can grow the block and move it,
    // which would leave earlier pointers dangling.
    uint8_t* pGap = wrapper.AppendGap(2);
    // The range between the two offsets is what a MAC would cover.
    const uint8_t* pRange = wrapper.GetPtrFromOffset(uStart);
    // The range holds 01 02, so the gap receives 01 ^ FF = FE and 02 ^ FF = FD.
    pGap[0] = static_cast<uint8_t>(pRange[0] ^ 0xFF);
    pGap[1] = static_cast<uint8_t>(pRange[uEnd - uStart - 1] ^ 0xFF);
    EXPECT_EQ(1u, uStart);
    EXPECT_EQ(3u, uEnd);
    EXPECT_EQ((Bytes{0xAA, 0x01, 0x02, 0xFE, 0xFD}), BuiltBytes(wrapper));
}

// The new size is the total needed plus half the old size. From 0, four bytes give 4 + 0 = 4; a
// fifth gives 5 + 2 = 7; and 100 bytes wanted in a block of 20 give 100 + 10 = 110.
TEST(WSABUFWrapperTest, BlocksGrowByWhatIsNeededPlusHalfTheirSize)
{
    CWSABUFWrapper fromNothing(0, 1);
    EXPECT_EQ(0u, fromNothing.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);
    fromNothing.AppendU32(1);
    EXPECT_EQ(4u, fromNothing.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);
    fromNothing.AppendU8(1);
    EXPECT_EQ(7u, fromNothing.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);

    CWSABUFWrapper receiving(20, 1);
    EXPECT_EQ(20u, receiving.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);
    receiving.PrepareToReceive(100);
    EXPECT_EQ(110u, receiving.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);
    // The entry offers the 100 bytes asked for, not the 110 allocated, so a receive can't run on
    // into the next message.
    EXPECT_EQ(100u, receiving.GetWSABUF(0).len);
}

// A size past 4 GiB fails as an allocation would; worked out in 32 bits it would wrap to a
// small block that the append then writes far beyond.
TEST(WSABUFWrapperTest, AGrowthPast4GiBFailsInsteadOfWrappingToASmallBlock)
{
    CWSABUFWrapper wrapper(64, 1);
    wrapper.AppendU32(1);
    // 4 bytes used plus 0xFFFFFFF0 is 0xFFFFFFF4, which still fits in 32 bits. Half the old block,
    // 32 more, makes 0x100000014, which would wrap to a block of 20 bytes.
    EXPECT_EQ("CWSABUFWrapper() failed to realloc() pMallocedDataBuffer.",
              ThrownText([&] { wrapper.AppendGap(0xFFFFFFF0u); }));
    // The failed growth must leave the old block, its recorded size and the append offset as they
    // were, so the message built so far can still be used.
    EXPECT_EQ(64u, wrapper.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);
    EXPECT_EQ(4u, wrapper.GetCurrentAppendOfst());
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x01}), BuiltBytes(wrapper));
}

TEST(WSABUFWrapperTest, AnEmptyWrapperReportsOffsetZeroAndIsReadyToBuild)
{
    CWSABUFWrapper wrapper(0, 1);
    // Not a plain getter: this one call takes the wrapper to eConfiguredForSend and gives it a
    // block, although it was built with size 0.
    EXPECT_EQ(0u, wrapper.GetCurrentAppendOfst());
    EXPECT_EQ(CWSABUFWrapper::eConfiguredForSend, wrapper.GetState());
    EXPECT_GE(wrapper.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer, 1u);
}

TEST(WSABUFWrapperTest, ABlockIsReusedAfterASendAndAfterExtraction)
{
    // The three messages take 4, 3 and 7 bytes. None outgrows 64, so there is no reason for the
    // block to move and its address can be compared at the end.
    CWSABUFWrapper wrapper(64, 1);
    const uint8_t* pBlock = wrapper.GetWSABUFInfo(0).m_pMallocedDataBuffer;
    wrapper.AppendU32(7);
    WSABUF* pWSABUF = wrapper.GetWSABUFsToSend();
    // Reporting the full length as sent resets the wrapper, which frees it for the receive that
    // follows.
    ASSERT_TRUE(wrapper.SendCompleted(pWSABUF->len));

    ReceiveWhole(wrapper, Bytes{1, 2, 3});
    uint8_t au8[3];
    wrapper.ExtractNext(au8, 3);
    wrapper.DoneExtracting();
    wrapper.AppendString("again");

    EXPECT_EQ(pBlock, wrapper.GetWSABUFInfo(0).m_pMallocedDataBuffer);
    EXPECT_EQ(64u, wrapper.GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer);
    EXPECT_EQ((Bytes{0x00, 0x05, 'a', 'g', 'a', 'i', 'n'}), BuiltBytes(wrapper));
}

TEST(WSABUFWrapperTest, ExtractingPastTheEndThrowsAndMovesNothing)
{
    struct SCase
    {
        const char* szItem;
        std::function<void(CWSABUFWrapper&)> fnExtract;
        const char* szText;
    };
    // The lambdas in the table hold references to these, so they must be declared before it and
    // outlive it.
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t au8[8];
    // Each case runs against the three bytes 0A 0B 0C and asks for more than remains. The first
    // two take 3 and 2 bytes beforehand, so that the failing call finds 0 and 1 left.
    const SCase aCases[] = {
        {"u8 after three", [&](CWSABUFWrapper& w) { uint8_t a[3]; w.ExtractNext(a, 3); w.ExtractNext(&u8); },
         "ProtocolError - Not enough data for ExtractNext(u8)"},
        {"u16 after two", [&](CWSABUFWrapper& w) { w.ExtractNext(&u16); w.ExtractNext(&u16); },
         "ProtocolError - Not enough data for ExtractNext(u16)"},
        {"u32", [&](CWSABUFWrapper& w) { w.ExtractNext(&u32); }, "ProtocolError - Not enough data for ExtractNext(u32)"},
        {"four bytes", [&](CWSABUFWrapper& w) { w.ExtractNext(au8, 4); },
         "ProtocolError - Not enough data for ExtractNext(ptr,len)"},
        {"gap of four", [&](CWSABUFWrapper& w) { w.ExtractGap(4); }, "ProtocolError - Not enough data for ExtractGap()"},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szItem);
        CWSABUFWrapper wrapper(0, 1);
        ReceiveWhole(wrapper, Bytes{0x0A, 0x0B, 0x0C});
        const uint8_t* pBefore = nullptr;
        const std::string sText = ThrownText([&] {
            try
            {
                testCase.fnExtract(wrapper);
            }
            catch (...)
            {
                pBefore = wrapper.GetCurrentExtractionPoint();
                // Rethrown so that ThrownText still receives the message.
                throw;
            }
        });
        EXPECT_EQ(testCase.szText, sText);
        ASSERT_NE(nullptr, pBefore);
        EXPECT_EQ(pBefore, wrapper.GetCurrentExtractionPoint());
    }

    // The bytes that were not taken are still there.
    CWSABUFWrapper wrapper(0, 1);
    ReceiveWhole(wrapper, Bytes{0x0A, 0x0B, 0x0C});
    // Four bytes are wanted and three are there. Had the refused call moved the extraction point,
    // the three-byte extraction after it would run short.
    EXPECT_THROW(wrapper.ExtractNext(&u32), std::runtime_error);
    wrapper.ExtractNext(au8, 3);
    EXPECT_EQ(0x0C, au8[2]);
    wrapper.DoneExtracting();
}

TEST(WSABUFWrapperTest, BytesLeftOverAreAProtocolError)
{
    CWSABUFWrapper wrapper(0, 1);
    ReceiveWhole(wrapper, Bytes{1, 2, 3, 4});
    uint8_t au8[3];
    wrapper.ExtractNext(au8, 3);
    EXPECT_EQ("ProtocolError - Message not fully consumed", ThrownText([&] { wrapper.DoneExtracting(); }));
    // The refusal doesn't reset the wrapper: it stays in extraction with one byte unread.
    EXPECT_EQ(CWSABUFWrapper::eExtracting, wrapper.GetState());
}

TEST(WSABUFWrapperTest, APartialSendLeavesExactlyTheUnsentTail)
{
    CWSABUFWrapper wrapper(0, 1);
    // Every byte holds its own offset, so the first pending byte tells where the unsent tail
    // begins.
    for (uint8_t u = 0; u < 10; ++u)
        wrapper.AppendU8(u);
    const uint8_t* pStart = wrapper.GetPtrFromOffset(0);
    WSABUF* pWSABUF = wrapper.GetWSABUFsToSend();
    ASSERT_EQ(1u, wrapper.GetNumWSABUFsToSend());
    EXPECT_EQ(10u, pWSABUF->len);

    // SendCompleted takes the count of this send alone, not a running total: 10 - 3 leaves 7, 7 -
    // 6 leaves 1, and the last byte completes the message.
    EXPECT_FALSE(wrapper.SendCompleted(3));
    EXPECT_EQ(CWSABUFWrapper::eDonePartialSend, wrapper.GetState());
    // After a partial send the rest is fetched with GetPendingWSABUFs, whose entry has moved on by
    // the bytes already sent.
    WSABUF* pPending = wrapper.GetPendingWSABUFs();
    EXPECT_EQ(reinterpret_cast<const char*>(pStart + 3), pPending->buf);
    EXPECT_EQ(7u, pPending->len);
    EXPECT_EQ(3, pPending->buf[0]);

    EXPECT_FALSE(wrapper.SendCompleted(6));
    EXPECT_EQ(1u, wrapper.GetPendingWSABUFs()->len);
    EXPECT_TRUE(wrapper.SendCompleted(1));
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());
}

TEST(WSABUFWrapperTest, AReceiveInPiecesCompletesOnlyWithTheLastByte)
{
    CWSABUFWrapper wrapper(0, 1);
    wrapper.PrepareToReceive(6);
    EXPECT_FALSE(Deliver(wrapper, Bytes{0x00, 0x00}));
    EXPECT_EQ(CWSABUFWrapper::eDonePartialReceive, wrapper.GetState());
    EXPECT_EQ(4u, wrapper.GetWSABUF(0).len);
    EXPECT_FALSE(Deliver(wrapper, Bytes{0x01}));
    // The pieces are 2, 1 and 3 bytes long, so the u32 read below begins in the second piece and
    // ends in the third.
    EXPECT_TRUE(Deliver(wrapper, Bytes{0x02, 0x03, 0x04}));
    EXPECT_EQ(CWSABUFWrapper::eCompletedReceive, wrapper.GetState());
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    wrapper.ExtractNext(&u16);
    wrapper.ExtractNext(&u32);
    wrapper.DoneExtracting();
    EXPECT_EQ(0u, u16);
    EXPECT_EQ(0x01020304u, u32);
}

// Wrong use by the caller throws logic_error and records a named assertion, unlike bad data from
// the peer, which throws runtime_error. Each case gets a new wrapper, since the misuse leaves the
// old one in the middle of an operation.
TEST(WSABUFWrapperTest, MisuseIsReportedAndRefused)
{
    struct SCase
    {
        const char* szName;
        std::function<void(CWSABUFWrapper&)> fnMisuse;
    };
    // The offset case asks for offset 1 of a one-byte message: the end itself is already outside
    // the valid area. The send count case reports 2 bytes sent out of 1.
    const SCase aCases[] = {
        {"Allowed to append", [](CWSABUFWrapper& w) { w.PrepareToReceive(4); w.AppendU8(1); }},
        {"Allowed to extract", [](CWSABUFWrapper& w) { uint8_t u8; w.AppendU8(1); w.ExtractNext(&u8); }},
        {"Allowed to send", [](CWSABUFWrapper& w) { w.GetWSABUFsToSend(); }},
        {"Offset in valid area", [](CWSABUFWrapper& w) { w.AppendU8(1); w.GetPtrFromOffset(1); }},
        {"Valid uNumBytesSent", [](CWSABUFWrapper& w) { w.AppendU8(1); w.GetWSABUFsToSend(); w.SendCompleted(2); }},
        {"Not already prepared to receive", [](CWSABUFWrapper& w) { w.PrepareToReceive(4); w.PrepareToReceive(4); }},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szName);
        CWSABUFWrapper wrapper(0, 1);
        testsupport::CExpectAssertions expect;
        EXPECT_THROW(testCase.fnMisuse(wrapper), std::logic_error);
        // Stops the test here when nothing was recorded, because back() needs at least one record.
        ASSERT_GE(expect.Count(), 1u);
        EXPECT_EQ(testCase.szName, expect.Records().back().sName);
    }
}

// Frames of a u16 length (most significant byte first) and that many bytes, into slot 0.
TEST(WSABUFWrapperTest, LengthPrefixedFramesAreFoundAcrossAndWithinReceives)
{
    CWSABUFWrapper wrapper(8, 1);
    uint8_t au8[4];

    // A prefix split over two receives; the frame ends exactly at the end of the block.
    wrapper.PrepareToReceiveLengthPrefixedMsgs();
    // One byte of the two-byte prefix: the length isn't known yet, so the receive isn't complete.
    EXPECT_FALSE(Deliver(wrapper, Bytes{0x00}));
    // The block now holds 7 of its 8 bytes: a prefix, abc, and the prefix of the next frame. True
    // means that the first frame is whole, whatever else came with it.
    EXPECT_TRUE(Deliver(wrapper, Bytes{0x03, 'a', 'b', 'c', 0x00, 0x01}));
    EXPECT_EQ(CWSABUFWrapper::eCompletedReceiveLengthPrefixedMsg, wrapper.GetState());
    wrapper.ExtractNext(au8, 3);
    EXPECT_EQ(0, memcmp(au8, "abc", 3));
    wrapper.DoneExtracting();
    // Bytes left behind a frame are no error in this mode. The state tells the caller to call
    // ProcessLengthPrefix before receiving again.
    EXPECT_EQ(CWSABUFWrapper::eFinishedExtractingLengthPrefixedMsg, wrapper.GetState());
    // 0 means that the next frame isn't whole yet. Its one byte goes to offset 7 and ends exactly
    // at 8, so nothing is moved and one byte of room is offered.
    EXPECT_EQ(0u, wrapper.ProcessLengthPrefix());
    EXPECT_EQ(1u, wrapper.GetWSABUF(0).len);
    EXPECT_TRUE(Deliver(wrapper, Bytes{'z'}));
    wrapper.ExtractNext(au8, 1);
    EXPECT_EQ('z', au8[0]);
    wrapper.DoneExtracting();
    // Nothing follows this frame in the block, so the wrapper resets and must be prepared again
    // before the next receive.
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());

    // Two whole frames in one receive: the second is found without another receive.
    wrapper.PrepareToReceiveLengthPrefixedMsgs();
    EXPECT_TRUE(Deliver(wrapper, Bytes{0x00, 0x01, 'a', 0x00, 0x01, 'b'}));
    wrapper.ExtractNext(au8, 1);
    wrapper.DoneExtracting();
    EXPECT_EQ(1u, wrapper.ProcessLengthPrefix());
    EXPECT_EQ(CWSABUFWrapper::eCompleteLengthPrefixedMsgAlreadyInBuffer, wrapper.GetState());
    // No bytes are delivered here. The call only reports the frame that ProcessLengthPrefix found,
    // with the same count, to open it for extraction.
    EXPECT_TRUE(wrapper.ReceiveCompleted(1));
    wrapper.ExtractNext(au8, 1);
    EXPECT_EQ('b', au8[0]);
    wrapper.DoneExtracting();
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());

    // A frame that would end past the block is moved to the block's start to be completed.
    wrapper.PrepareToReceiveLengthPrefixedMsgs();
    EXPECT_TRUE(Deliver(wrapper, Bytes{0x00, 0x01, 'q', 0x00, 0x04, 'x'}));
    wrapper.ExtractNext(au8, 1);
    wrapper.DoneExtracting();
    // The second body starts at offset 5 and needs 4 bytes, so it would end at 9 in a block of 8.
    // Its one byte, x, is moved to offset 0.
    EXPECT_EQ(0u, wrapper.ProcessLengthPrefix());
    const uint8_t* pBlock = wrapper.GetWSABUFInfo(0).m_pMallocedDataBuffer;
    EXPECT_EQ(reinterpret_cast<const char*>(pBlock + 1), wrapper.GetWSABUF(0).buf);
    // All the room behind x is offered, not just the 3 bytes this frame lacks, so later frames can
    // arrive in the same receive.
    EXPECT_EQ(7u, wrapper.GetWSABUF(0).len);
    EXPECT_TRUE(Deliver(wrapper, Bytes{'y', 'z', 'w'}));
    uint32_t u32 = 0;
    wrapper.ExtractNext(&u32);
    EXPECT_EQ(0x78797A77u, u32);
    wrapper.DoneExtracting();
    EXPECT_EQ(CWSABUFWrapper::eReset, wrapper.GetState());
}

TEST(WSABUFWrapperTest, ALengthPrefixOfZeroOrBeyondTheBlockIsRefused)
{
    // A length of 0 has no body, 9 is one more than the block of 8 holds, and 0xFFFF is the
    // largest a prefix can state. Each is refused as soon as the two prefix bytes are in, before
    // any body is awaited.
    for (const Bytes& vecPrefix : {Bytes{0x00, 0x00}, Bytes{0x00, 0x09}, Bytes{0xFF, 0xFF}})
    {
        CWSABUFWrapper wrapper(8, 1);
        wrapper.PrepareToReceiveLengthPrefixedMsgs();
        EXPECT_EQ("ProtocolError - Bad message LengthPrefix", ThrownText([&] { Deliver(wrapper, vecPrefix); }));
    }
    // Exactly the block's size fits.
    CWSABUFWrapper wrapper(8, 1);
    wrapper.PrepareToReceiveLengthPrefixedMsgs();
    // Prefix and body together are 10 bytes, more than the block. It works because the body is
    // moved over the prefix: its 6 bytes go to the start and leave room for the last 2.
    EXPECT_FALSE(Deliver(wrapper, Bytes{0x00, 0x08, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(Deliver(wrapper, Bytes{7, 8}));
}
