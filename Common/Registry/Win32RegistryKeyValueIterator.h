// Walks the values of a Windows registry key by enumeration index, reading each name and value
// whole at the moment it is asked for.
//
// The iterator refers to its key without owning it or taking its lock: use it only while a
// handle of the key is held. A walk ends where the system reports no more values; the key's
// own end iterator is a marker that equals any iterator standing there.
#pragma once

#include "Common/Registry/Iterators.h"
#include "Common/Registry/Win32IndexIterator.h"

#include <cstdint>
#include <string>

namespace registry {

class CWin32ValueIterator : public CWin32IndexIterator<IValueIteratorImpl>
{
public:
    // Stands at the first value.
    explicit CWin32ValueIterator(CWin32Key* pKey);
    CWin32ValueIterator(const CWin32ValueIterator& other);

    std::string GetValueName() const override;
    CValue GetValue() const override;
    // "String: abc", "Number: 0x00000102" or "Binary: 0x00ff10".
    void ToString(std::string& sOut) const override;

    // Re-reads the number of values and the longest name and data from the key.
    void QueryKeyInfo();
    // Makes this the key's end marker, positioned at the count.
    void MarkAsEnd();

private:
    CWin32ValueIterator& operator=(const CWin32ValueIterator&) = delete;

    uint32_t ProbeEntry() const override;
    std::string EntryErrorText() const override;

    uint32_t m_uNumValues;
    uint32_t m_uMaxValueNameChars;
    uint32_t m_uMaxValueDataBytes;
};

} // namespace registry
