// The resource list files that were added together in one call, walked in the order of their
// names: every item of the first list, then of the second, and so on. A list the cache does
// not know (or that names a folder) is left out when the group is made; once every list has
// reached its end the group is done for good.
//
// Held through arg::counted_ptr by its master list, which serialises every call.
#pragma once

#include "MorvaneProto/Common/Src/ResourceFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

class ICache;

class CResourceList
{
public:
    // Name i belongs to path i. Asks the cache for each path's file information; exceptions
    // of the cache pass to the caller.
    CResourceList(ICache* pCache, const std::vector<std::string>& ResourceNames,
                  const std::vector<std::string>& ResourcePaths);
    virtual ~CResourceList();

    // The next item of the group; false once the group is done.
    bool GetNext(char* szListNameBuf, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen);
    bool IsDone() const { return m_bDone; }
    // The list files the cache knew, in order.
    const std::vector<CResourceFile>& GetFiles() const { return m_Files; }

    virtual void Invariant() const;

private:
    CResourceList(const CResourceList&) = delete;
    CResourceList& operator=(const CResourceList&) = delete;

    std::vector<CResourceFile> m_Files;
    uint32_t m_uCurFile;
    bool m_bDone;
};

} // namespace Zarn
