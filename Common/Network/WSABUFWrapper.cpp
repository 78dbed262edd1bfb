/*
 * Builds outgoing messages and takes incoming ones apart in malloc'd blocks, one per slot, and
 * describes them to Winsock through a parallel array of WSABUFs. A send runs from the appends to
 * GetWSABUFsToSend and then SendCompleted until that returns true. A receive runs from a prepare
 * call through GetWSABUFsToReceive and ReceiveCompleted to the extractions and DoneExtracting.
 * m_eState enforces this order, and multi-byte numbers travel high byte first. For length-prefixed
 * messages slot 0 serves as a stream buffer that may hold several of them, and ProcessLengthPrefix
 * finds the next one.
 */
#include "Common/Network/WSABUFWrapper.h"

#include "Common/Misc/Assert.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

// A broken precondition is reported like every other, but the call does not go on: every
// one of them guards a pointer or a count that would otherwise reach memory outside a block.
#define WRAPPER_REQUIRE(name, cond)                                                                       \
    do                                                                                                    \
    {                                                                                                     \
        if (!(cond))                                                                                      \
        {                                                                                                 \
            ::common::CAssertDispatcher::GetInstance().AssertPreCondition(name, #cond, TAVON_ASSERT_FILE, \
                                                                          __LINE__);                      \
            throw std::logic_error(std::string("CWSABUFWrapper: ") + name);                              \
        }                                                                                                 \
    } while (0)

namespace {

const char sc_szMallocFailed[] = "CWSABUFWrapper() failed to malloc() pMallocedDataBuffer.";
const char sc_szReallocFailed[] = "CWSABUFWrapper() failed to realloc() pMallocedDataBuffer.";

// A slot being filled by appends stays unset in this sense until GetWSABUFsToSend describes it, so
// a set WSABUF means the slot is already taken for something else.
bool IsWSABUFUnset(const WSABUF& wsabuf)
{
    return wsabuf.buf == nullptr && wsabuf.len == 0;
}

} // namespace

// Only slot 0 can get its block here; a slot without one gets it from ReserveSpace. The vectors
// are filled before the malloc, so a throw from them cannot leak the block: the destructor does
// not run for a constructor that throws.
CWSABUFWrapper::CWSABUFWrapper(uint32_t uInitialBufferSize, uint32_t uNumInitialWSABUFs)
    : m_eState(eReset),
      m_uCurrentOrFinalPreparedWSABUFIdx(0),
      m_uNextIncompleteSendOrReceiveWSABUFIdx(0),
      m_u16SizeOfLengthPrefixedMsg(0),
      m_pReceivedEnd(nullptr)
{
    WRAPPER_REQUIRE("Valid uNumInitialWSABUFs", uNumInitialWSABUFs >= 1);
    WSABUF emptyWSABUF;
    emptyWSABUF.len = 0;
    emptyWSABUF.buf = nullptr;
    m_vecWSABUF.assign(uNumInitialWSABUFs, emptyWSABUF);
    CWSABUFInfo emptyInfo = {0, nullptr, nullptr, nullptr};
    m_vecWSABUFInfo.assign(uNumInitialWSABUFs, emptyInfo);
    if (uInitialBufferSize != 0)
    {
        uint8_t* pBuffer = static_cast<uint8_t*>(malloc(uInitialBufferSize));
        if (pBuffer == nullptr)
            throw std::runtime_error(sc_szMallocFailed);
        m_vecWSABUFInfo[0].m_pMallocedDataBuffer = pBuffer;
        m_vecWSABUFInfo[0].m_uSizeOfMallocedDataBuffer = uInitialBufferSize;
    }
    AssertInvariant();
}

// Frees through the infos and not through WSABUF.buf, which moves forward as bytes are
// transferred. A slot without a block holds null, which free ignores.
CWSABUFWrapper::~CWSABUFWrapper()
{
    for (CWSABUFInfo& info : m_vecWSABUFInfo)
        free(info.m_pMallocedDataBuffer);
}

// The next index may stand one past the current one, which means that no slot is left to transfer.
void CWSABUFWrapper::AssertInvariant() const
{
    ASSERT_CLASS_INVARIANT("Same number of WSABUFs and infos", m_vecWSABUF.size() == m_vecWSABUFInfo.size());
    ASSERT_CLASS_INVARIANT("Valid current WSABUF index", m_uCurrentOrFinalPreparedWSABUFIdx < m_vecWSABUF.size());
    ASSERT_CLASS_INVARIANT("Valid next WSABUF index",
                           m_uNextIncompleteSendOrReceiveWSABUFIdx <= m_uCurrentOrFinalPreparedWSABUFIdx + 1);
}

