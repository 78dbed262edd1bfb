#include "MorvaneProto/Client/Src/CacheReplacementLru.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Zarn {

namespace {

struct TLink16
{
    uint16_t m_u16PrevLru;
    uint16_t m_u16NextLru;
};

struct TLink32
{
    uint32_t m_u32PrevLru;
    uint32_t m_u32NextLru;
};

// Entries read or written per transfer, so a table costs a few large transfers and a damaged
// count costs no more memory than the file really holds.
const uint32_t cuEntriesPerRun = 8192;

} // namespace

class CCacheReplacementLru::CImpl
{
public:
    explicit CImpl(uint32_t uMaxEntries)
        : m_u32MaxEntries(uMaxEntries), m_u32LruHead(uMaxEntries), m_u32LruTail(uMaxEntries),
          m_u32LruCursor(uMaxEntries)
    {
        InitializeCriticalSection(&m_csLock);
    }
    ~CImpl() { DeleteCriticalSection(&m_csLock); }

    bool IsMini() const { return m_u32MaxEntries <= 0xFFFF; }

    void MakeLinks()
    {
        if (IsMini())
            m_LruList16.assign(m_u32MaxEntries, TLink16{static_cast<uint16_t>(m_u32MaxEntries),
                                                        static_cast<uint16_t>(m_u32MaxEntries)});
        else
            m_LruList32.assign(m_u32MaxEntries, TLink32{m_u32MaxEntries, m_u32MaxEntries});
    }

    uint32_t Prev(uint32_t e) const { return IsMini() ? m_LruList16[e].m_u16PrevLru : m_LruList32[e].m_u32PrevLru; }
    uint32_t Next(uint32_t e) const { return IsMini() ? m_LruList16[e].m_u16NextLru : m_LruList32[e].m_u32NextLru; }
    void SetPrev(uint32_t e, uint32_t v)
    {
        if (Prev(e) == v)
            return;
        MarkChanged(e);
        if (IsMini())
            m_LruList16[e].m_u16PrevLru = static_cast<uint16_t>(v);
        else
            m_LruList32[e].m_u32PrevLru = v;
    }
    void SetNext(uint32_t e, uint32_t v)
    {
        if (Next(e) == v)
            return;
        MarkChanged(e);
        if (IsMini())
            m_LruList16[e].m_u16NextLru = static_cast<uint16_t>(v);
        else
            m_LruList32[e].m_u32NextLru = v;
    }

    // Entries changed since the file was known to hold the list: only those need writing.
    void MarkChanged(uint32_t e)
    {
        if (!m_bFileKnown)
            return;
        if (m_vecChangedFlag.empty())
            m_vecChangedFlag.assign(m_u32MaxEntries, 0);
        if (m_vecChangedFlag[e])
            return;
        m_vecChangedFlag[e] = 1;
        m_vecChanged.push_back(e);
    }
    void FileHoldsList(uint64_t u64Position)
    {
        m_bFileKnown = true;
        m_u64FilePosition = u64Position;
        for (uint32_t e : m_vecChanged)
            m_vecChangedFlag[e] = 0;
        m_vecChanged.clear();
    }
    void FileUnknown()
    {
        m_bFileKnown = false;
        m_vecChanged.clear();
        m_vecChangedFlag.clear();
    }

    bool IsListed(uint32_t e) const
    {
        const uint32_t N = m_u32MaxEntries;
        return Prev(e) != N || Next(e) != N || (e == m_u32LruHead && m_u32LruHead == m_u32LruTail);
    }

