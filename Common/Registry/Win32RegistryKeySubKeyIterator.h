// Walks the sub-keys of a Windows registry key by enumeration index.
//
// The iterator refers to its key without owning it or taking its lock: use it only while a
// handle of the key is held. A walk ends where the system reports no more sub-keys, so
// sub-keys added or removed since the key last counted them do not cut it short or make it
// fail. The key's own end iterator is a marker that equals any iterator standing there.
#pragma once

#include "Common/Registry/Iterators.h"
#include "Common/Registry/Win32IndexIterator.h"

#include <cstdint>
#include <string>

namespace registry {

class CWin32SubKeyIterator : public CWin32IndexIterator<ISubKeyIteratorImpl>
{
public:
    // Stands at the first sub-key.
    explicit CWin32SubKeyIterator(CWin32Key* pKey);
    CWin32SubKeyIterator(const CWin32SubKeyIterator& other);

    std::string GetSubKeyName() const override;
    KeyHandle OpenSubKey() const override;

    // Re-reads the number of sub-keys and the longest name from the key.
    void QueryKeyInfo();
    // Makes this the key's end marker, positioned at the count.
    void MarkAsEnd();

private:
    CWin32SubKeyIterator& operator=(const CWin32SubKeyIterator&) = delete;

    uint32_t ProbeEntry() const override;
    std::string EntryErrorText() const override;

    uint32_t m_uNumSubKeys;
    uint32_t m_uMaxSubKeyNameChars;
};

} // namespace registry