// The block and its size stay, so the slot's next message reuses the memory.
void CWSABUFWrapper::ResetSlot(uint32_t uIdx)
{
    m_vecWSABUFInfo[uIdx].m_pMsgCursor = nullptr;
    m_vecWSABUFInfo[uIdx].m_pMsgEnd = nullptr;
    m_vecWSABUF[uIdx].buf = nullptr;
    m_vecWSABUF[uIdx].len = 0;
}

// Accepts every state and drops whatever is unsent or unread. Pointers from AppendGap or
// ExtractGap must not be used afterwards, as the next message overwrites the same blocks.
void CWSABUFWrapper::Reset()
{
    m_eState = eReset;
    m_uCurrentOrFinalPreparedWSABUFIdx = 0;
    m_uNextIncompleteSendOrReceiveWSABUFIdx = 0;
    // Every slot, not only the first: a later message must not inherit a pointer into a block
    // that a grown neighbour no longer describes.
    for (uint32_t uIdx = 0; uIdx < m_vecWSABUF.size(); ++uIdx)
        ResetSlot(uIdx);
    m_u16SizeOfLengthPrefixedMsg = 0;
    m_pReceivedEnd = nullptr;
}

// Makes room behind m_pMsgEnd in the current slot but does not advance it: the caller writes the
// bytes and moves the pointer. The block may move, so pointers taken into it earlier are void
// after this call, while offsets stay good.
void CWSABUFWrapper::ReserveSpace(uint32_t uNumBytesRequired)
{
    WRAPPER_REQUIRE("Valid uNumBytesRequired", uNumBytesRequired >= 1);
    // In that mode m_pReceivedEnd and the WSABUF point into the block as well, and a realloc would
    // leave them dangling.
    WRAPPER_REQUIRE("Not receiving length-prefixed messages", m_pReceivedEnd == nullptr);
    WRAPPER_REQUIRE("SetExternalDataToSend not used previously",
                    IsWSABUFUnset(m_vecWSABUF[m_uCurrentOrFinalPreparedWSABUFIdx]));
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    if (info.m_pMallocedDataBuffer == nullptr)
    {
        uint8_t* pBuffer = static_cast<uint8_t*>(malloc(uNumBytesRequired));
        if (pBuffer == nullptr)
            throw std::runtime_error(sc_szMallocFailed);
        info.m_pMallocedDataBuffer = pBuffer;
        info.m_uSizeOfMallocedDataBuffer = uNumBytesRequired;
        info.m_pMsgCursor = pBuffer;
        info.m_pMsgEnd = pBuffer;
        return;
    }
    // The block comes from the constructor or an earlier message and has no message in it yet, so
    // this one starts at its front.
    if (info.m_pMsgEnd == nullptr)
    {
        info.m_pMsgCursor = info.m_pMallocedDataBuffer;
        info.m_pMsgEnd = info.m_pMallocedDataBuffer;
    }
    const uint32_t uEndOfst = static_cast<uint32_t>(info.m_pMsgEnd - info.m_pMallocedDataBuffer);
    if (static_cast<uint64_t>(uEndOfst) + uNumBytesRequired <= info.m_uSizeOfMallocedDataBuffer)
        return;
    // The new size includes half the old one as spare room, so that a run of small appends does
    // not call realloc each time. A block of 100 bytes with 90 used and 20 more needed grows to 90
    // + 20 + 50 = 160.
    const uint32_t uCursorOfst = static_cast<uint32_t>(info.m_pMsgCursor - info.m_pMallocedDataBuffer);
    // Worked out in 64 bits: a size that does not fit 32 bits fails like an allocation would,
    // instead of wrapping to a small block that the append then overruns.
    const uint64_t u64NewSize =
        static_cast<uint64_t>(uEndOfst) + uNumBytesRequired + info.m_uSizeOfMallocedDataBuffer / 2;
    if (u64NewSize > 0xFFFFFFFFu)
        throw std::runtime_error(sc_szReallocFailed);
    // The old pointers are dropped before the call: only the offsets survive it.
    uint8_t* pOld = info.m_pMallocedDataBuffer;
    info.m_pMsgCursor = nullptr;
    info.m_pMsgEnd = nullptr;
    uint8_t* pNew = static_cast<uint8_t*>(realloc(pOld, static_cast<size_t>(u64NewSize)));
    // A failed realloc leaves the old block in place, so the pointers are restored and the message
    // built so far survives the exception.
    if (pNew == nullptr)
    {
        info.m_pMsgCursor = pOld + uCursorOfst;
        info.m_pMsgEnd = pOld + uEndOfst;
        throw std::runtime_error(sc_szReallocFailed);
    }
    info.m_pMallocedDataBuffer = pNew;
    info.m_uSizeOfMallocedDataBuffer = static_cast<uint32_t>(u64NewSize);
    info.m_pMsgCursor = pNew + uCursorOfst;
    info.m_pMsgEnd = pNew + uEndOfst;
}