    // Whether head, tail and cursor name the ends of the one list the links make, and a place
    // on it: the head's chain, each entry's predecessor the one before it, reaches the tail and
    // covers every entry that has a link. Anything else would send Add past the links (an end
    // of N over entries), leave entries no walk reaches, or hand eviction an entry that holds
    // nothing.
    bool HeaderFitsLinks() const
    {
        const uint32_t N = m_u32MaxEntries;
        uint32_t uLinked = 0;
        for (uint32_t e = 0; e < N; ++e)
            if (Prev(e) != N || Next(e) != N)
                ++uLinked;
        if (m_u32LruHead >= N || m_u32LruTail >= N)
            return m_u32LruHead == N && m_u32LruTail == N && m_u32LruCursor == N && uLinked == 0;
        bool bCursorOnList = m_u32LruCursor == N;
        uint32_t uSteps = 0;
        uint32_t uBefore = N;
        uint32_t e = m_u32LruHead;
        for (;;)
        {
            // A predecessor that must be the entry walked before lets no entry be reached twice.
            if (Prev(e) != uBefore || ++uSteps > N)
                return false;
            if (e == m_u32LruCursor)
                bCursorOnList = true;
            const uint32_t n = Next(e);
            if (n >= N)
                break;
            uBefore = e;
            e = n;
        }
        return e == m_u32LruTail && bCursorOnList && uLinked == (uSteps == 1 ? 0 : uSteps);
    }

    // Takes an entry with at least one neighbour (or the single element) out of the chain.
    void Unlink(uint32_t e)
    {
        const uint32_t N = m_u32MaxEntries;
        const uint32_t p = Prev(e);
        const uint32_t n = Next(e);
        if (p < N)
            SetNext(p, n);
        if (n < N)
            SetPrev(n, p);
        if (e == m_u32LruHead)
            m_u32LruHead = n;
        if (e == m_u32LruTail)
            m_u32LruTail = p;
    }

    uint32_t m_u32MaxEntries;
    uint32_t m_u32LruHead;
    uint32_t m_u32LruTail;
    uint32_t m_u32LruCursor;
    std::vector<TLink16> m_LruList16;
    std::vector<TLink32> m_LruList32;
    CRITICAL_SECTION m_csLock;
    // Whether the file holds this list at m_u64FilePosition, but for the entries in
    // m_vecChanged (each flagged in m_vecChangedFlag) and the header.
    bool m_bFileKnown = false;
    uint64_t m_u64FilePosition = 0;
    std::vector<uint32_t> m_vecChanged;
    std::vector<uint8_t> m_vecChangedFlag;
};

CCacheReplacementLru::CCacheReplacementLru(uint32_t uMaxEntries) : m_pImpl(new CImpl(uMaxEntries))
{
    m_pImpl->MakeLinks();
    Invariant();
}

