#include "MorvaneProto/Common/Src/ResourceList.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/Cache.h"

namespace Zarn {

namespace {

// Paths the cache can hold are shorter than this; a longer one cannot be a list of the
// application, and asking the cache about it would be a failed precondition.
const size_t cuMaxCachePath = 255;

} // namespace

CResourceList::CResourceList(ICache* pCache, const std::vector<std::string>& ResourceNames,
                             const std::vector<std::string>& ResourcePaths)
    : m_uCurFile(0), m_bDone(false)
{
    ASSERT_PRE_CONDITION("NonNullCachePtr", pCache != nullptr);
    ASSERT_PRE_CONDITION("NonNullResources", !ResourcePaths.empty());
    DEBUG_ASSERT(ResourceNames.size() == ResourcePaths.size());
    if (pCache == nullptr)
        return;
    const size_t uCount = ResourceNames.size() < ResourcePaths.size() ? ResourceNames.size() : ResourcePaths.size();
    // Room for all at once: a list file copied on growth would copy its buffer.
    m_Files.reserve(uCount);
    for (size_t i = 0; i < uCount; ++i)
    {
        const std::string& sPath = ResourcePaths[i];
        if (sPath.empty() || sPath.size() >= cuMaxCachePath)
            continue;
        ICache::TFileInfo Info;
        if (!pCache->GetFileInfo(sPath.c_str(), &Info))
            continue;
        // A folder of that name has no lines to read.
        if (Info.uIsDir != 0)
            continue;
        m_Files.push_back(CResourceFile(ResourceNames[i], sPath, Info.uSize, pCache));
    }
}

CResourceList::~CResourceList() {}

void CResourceList::Invariant() const {}

bool CResourceList::GetNext(char* szListNameBuf, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen)
{
    ASSERT_PRE_CONDITION("NonNullNameBufPtr", szListNameBuf != nullptr && szNameBuf != nullptr);
    ASSERT_PRE_CONDITION("NonNullOffsetPtr", puOffset != nullptr);
    ASSERT_PRE_CONDITION("NonNullLenPtr", puLen != nullptr);
    if (szListNameBuf == nullptr || szNameBuf == nullptr || puOffset == nullptr || puLen == nullptr)
        return false;
    if (m_bDone)
        return false;
    if (m_Files.empty())
    {
        m_bDone = true;
        return false;
    }
    if (m_Files[m_uCurFile].GetNext(szListNameBuf, szNameBuf, puOffset, puLen))
        return true;
    for (;;)
    {
        ++m_uCurFile;
        if (m_uCurFile >= m_Files.size())
        {
            m_bDone = true;
            return false;
        }
        if (m_Files[m_uCurFile].GetNext(szListNameBuf, szNameBuf, puOffset, puLen))
            return true;
    }
}

} // namespace Zarn