// The state changes only after ReserveSpace has succeeded, so a throw leaves it as it was. Once
// GetWSABUFsToSend has been called, appends are refused until the send completes or Reset is
// called.
void CWSABUFWrapper::BeginAppend(uint32_t uNumBytesRequired)
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to append", m_eState == eReset || m_eState == eConfiguredForSend);
    ReserveSpace(uNumBytesRequired);
    m_eState = eConfiguredForSend;
}

void CWSABUFWrapper::AppendU8(uint8_t u8Value)
{
    BeginAppend(1);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    *info.m_pMsgEnd++ = u8Value;
}

// Shifting gives the same byte order on every machine: 0x1234 goes out as 12 34.
void CWSABUFWrapper::AppendU16(uint16_t u16Value)
{
    BeginAppend(2);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    *info.m_pMsgEnd++ = static_cast<uint8_t>(u16Value >> 8);
    *info.m_pMsgEnd++ = static_cast<uint8_t>(u16Value);
}

void CWSABUFWrapper::AppendU32(uint32_t u32Value)
{
    BeginAppend(4);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    *info.m_pMsgEnd++ = static_cast<uint8_t>(u32Value >> 24);
    *info.m_pMsgEnd++ = static_cast<uint8_t>(u32Value >> 16);
    *info.m_pMsgEnd++ = static_cast<uint8_t>(u32Value >> 8);
    *info.m_pMsgEnd++ = static_cast<uint8_t>(u32Value);
}

// Writes a two-byte length and then the characters without a closing zero: "abc" becomes 00 03 61
// 62 63, and an empty string becomes 00 00.
void CWSABUFWrapper::AppendString(const std::string& sValue)
{
    // The prefix has 16 bits. A longer string would go out with a truncated length, and the reader
    // would lose its place in the message.
    WRAPPER_REQUIRE("String not too long", sValue.size() <= 0xFFFF);
    const uint32_t uLength = static_cast<uint32_t>(sValue.size());
    // Prefix and text are reserved together, so a failed allocation cannot leave a length without
    // its text. The sum is at most 65537.
    BeginAppend(uLength + 2);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    *info.m_pMsgEnd++ = static_cast<uint8_t>(uLength >> 8);
    *info.m_pMsgEnd++ = static_cast<uint8_t>(uLength);
    if (uLength != 0)
        memcpy(info.m_pMsgEnd, sValue.data(), uLength);
    info.m_pMsgEnd += uLength;
}

// The bytes are copied, so the caller may release pData afterwards. pData must not point into this
// slot's own block, because BeginAppend may move that block before the copy.
void CWSABUFWrapper::AppendData(const void* pData, uint32_t uSizeofData)
{
    WRAPPER_REQUIRE("Valid pData", pData != nullptr);
    WRAPPER_REQUIRE("Valid uSizeofData", uSizeofData >= 1);
    BeginAppend(uSizeofData);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    memcpy(info.m_pMsgEnd, pData, uSizeofData);
    info.m_pMsgEnd += uSizeofData;
}

// Leaves room to be filled in later; the bytes are not initialised. The pointer holds only until
// the next call that reserves space. To fill the gap after further appends, take
// GetCurrentAppendOfst before it and pass that offset to GetPtrFromOffset.
uint8_t* CWSABUFWrapper::AppendGap(uint32_t uSizeofGap)
{
    WRAPPER_REQUIRE("Valid uSizeofGap", uSizeofGap >= 1);
    BeginAppend(uSizeofGap);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    uint8_t* pGap = info.m_pMsgEnd;
    info.m_pMsgEnd += uSizeofGap;
    return pGap;
}

