// Which entries of a table are free, one bit each, with one bit more per 64 entries that says
// whether any of them is. The tables hand out the first free entry at or after a position,
// wrapping round; once a cache is full, evictions free entries anywhere behind that position,
// and a walk over the entries themselves then costs the size of the cache at every block or
// entry handed out. Here the same answer costs a few word look-ups at any size.
//
// Thread safety: none; the owning table uses it under its own lock.
#pragma once

#include <cstdint>
#include <vector>

namespace Zarn {

class CCacheFreeSet
{
public:
    CCacheFreeSet() : m_uSize(0) {}

    void Reset(uint32_t uSize)
    {
        m_uSize = uSize;
        m_vecBits.assign((static_cast<size_t>(uSize) + 63) / 64, 0);
        m_vecWords.assign((m_vecBits.size() + 63) / 64, 0);
    }

    void Set(uint32_t uEntry, bool bFree)
    {
        uint64_t& u64Word = m_vecBits[uEntry >> 6];
        const uint64_t u64Bit = static_cast<uint64_t>(1) << (uEntry & 63);
        if (bFree)
            u64Word |= u64Bit;
        else
            u64Word &= ~u64Bit;
        const uint32_t uWord = uEntry >> 6;
        const uint64_t u64Summary = static_cast<uint64_t>(1) << (uWord & 63);
        if (u64Word != 0)
            m_vecWords[uWord >> 6] |= u64Summary;
        else
            m_vecWords[uWord >> 6] &= ~u64Summary;
    }

    // The first free entry at or after uFrom; the set's size when there is none.
    uint32_t FirstFrom(uint32_t uFrom) const
    {
        if (uFrom >= m_uSize)
            return m_uSize;
        uint32_t uWord = uFrom >> 6;
        const uint64_t u64Here = m_vecBits[uWord] & (~static_cast<uint64_t>(0) << (uFrom & 63));
        if (u64Here != 0)
            return (uWord << 6) + LowestBit(u64Here);
        ++uWord;
        const uint32_t uWords = static_cast<uint32_t>(m_vecBits.size());
        for (uint32_t uGroup = uWord >> 6; uWord < uWords; uGroup = uWord >> 6)
        {
            const uint64_t u64Group = m_vecWords[uGroup] & (~static_cast<uint64_t>(0) << (uWord & 63));
            if (u64Group != 0)
            {
                uWord = (uGroup << 6) + LowestBit(u64Group);
                return (uWord << 6) + LowestBit(m_vecBits[uWord]);
            }
            uWord = (uGroup + 1) << 6;
        }
        return m_uSize;
    }

private:
    static uint32_t LowestBit(uint64_t u64)
    {
        return static_cast<uint32_t>(__builtin_ctzll(u64));
    }

    uint32_t m_uSize;
    std::vector<uint64_t> m_vecBits;
    std::vector<uint64_t> m_vecWords;
};

} // namespace Zarn
