// The one message builder and parser of the client's protocols.
//
// Integers appended or extracted travel most significant byte first whatever the host's order;
// raw data travels byte for byte as it lies in memory. A message is built in, or received
// into, one malloc'd block per slot that a WSABUF entry describes, so the socket loops hand
// the block to the socket without copying. The wrapper itself does no input or output: it is
// a state machine that the send and receive loops drive, and it keeps their bookkeeping of
// partial sends and receives.
//
// Blocks grow by what is needed plus half their size, are kept across resets and are freed
// only with the wrapper. Pointers handed out by AppendGap and GetPtrFromOffset are invalid
// after the next operation that makes room.
//
// Failures: malformed or short input throws std::runtime_error with a "ProtocolError - " text
// and leaves the state as it was; using an operation in a state that does not allow it is a
// programming error, reported through the assertion layer and then thrown as
// std::logic_error, because going on would write outside the block.
//
// Thread safety: none. A wrapper belongs to the thread that runs its exchange.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>
#include <vector>

class CWSABUFWrapper
{
public:
    enum EState
    {
        eReset,
        eConfiguredForSend,
        eDonePartialSend,
        ePreparingToReceive,
        eDonePartialReceive,
        eCompletedReceive,
        ePreparingToReceiveLengthPrefixedMsg,
        eDonePartialReceiveLengthPrefixedMsg,
        eCompletedReceiveLengthPrefixedMsg,
        eCompleteLengthPrefixedMsgAlreadyInBuffer,
        eExtracting,
        eFinishedExtractingLengthPrefixedMsg
    };

    struct CWSABUFInfo
    {
        uint32_t m_uSizeOfMallocedDataBuffer;
        uint8_t* m_pMallocedDataBuffer;
        uint8_t* m_pMsgCursor;
        uint8_t* m_pMsgEnd;
    };

    // uNumInitialWSABUFs >= 1. A non-zero initial size allocates slot 0's block at once.
    CWSABUFWrapper(uint32_t uInitialBufferSize, uint32_t uNumInitialWSABUFs);
    ~CWSABUFWrapper();

    // Back to eReset; blocks and their sizes are kept for reuse.
    void Reset();

    // Building (eReset or eConfiguredForSend).
    void AppendU8(uint8_t u8Value);
    void AppendU16(uint16_t u16Value);
    void AppendU32(uint32_t u32Value);
    // A u16 length, then the characters; no terminating zero. At most 65535 characters.
    void AppendString(const std::string& sValue);
    void AppendData(const void* pData, uint32_t uSizeofData);
    // Room the caller fills before sending (an encrypted part, a MAC).
    uint8_t* AppendGap(uint32_t uSizeofGap);
    // Bytes appended so far; makes room for one byte as an append would.
    uint32_t GetCurrentAppendOfst();
    uint8_t* GetPtrFromOffset(uint32_t uOffset);

    // Sending: the entries from the next incomplete slot to the current one.
    WSABUF* GetWSABUFsToSend();
    uint32_t GetNumWSABUFsToSend() const;
    // True when the whole message has gone; the wrapper is then reset.
    bool SendCompleted(uint32_t uNumBytesSent);
    // While a send or receive is under way: the entries still to go (GetNumWSABUFsToSend or
    // GetNumWSABUFsToReceive of them), describing exactly the bytes not yet moved.
    WSABUF* GetPendingWSABUFs();

    // Receiving exactly uNumBytes into the current slot.
    void PrepareToReceive(uint32_t uNumBytes);
    // Receiving a stream of frames (u16 length, most significant byte first, then the bytes)
    // into slot 0, whose block must exist and bounds the longest frame.
    void PrepareToReceiveLengthPrefixedMsgs();
    WSABUF* GetWSABUFsToReceive();
    uint32_t GetNumWSABUFsToReceive() const;
    // True when the prepared count, or a whole frame, has arrived.
    bool ReceiveCompleted(uint32_t uNumBytesReceived);
    // After a frame was consumed and more bytes followed it: finds the next frame among them.
    // Returns its length, or 0 when more bytes must be received first.
    uint16_t ProcessLengthPrefix();

    // Taking a received message apart.
    void ExtractNext(uint8_t* pu8Value);
    void ExtractNext(uint16_t* pu16Value);
    void ExtractNext(uint32_t* pu32Value);
    void ExtractNext(void* pReceiveData, uint32_t uSizeofData);
    // The bytes stay in the block until its next reuse, also after DoneExtracting.
    const uint8_t* ExtractGap(uint32_t uSizeofGap);
    const uint8_t* GetCurrentExtractionPoint() const;
    // Throws when bytes are left; then resets (or keeps the bytes of the next frame).
    void DoneExtracting();

    EState GetState() const { return m_eState; }
    uint32_t GetNumWSABUFs() const { return static_cast<uint32_t>(m_vecWSABUF.size()); }
    const WSABUF& GetWSABUF(uint32_t uIdx) const { return m_vecWSABUF.at(uIdx); }
    const CWSABUFInfo& GetWSABUFInfo(uint32_t uIdx) const { return m_vecWSABUFInfo.at(uIdx); }

    void AssertInvariant() const;

private:
    CWSABUFWrapper(const CWSABUFWrapper&) = delete;
    CWSABUFWrapper& operator=(const CWSABUFWrapper&) = delete;

    void ReserveSpace(uint32_t uNumBytesRequired);
    void BeginAppend(uint32_t uNumBytesRequired);
    CWSABUFInfo& ExtractionSlot(uint32_t uNumBytes, const char* szNotEnoughDataText);
    void ResetSlot(uint32_t uIdx);

    EState m_eState;
    std::vector<WSABUF> m_vecWSABUF;
    std::vector<CWSABUFInfo> m_vecWSABUFInfo;
    uint32_t m_uCurrentOrFinalPreparedWSABUFIdx;
    uint32_t m_uNextIncompleteSendOrReceiveWSABUFIdx;
    uint16_t m_u16SizeOfLengthPrefixedMsg;
    uint8_t* m_pReceivedEnd;
};