// Returns the distance from the message's start to the next append. The one byte is reserved, not
// written: it makes sure the pointers are set even before the first append. The call also moves
// the wrapper to eConfiguredForSend.
uint32_t CWSABUFWrapper::GetCurrentAppendOfst()
{
    BeginAppend(1);
    const CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    return static_cast<uint32_t>(info.m_pMsgEnd - info.m_pMsgCursor);
}

uint8_t* CWSABUFWrapper::GetPtrFromOffset(uint32_t uOffset)
{
    WRAPPER_REQUIRE("Allowed to get ptr from offset", m_eState == eConfiguredForSend);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    // The offset must name a byte already appended: after 6 bytes, 5 is accepted and 6 is not. The
    // caller must keep the rest of its write inside the message too.
    WRAPPER_REQUIRE("Offset in valid area", uOffset < static_cast<uint32_t>(info.m_pMsgEnd - info.m_pMsgCursor));
    return info.m_pMsgCursor + uOffset;
}

// Closes the message for appending and returns the first slot to send. It works once per message,
// since it leaves eConfiguredForSend; after a partial send, GetPendingWSABUFs returns what
// remains.
WSABUF* CWSABUFWrapper::GetWSABUFsToSend()
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to send", m_eState == eConfiguredForSend &&
                                           m_uNextIncompleteSendOrReceiveWSABUFIdx <= m_uCurrentOrFinalPreparedWSABUFIdx);
    WSABUF& current = m_vecWSABUF[m_uCurrentOrFinalPreparedWSABUFIdx];
    // Appended data is known only to the info so far, so the WSABUF is derived from it here. One
    // that is already set is left as it is.
    if (IsWSABUFUnset(current))
    {
        const CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
        WRAPPER_REQUIRE("Only Append() has been used", info.m_pMsgCursor != nullptr && info.m_pMsgEnd != nullptr);
        current.buf = reinterpret_cast<char*>(info.m_pMsgCursor);
        current.len = static_cast<ULONG>(info.m_pMsgEnd - info.m_pMsgCursor);
    }
    // Empty slots are refused because SendCompleted expects each slot to offer at least one byte.
    // GetCurrentAppendOfst with no append after it would lead to such a slot.
    for (uint32_t uIdx = m_uNextIncompleteSendOrReceiveWSABUFIdx; uIdx <= m_uCurrentOrFinalPreparedWSABUFIdx; ++uIdx)
        WRAPPER_REQUIRE("WSABUF contains data", m_vecWSABUF[uIdx].buf != nullptr && m_vecWSABUF[uIdx].len > 0);
    m_eState = eDonePartialSend;
    return &m_vecWSABUF[m_uNextIncompleteSendOrReceiveWSABUFIdx];
}

// Changes no state, so it can be called again after each partial transfer. Use it with the
// matching count method.
WSABUF* CWSABUFWrapper::GetPendingWSABUFs()
{
    WRAPPER_REQUIRE("Send or receive under way",
                    (m_eState == eDonePartialSend || m_eState == eDonePartialReceive ||
                     m_eState == eDonePartialReceiveLengthPrefixedMsg) &&
                        m_uNextIncompleteSendOrReceiveWSABUFIdx <= m_uCurrentOrFinalPreparedWSABUFIdx);
    return &m_vecWSABUF[m_uNextIncompleteSendOrReceiveWSABUFIdx];
}

// Both ends are included: with next index 1 and current index 2 there are 2 slots.
uint32_t CWSABUFWrapper::GetNumWSABUFsToSend() const
{
    return m_uCurrentOrFinalPreparedWSABUFIdx - m_uNextIncompleteSendOrReceiveWSABUFIdx + 1;
}