CCacheReplacementLru::CCacheReplacementLru(ICacheFile* pFile, bool bEndsMayBeStale) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("FilePtr", pFile != nullptr);
    DEBUG_ASSERT(GetDiskFixedSize() == 20);
    if (pFile == nullptr)
        throw CCacheReadException();
    const uint64_t u64Position = pFile->GetPosition();
    uint8_t au8Header[20];
    if (pFile->Read(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheReadException();
    const uint32_t N = GetLittleEndianU32(au8Header);
    const uint32_t uHead = GetLittleEndianU32(au8Header + 4);
    const uint32_t uTail = GetLittleEndianU32(au8Header + 8);
    const uint32_t uCursor = GetLittleEndianU32(au8Header + 12);
    const uint32_t uSum = GetLittleEndianU32(au8Header + 16);
    // Head, tail and cursor beyond N fit no links: the check below the links deals with them.
    if (static_cast<uint32_t>(N + uHead + uTail + uCursor) != uSum)
        throw CCacheCorruptionException();

    std::unique_ptr<CImpl> pImpl(new CImpl(N));
    pImpl->m_u32LruHead = uHead;
    pImpl->m_u32LruTail = uTail;
    pImpl->m_u32LruCursor = uCursor;
    const uint32_t uReserve = std::min<uint32_t>(N, CCacheFileLayout::cuEntriesToReserve);
    if (pImpl->IsMini())
        pImpl->m_LruList16.reserve(uReserve);
    else
        pImpl->m_LruList32.reserve(uReserve);
    std::vector<uint8_t> vecRun;
    for (uint32_t uDone = 0; uDone < N;)
    {
        const uint32_t uCount = std::min(cuEntriesPerRun, N - uDone);
        vecRun.resize(static_cast<size_t>(uCount) * 8);
        if (pFile->Read(vecRun.data(), uCount * 8) != uCount * 8)
            throw CCacheReadException();
        for (uint32_t u = 0; u < uCount; ++u)
        {
            const uint32_t uPrev = GetLittleEndianU32(&vecRun[u * 8]);
            const uint32_t uNext = GetLittleEndianU32(&vecRun[u * 8 + 4]);
            if (uPrev > N || uNext > N)
                throw CCacheCorruptionException();
            if (pImpl->IsMini())
                pImpl->m_LruList16.push_back(TLink16{static_cast<uint16_t>(uPrev), static_cast<uint16_t>(uNext)});
            else
                pImpl->m_LruList32.push_back(TLink32{uPrev, uNext});
        }
        uDone += uCount;
    }
    // Only a clean close marks a file clean, and it writes the whole list: there a header that
    // does not fit its links is damage. But the header and the links are separate writes, so a
    // writer that died between them leaves the header of one list over the links of another:
    // in a file left dirty the ends are lost, not the list, and the fix-up finds them again.
    if (!pImpl->HeaderFitsLinks())
    {
        if (!bEndsMayBeStale)
            throw CCacheCorruptionException();
        pImpl->m_u32LruHead = pImpl->m_u32LruTail = pImpl->m_u32LruCursor = N;
    }
    pImpl->FileHoldsList(u64Position);
    m_pImpl = pImpl.release();
    Invariant();
}

CCacheReplacementLru::~CCacheReplacementLru()
{
    delete m_pImpl;
}

void CCacheReplacementLru::Invariant() const
{
    ASSERT_CLASS_INVARIANT("ConsistentMaxSize",
                           (m_pImpl->IsMini() ? m_pImpl->m_LruList16.size() : m_pImpl->m_LruList32.size()) ==
                               m_pImpl->m_u32MaxEntries);
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    ASSERT_CLASS_INVARIANT("BadLruTail", m_pImpl->m_u32LruTail >= N || m_pImpl->Next(m_pImpl->m_u32LruTail) == N);
    ASSERT_CLASS_INVARIANT("BadLruHead", m_pImpl->m_u32LruHead >= N || m_pImpl->Prev(m_pImpl->m_u32LruHead) == N);
}

void CCacheReplacementLru::Serialize(ICacheFile* pFile)
{
    ASSERT_PRE_CONDITION("FilePtr", pFile != nullptr);
    Invariant();
    if (pFile == nullptr)
        throw CCacheWriteException(CCacheException::eNoSystemError);
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    // Until the whole block is written, the file is not known to hold any of it.
    m_pImpl->FileUnknown();
    const uint64_t u64Position = pFile->GetPosition();
    WriteHeader(pFile);
    std::vector<uint8_t> vecRun;
    for (uint32_t uDone = 0; uDone < N;)
    {
        const uint32_t uCount = std::min(cuEntriesPerRun, N - uDone);
        vecRun.resize(static_cast<size_t>(uCount) * 8);
        for (uint32_t u = 0; u < uCount; ++u)
        {
            PutLittleEndianU32(&vecRun[u * 8], m_pImpl->Prev(uDone + u));
            PutLittleEndianU32(&vecRun[u * 8 + 4], m_pImpl->Next(uDone + u));
        }
        if (pFile->Write(vecRun.data(), uCount * 8) != uCount * 8)
            throw CCacheWriteException(CCacheException::eErrnoError);
        uDone += uCount;
    }
    m_pImpl->FileHoldsList(u64Position);
    Invariant();
}

void CCacheReplacementLru::WriteHeader(ICacheFile* pFile)
{
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    uint8_t au8Header[20];
    PutLittleEndianU32(au8Header, N);
    PutLittleEndianU32(au8Header + 4, m_pImpl->m_u32LruHead);
    PutLittleEndianU32(au8Header + 8, m_pImpl->m_u32LruTail);
    PutLittleEndianU32(au8Header + 12, m_pImpl->m_u32LruCursor);
    PutLittleEndianU32(au8Header + 16, N + m_pImpl->m_u32LruHead + m_pImpl->m_u32LruTail + m_pImpl->m_u32LruCursor);
    if (pFile->Write(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheWriteException(CCacheException::eErrnoError);
}

void CCacheReplacementLru::SerializeChanges(ICacheFile* pFile, uint64_t u64Position)
{
    ASSERT_PRE_CONDITION("FilePtr", pFile != nullptr);
    if (pFile == nullptr)
        throw CCacheWriteException(CCacheException::eNoSystemError);
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    // A list the file does not hold, or one changed nearly all over, is written whole.
    if (!m_pImpl->m_bFileKnown || m_pImpl->m_u64FilePosition != u64Position || m_pImpl->m_vecChanged.size() >= N / 4)
    {
        if (!SeekCacheFile(pFile, u64Position))
            throw CCacheWriteException(CCacheException::eErrnoError);
        Serialize(pFile);
        return;
    }
    Invariant();
    std::vector<uint32_t> vecChanged;
    vecChanged.swap(m_pImpl->m_vecChanged);
    for (uint32_t e : vecChanged)
        m_pImpl->m_vecChangedFlag[e] = 0;
    // From here a failure leaves the file unknown, so that the next write is whole.
    m_pImpl->FileUnknown();
    std::sort(vecChanged.begin(), vecChanged.end());
    if (!SeekCacheFile(pFile, u64Position))
        throw CCacheWriteException(CCacheException::eErrnoError);
    WriteHeader(pFile);
    // Entries next to each other go in one write.
    std::vector<uint8_t> vecRun;
    for (size_t i = 0; i < vecChanged.size();)
    {
        size_t j = i + 1;
        while (j < vecChanged.size() && vecChanged[j] == vecChanged[j - 1] + 1)
            ++j;
        const uint32_t uFirst = vecChanged[i];
        const uint32_t uCount = static_cast<uint32_t>(j - i);
        vecRun.resize(static_cast<size_t>(uCount) * 8);
        for (uint32_t u = 0; u < uCount; ++u)
        {
            PutLittleEndianU32(&vecRun[u * 8], m_pImpl->Prev(uFirst + u));
            PutLittleEndianU32(&vecRun[u * 8 + 4], m_pImpl->Next(uFirst + u));
        }
        if (!SeekCacheFile(pFile, u64Position + GetDiskFixedSize() + static_cast<uint64_t>(uFirst) * GetDiskEntrySize()) ||
            pFile->Write(vecRun.data(), uCount * 8) != uCount * 8)
            throw CCacheWriteException(CCacheException::eErrnoError);
        i = j;
    }
    m_pImpl->FileHoldsList(u64Position);
    Invariant();
}

void CCacheReplacementLru::Add(uint32_t uEntry)
{
    Invariant();
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    ASSERT_PRE_CONDITION("EntryOutOfRange", uEntry < N);
    if (uEntry >= N)
        return;
    CCriticalSectionLock Lock(&m_pImpl->m_csLock);
    if (m_pImpl->IsMini())
    {
        ASSERT_PRE_CONDITION("EntryAlreadyInUse", m_pImpl->m_LruList16[uEntry].m_u16PrevLru == N);
        ASSERT_PRE_CONDITION("EntryAlreadyInUse", m_pImpl->m_LruList16[uEntry].m_u16NextLru == N);
    }
    else
    {
        ASSERT_PRE_CONDITION("EntryAlreadyInUse", m_pImpl->m_LruList32[uEntry].m_u32PrevLru == N);
        ASSERT_PRE_CONDITION("EntryAlreadyInUse", m_pImpl->m_LruList32[uEntry].m_u32NextLru == N);
    }
    // Linking an entry twice would make a cycle that every later walk runs round.
    if (m_pImpl->IsListed(uEntry))
        return;
    if (m_pImpl->m_u32LruHead == N && m_pImpl->m_u32LruTail == N)
    {
        m_pImpl->m_u32LruHead = m_pImpl->m_u32LruTail = uEntry;
    }
    else
    {
        m_pImpl->SetNext(m_pImpl->m_u32LruTail, uEntry);
        m_pImpl->SetPrev(uEntry, m_pImpl->m_u32LruTail);
        m_pImpl->m_u32LruTail = uEntry;
    }
    m_pImpl->m_u32LruCursor = m_pImpl->m_u32LruHead;
    Lock.Unlock();
    Invariant();
}

void CCacheReplacementLru::Remove(uint32_t uEntry)
{
    Invariant();
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    ASSERT_PRE_CONDITION("EntryOutOfRange", uEntry < N);
    if (uEntry >= N)
        return;
    CCriticalSectionLock Lock(&m_pImpl->m_csLock);
    if (uEntry == m_pImpl->m_u32LruHead)
    {
        if (m_pImpl->m_u32LruHead == m_pImpl->m_u32LruTail)
        {
            m_pImpl->m_u32LruHead = m_pImpl->m_u32LruTail = N;
        }
        else
        {
            const uint32_t uNewHead = m_pImpl->Next(uEntry);
            DEBUG_ASSERT(uNewHead < m_pImpl->m_u32MaxEntries);
            m_pImpl->m_u32LruHead = uNewHead;
            if (uNewHead < N)
                m_pImpl->SetPrev(uNewHead, N);
        }
    }
    else if (m_pImpl->Prev(uEntry) != N || m_pImpl->Next(uEntry) != N)
    {
        m_pImpl->Unlink(uEntry);
    }
    m_pImpl->SetPrev(uEntry, N);
    m_pImpl->SetNext(uEntry, N);
    m_pImpl->m_u32LruCursor = m_pImpl->m_u32LruHead;
    Lock.Unlock();
    Invariant();
}

void CCacheReplacementLru::Touch(uint32_t uEntry)
{
    Invariant();
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    ASSERT_PRE_CONDITION("EntryOutOfRange", uEntry < N);
    if (uEntry >= N)
        return;
    CCriticalSectionLock Lock(&m_pImpl->m_csLock);
    ASSERT_PRE_CONDITION("EntryInList", m_pImpl->IsListed(uEntry));
    if (uEntry == m_pImpl->m_u32LruTail || !m_pImpl->IsListed(uEntry))
        return;
    m_pImpl->Unlink(uEntry);
    const uint32_t uTail = m_pImpl->m_u32LruTail;
    DEBUG_ASSERT(uTail >= N || m_pImpl->Next(uTail) == N);
    if (uTail < N)
        m_pImpl->SetNext(uTail, uEntry);
    m_pImpl->SetPrev(uEntry, uTail);
    m_pImpl->SetNext(uEntry, N);
    m_pImpl->m_u32LruTail = uEntry;
    if (m_pImpl->m_u32LruHead == N)
        m_pImpl->m_u32LruHead = uEntry;
    m_pImpl->m_u32LruCursor = m_pImpl->m_u32LruHead;
    Lock.Unlock();
    Invariant();
}

uint32_t CCacheReplacementLru::GetNext()
{
    Invariant();
    CCriticalSectionLock Lock(&m_pImpl->m_csLock);
    const uint32_t uResult = m_pImpl->m_u32LruCursor;
    if (uResult < m_pImpl->m_u32MaxEntries)
        m_pImpl->m_u32LruCursor = m_pImpl->Next(uResult);
    return uResult;
}

bool CCacheReplacementLru::IsInList(uint32_t uEntry) const
{
    ASSERT_PRE_CONDITION("EntryOutOfRange", uEntry < m_pImpl->m_u32MaxEntries);
    if (uEntry >= m_pImpl->m_u32MaxEntries)
        return false;
    return m_pImpl->IsListed(uEntry);
}

bool CCacheReplacementLru::ValidateAndRepairEnds()
{
    Invariant();
    const uint32_t N = m_pImpl->m_u32MaxEntries;
    std::vector<uint8_t> vecHasPred(N, 0);
    std::vector<uint8_t> vecHasSucc(N, 0);
    std::vector<uint8_t> vecListed(N, 0);
    uint32_t uListed = 0;
    for (uint32_t e = 0; e < N; ++e)
    {
        if (!m_pImpl->IsListed(e))
            continue;
        vecListed[e] = 1;
        ++uListed;
        const uint32_t p = m_pImpl->Prev(e);
        const uint32_t n = m_pImpl->Next(e);
        if (p < N)
        {
            if (vecHasSucc[p])
                return false;
            vecHasSucc[p] = 1;
        }
        if (n < N)
        {
            if (vecHasPred[n])
                return false;
            vecHasPred[n] = 1;
        }
    }
    uint32_t uHead = N;
    uint32_t uTail = N;
    for (uint32_t e = 0; e < N; ++e)
    {
        if (!vecListed[e])
        {
            if (vecHasPred[e] || vecHasSucc[e])
                return false;
            continue;
        }
        if (!vecHasPred[e])
        {
            if (uHead != N)
                return false;
            uHead = e;
        }
        if (!vecHasSucc[e])
        {
            if (uTail != N)
                return false;
            uTail = e;
        }
    }
    m_pImpl->m_u32LruHead = uHead;
    m_pImpl->m_u32LruTail = uTail;
    m_pImpl->m_u32LruCursor = uHead;

    // A list whose links pair up but form a loop beside the chain has no second head, so the
    // walk must also cover every listed entry. Links can also pair up with each previous link
    // naming another entry of the chain than the one before it, which Remove and Touch would
    // follow into the wrong place: the walk checks those too.
    uint32_t uSteps = 0;
    uint32_t uLast = N;
    for (uint32_t e = uHead; e < N && uSteps < uListed; e = m_pImpl->Next(e))
    {
        if (m_pImpl->Prev(e) != uLast)
            return false;
        uLast = e;
        ++uSteps;
    }
    const bool bGood = uSteps == uListed && uLast == uTail;
    if (bGood)
        Invariant();
    return bGood;
}

uint32_t CCacheReplacementLru::GetMaxEntries() const
{
    return m_pImpl->m_u32MaxEntries;
}

uint32_t CCacheReplacementLru::GetHead() const
{
    return m_pImpl->m_u32LruHead;
}

uint32_t CCacheReplacementLru::GetTail() const
{
    return m_pImpl->m_u32LruTail;
}

uint32_t CCacheReplacementLru::GetCursor() const
{
    return m_pImpl->m_u32LruCursor;
}

uint32_t CCacheReplacementLru::GetPrevLink(uint32_t uEntry) const
{
    return uEntry < m_pImpl->m_u32MaxEntries ? m_pImpl->Prev(uEntry) : m_pImpl->m_u32MaxEntries;
}

uint32_t CCacheReplacementLru::GetNextLink(uint32_t uEntry) const
{
    return uEntry < m_pImpl->m_u32MaxEntries ? m_pImpl->Next(uEntry) : m_pImpl->m_u32MaxEntries;
}

bool CCacheReplacementLru::IsMiniForm() const
{
    return m_pImpl->IsMini();
}

} // namespace Zarn