// Moves the WSABUFs past the bytes sent, so the next send can use them directly. Of two slots with
// 10 and 20 bytes, 15 sent bytes empty slot 0 and leave 15 in slot 1, and the result is false.
// True means that everything went out and the wrapper has been reset for a new message.
bool CWSABUFWrapper::SendCompleted(uint32_t uNumBytesSent)
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to send", m_eState == eDonePartialSend);
    WRAPPER_REQUIRE("Valid uNumBytesSent", uNumBytesSent >= 1);
    uint32_t uIdx = m_uNextIncompleteSendOrReceiveWSABUFIdx;
    // Strictly greater: a count that ends exactly on a slot's end falls through to the code below,
    // which tells the last slot from one with a successor.
    while (uNumBytesSent > m_vecWSABUF[uIdx].len)
    {
        // A count larger than what was offered would walk past the last slot.
        WRAPPER_REQUIRE("Valid uNumBytesSent", uIdx < m_uCurrentOrFinalPreparedWSABUFIdx);
        uNumBytesSent -= m_vecWSABUF[uIdx].len;
        m_vecWSABUF[uIdx].buf += m_vecWSABUF[uIdx].len;
        m_vecWSABUF[uIdx].len = 0;
        m_uNextIncompleteSendOrReceiveWSABUFIdx = ++uIdx;
    }
    m_vecWSABUF[uIdx].buf += uNumBytesSent;
    m_vecWSABUF[uIdx].len -= uNumBytesSent;
    if (m_vecWSABUF[uIdx].len != 0)
        return false;
    if (uIdx == m_uCurrentOrFinalPreparedWSABUFIdx)
    {
        Reset();
        return true;
    }
    m_uNextIncompleteSendOrReceiveWSABUFIdx = uIdx + 1;
    WRAPPER_REQUIRE("WSABUF contains data", m_vecWSABUF[uIdx + 1].len > 0);
    return false;
}

// Asks for exactly uNumBytes in the current slot; ReceiveCompleted stays false until they have
// arrived.
void CWSABUFWrapper::PrepareToReceive(uint32_t uNumBytes)
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to prepare for receive", m_eState == eReset || m_eState == ePreparingToReceive);
    const CWSABUFInfo& info = m_vecWSABUFInfo[m_uCurrentOrFinalPreparedWSABUFIdx];
    WRAPPER_REQUIRE("Not already prepared to receive",
                    IsWSABUFUnset(m_vecWSABUF[m_uCurrentOrFinalPreparedWSABUFIdx]) && info.m_pMsgCursor == nullptr &&
                        info.m_pMsgEnd == nullptr);
    // Must come before the WSABUF is filled, since ReserveSpace refuses a slot whose WSABUF is set
    // and may move the block. info is a reference, so the lines below see the new address.
    ReserveSpace(uNumBytes);
    WSABUF& wsabuf = m_vecWSABUF[m_uCurrentOrFinalPreparedWSABUFIdx];
    wsabuf.buf = reinterpret_cast<char*>(info.m_pMallocedDataBuffer);
    wsabuf.len = uNumBytes;
    m_eState = ePreparingToReceive;
}

// Offers the whole block, so one receive may bring part of a message or several. A non-null
// m_pReceivedEnd marks this mode until the next Reset. The block does not grow meanwhile, so its
// present size limits the longest message.
void CWSABUFWrapper::PrepareToReceiveLengthPrefixedMsgs()
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to prepare for receive", m_eState == eReset);
    CWSABUFInfo& info = m_vecWSABUFInfo[0];
    WRAPPER_REQUIRE("Slot 0 has a block", info.m_pMallocedDataBuffer != nullptr && info.m_uSizeOfMallocedDataBuffer > 0);
    info.m_pMsgCursor = info.m_pMallocedDataBuffer;
    info.m_pMsgEnd = info.m_pMallocedDataBuffer;
    m_pReceivedEnd = info.m_pMallocedDataBuffer;
    m_u16SizeOfLengthPrefixedMsg = 0;
    m_vecWSABUF[0].buf = reinterpret_cast<char*>(info.m_pMallocedDataBuffer);
    m_vecWSABUF[0].len = info.m_uSizeOfMallocedDataBuffer;
    m_eState = ePreparingToReceiveLengthPrefixedMsg;
}

// The state becomes a receive under way before any byte has arrived. Calling again after a partial
// receive returns the remaining room.
WSABUF* CWSABUFWrapper::GetWSABUFsToReceive()
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to receive",
                    (m_eState == ePreparingToReceive || m_eState == eDonePartialReceive ||
                     m_eState == ePreparingToReceiveLengthPrefixedMsg ||
                     m_eState == eDonePartialReceiveLengthPrefixedMsg) &&
                        m_uNextIncompleteSendOrReceiveWSABUFIdx <= m_uCurrentOrFinalPreparedWSABUFIdx);
    if (m_eState == ePreparingToReceive || m_eState == eDonePartialReceive)
        m_eState = eDonePartialReceive;
    else
        m_eState = eDonePartialReceiveLengthPrefixedMsg;
    return &m_vecWSABUF[m_uNextIncompleteSendOrReceiveWSABUFIdx];
}

uint32_t CWSABUFWrapper::GetNumWSABUFsToReceive() const
{
    return m_uCurrentOrFinalPreparedWSABUFIdx - m_uNextIncompleteSendOrReceiveWSABUFIdx + 1;
}

// False means that more must be received, true that extraction may begin. A count of 0, with which
// a stream socket reports that the peer has closed, must be handled by the caller first.
bool CWSABUFWrapper::ReceiveCompleted(uint32_t uNumBytesReceived)
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to receive", m_eState == eDonePartialReceive ||
                                              m_eState == eDonePartialReceiveLengthPrefixedMsg ||
                                              m_eState == eCompleteLengthPrefixedMsgAlreadyInBuffer);
    // ProcessLengthPrefix found this message among bytes received earlier, so no receive is needed
    // and the count is ignored.
    if (m_eState == eCompleteLengthPrefixedMsgAlreadyInBuffer)
        return true;
    WRAPPER_REQUIRE("Valid uNumBytesReceived", uNumBytesReceived >= 1);
    if (m_eState == eDonePartialReceiveLengthPrefixedMsg)
    {
        WRAPPER_REQUIRE("Valid uNumBytesReceived", uNumBytesReceived <= m_vecWSABUF[0].len);
        // One receive may hold the tail of one message and the start of the next, so only the end
        // of the received bytes moves here and ProcessLengthPrefix finds the boundaries.
        m_pReceivedEnd += uNumBytesReceived;
        return ProcessLengthPrefix() != 0;
    }
    WRAPPER_REQUIRE("Not receiving length-prefixed messages", m_u16SizeOfLengthPrefixedMsg == 0);
    uint32_t uIdx = m_uNextIncompleteSendOrReceiveWSABUFIdx;
    while (uNumBytesReceived > m_vecWSABUF[uIdx].len)
    {
        WRAPPER_REQUIRE("Valid uNumBytesReceived", uIdx < m_uCurrentOrFinalPreparedWSABUFIdx);
        uNumBytesReceived -= m_vecWSABUF[uIdx].len;
        m_vecWSABUF[uIdx].buf += m_vecWSABUF[uIdx].len;
        m_vecWSABUF[uIdx].len = 0;
        m_vecWSABUFInfo[uIdx].m_pMsgEnd = reinterpret_cast<uint8_t*>(m_vecWSABUF[uIdx].buf);
        m_uNextIncompleteSendOrReceiveWSABUFIdx = ++uIdx;
    }
    m_vecWSABUF[uIdx].buf += uNumBytesReceived;
    m_vecWSABUF[uIdx].len -= uNumBytesReceived;
    if (m_vecWSABUF[uIdx].len != 0)
        return false;
    // m_pMsgCursor still stands at the block's start, so moving the end here opens the whole slot
    // for extraction.
    m_vecWSABUFInfo[uIdx].m_pMsgEnd = reinterpret_cast<uint8_t*>(m_vecWSABUF[uIdx].buf);
    if (uIdx == m_uCurrentOrFinalPreparedWSABUFIdx)
    {
        // Extraction uses the same index, so it goes back to the first slot.
        m_uNextIncompleteSendOrReceiveWSABUFIdx = 0;
        m_eState = eCompletedReceive;
        return true;
    }
    m_uNextIncompleteSendOrReceiveWSABUFIdx = uIdx + 1;
    return false;
}

// Looks for a whole message at the cursor and returns its length, or 0 with the WSABUF aimed at
// the free room when bytes are missing. ReceiveCompleted runs it after each receive. When
// DoneExtracting leaves bytes over, it has to run before another receive, because
// GetWSABUFsToReceive refuses that state.
uint16_t CWSABUFWrapper::ProcessLengthPrefix()
{
    WRAPPER_REQUIRE("Receiving length-prefixed messages",
                    m_pReceivedEnd != nullptr && (m_eState == eDonePartialReceiveLengthPrefixedMsg ||
                                                  m_eState == eFinishedExtractingLengthPrefixedMsg));
    const bool bFromFinished = m_eState == eFinishedExtractingLengthPrefixedMsg;
    CWSABUFInfo& info = m_vecWSABUFInfo[0];
    WSABUF& wsabuf = m_vecWSABUF[0];
    uint8_t* const pStart = info.m_pMallocedDataBuffer;
    uint8_t* const pBufferEnd = pStart + info.m_uSizeOfMallocedDataBuffer;
    uint32_t uAvailable = static_cast<uint32_t>(m_pReceivedEnd - info.m_pMsgCursor);
    // Non-zero means that an earlier call has read the prefix and the cursor is already past it.
    // Reading it again would take payload for a length.
    if (m_u16SizeOfLengthPrefixedMsg == 0)
    {
        if (uAvailable < 2)
        {
            // At most one byte of the prefix is here. Moving it to the front leaves the rest of
            // the block free for the receive.
            memmove(pStart, info.m_pMsgCursor, uAvailable);
            info.m_pMsgCursor = pStart;
            info.m_pMsgEnd = pStart;
            m_pReceivedEnd = pStart + uAvailable;
            wsabuf.buf = reinterpret_cast<char*>(m_pReceivedEnd);
            wsabuf.len = static_cast<ULONG>(pBufferEnd - m_pReceivedEnd);
            m_eState = eDonePartialReceiveLengthPrefixedMsg;
            return 0;
        }
        const uint16_t u16Length = static_cast<uint16_t>((info.m_pMsgCursor[0] << 8) | info.m_pMsgCursor[1]);
        // Only the payload has to fit, because the move below may overwrite the prefix. A length
        // of 0 could not be told apart from a prefix not yet read, nor from the return value for
        // an incomplete message.
        if (u16Length == 0 || u16Length > info.m_uSizeOfMallocedDataBuffer)
            throw std::runtime_error("ProtocolError - Bad message LengthPrefix");
        m_u16SizeOfLengthPrefixedMsg = u16Length;
        info.m_pMsgCursor += 2;
        uAvailable -= 2;
    }
    // With 00 03 61 62 63 00 received, the length is 3 and 4 bytes are available: the message is
    // 61 62 63, and the last 00 stays as the start of the next prefix.
    if (m_u16SizeOfLengthPrefixedMsg <= uAvailable)
    {
        info.m_pMsgEnd = info.m_pMsgCursor + m_u16SizeOfLengthPrefixedMsg;
        wsabuf.buf = reinterpret_cast<char*>(m_pReceivedEnd);
        wsabuf.len = static_cast<ULONG>(pBufferEnd - m_pReceivedEnd);
        // The first state lets ReceiveCompleted return true without a receive; the second is the
        // normal end of one.
        m_eState = bFromFinished ? eCompleteLengthPrefixedMsgAlreadyInBuffer : eCompletedReceiveLengthPrefixedMsg;
        return m_u16SizeOfLengthPrefixedMsg;
    }
    // Payload is moved only when it cannot end inside the block from where it stands. In a 64-byte
    // block with the cursor at 60, a message of 10 does not fit the last 4 bytes. At the front it
    // fits, since the length was checked against the block's size.
    if (m_u16SizeOfLengthPrefixedMsg > static_cast<uint32_t>(pBufferEnd - info.m_pMsgCursor))
    {
        memmove(pStart, info.m_pMsgCursor, uAvailable);
        info.m_pMsgCursor = pStart;
        m_pReceivedEnd = pStart + uAvailable;
    }
    info.m_pMsgEnd = info.m_pMsgCursor;
    wsabuf.buf = reinterpret_cast<char*>(m_pReceivedEnd);
    wsabuf.len = static_cast<ULONG>(pBufferEnd - m_pReceivedEnd);
    m_eState = eDonePartialReceiveLengthPrefixedMsg;
    return 0;
}

// Gate for the extractions. The count is compared with the bytes left instead of being added to
// the cursor, so a huge one cannot run past the end. A throw here leaves cursor and state
// unchanged.
CWSABUFWrapper::CWSABUFInfo& CWSABUFWrapper::ExtractionSlot(uint32_t uNumBytes, const char* szNotEnoughDataText)
{
    AssertInvariant();
    WRAPPER_REQUIRE("Allowed to extract", m_eState == eCompletedReceive || m_eState == eCompletedReceiveLengthPrefixedMsg ||
                                              m_eState == eCompleteLengthPrefixedMsgAlreadyInBuffer ||
                                              m_eState == eExtracting);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uNextIncompleteSendOrReceiveWSABUFIdx];
    if (uNumBytes > static_cast<uint32_t>(info.m_pMsgEnd - info.m_pMsgCursor))
        throw std::runtime_error(szNotEnoughDataText);
    m_eState = eExtracting;
    return info;
}

void CWSABUFWrapper::ExtractNext(uint8_t* pu8Value)
{
    WRAPPER_REQUIRE("Valid pReceiveData", pu8Value != nullptr);
    CWSABUFInfo& info = ExtractionSlot(1, "ProtocolError - Not enough data for ExtractNext(u8)");
    *pu8Value = *info.m_pMsgCursor++;
}

void CWSABUFWrapper::ExtractNext(uint16_t* pu16Value)
{
    WRAPPER_REQUIRE("Valid pReceiveData", pu16Value != nullptr);
    CWSABUFInfo& info = ExtractionSlot(2, "ProtocolError - Not enough data for ExtractNext(u16)");
    const uint8_t* p = info.m_pMsgCursor;
    *pu16Value = static_cast<uint16_t>((p[0] << 8) | p[1]);
    info.m_pMsgCursor += 2;
}

void CWSABUFWrapper::ExtractNext(uint32_t* pu32Value)
{
    WRAPPER_REQUIRE("Valid pReceiveData", pu32Value != nullptr);
    CWSABUFInfo& info = ExtractionSlot(4, "ProtocolError - Not enough data for ExtractNext(u32)");
    // Each byte is widened before the shift: it would otherwise be promoted to int, and a top byte
    // of 0x80 or more shifted by 24 would not fit.
    const uint8_t* p = info.m_pMsgCursor;
    *pu32Value = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    info.m_pMsgCursor += 4;
}

void CWSABUFWrapper::ExtractNext(void* pReceiveData, uint32_t uSizeofData)
{
    WRAPPER_REQUIRE("Valid pReceiveData", pReceiveData != nullptr);
    WRAPPER_REQUIRE("Valid uSizeofData", uSizeofData >= 1);
    CWSABUFInfo& info = ExtractionSlot(uSizeofData, "ProtocolError - Not enough data for ExtractNext(ptr,len)");
    memcpy(pReceiveData, info.m_pMsgCursor, uSizeofData);
    info.m_pMsgCursor += uSizeofData;
}

// Returns a pointer into the block instead of a copy. Use the data before DoneExtracting, after
// which the block may be reused or its contents moved.
const uint8_t* CWSABUFWrapper::ExtractGap(uint32_t uSizeofGap)
{
    WRAPPER_REQUIRE("Valid uSizeofGap", uSizeofGap >= 1);
    CWSABUFInfo& info = ExtractionSlot(uSizeofGap, "ProtocolError - Not enough data for ExtractGap()");
    const uint8_t* pGap = info.m_pMsgCursor;
    info.m_pMsgCursor += uSizeofGap;
    return pGap;
}

// Neither checks the state nor moves the cursor, so it does not count as an extraction for
// DoneExtracting.
const uint8_t* CWSABUFWrapper::GetCurrentExtractionPoint() const
{
    return m_vecWSABUFInfo[m_uNextIncompleteSendOrReceiveWSABUFIdx].m_pMsgCursor;
}

void CWSABUFWrapper::DoneExtracting()
{
    AssertInvariant();
    // At least one extraction must have run, as ExtractionSlot is what sets this state.
    WRAPPER_REQUIRE("Done extracting", m_eState == eExtracting);
    CWSABUFInfo& info = m_vecWSABUFInfo[m_uNextIncompleteSendOrReceiveWSABUFIdx];
    // Leftover bytes mean that sender and reader disagree about the message's layout, so they are
    // reported and not skipped.
    if (info.m_pMsgCursor != info.m_pMsgEnd)
        throw std::runtime_error("ProtocolError - Message not fully consumed");
    if (m_pReceivedEnd == nullptr)
    {
        WRAPPER_REQUIRE("Done extracting", m_uNextIncompleteSendOrReceiveWSABUFIdx == m_uCurrentOrFinalPreparedWSABUFIdx);
        Reset();
        return;
    }
    // Nothing was received beyond this message. Reset also ends the length-prefixed mode, so
    // PrepareToReceiveLengthPrefixedMsgs is needed before the next receive.
    if (info.m_pMsgEnd == m_pReceivedEnd)
    {
        Reset();
        return;
    }
    // The next frame's prefix is read afresh.
    m_u16SizeOfLengthPrefixedMsg = 0;
    // Bytes of a following message wait at the cursor, and ProcessLengthPrefix takes them up from
    // this state.
    m_eState = eFinishedExtractingLengthPrefixedMsg;
}
