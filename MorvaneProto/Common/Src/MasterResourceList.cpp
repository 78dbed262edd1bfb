/*
 * Serves the items of resource lists one at a time, working back from the newest group of lists to
 * the oldest. AddResourceLists turns names into paths, appends a group and points the cursor
 * m_nCurManifest at it; GetNext draws from the group under the cursor and moves the cursor down
 * when that group is spent. Both, like Clear, hold m_csLock, since they share the groups and the
 * cursor. Apart from that, the static functions read text files through the cache and split them
 * into list names.
 */
#include "MorvaneProto/Common/Src/MasterResourceList.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <memory>

namespace Zarn {

namespace {

// Registered once for the process: contexts added to the log stay there.
struct SMasterResourceListLog
{
    SMasterResourceListLog()
        : rcpLog(CActivityLog::GetInstance()), pGroup(rcpLog->RegisterGroup("MasterResourceList")),
          pAdd(rcpLog->RegisterContext("Add", pGroup)), pError(rcpLog->RegisterContext("Error", pGroup))
    {
    }

    // Members are initialised in the order declared here, and each of the later ones is built from
    // an earlier one, so the order must stay: log, group, contexts.
    CThreadSafeRefCountedPtr<CActivityLog> rcpLog;
    common::CLogGroup* pGroup;
    common::CLogContext* pAdd;
    common::CLogContext* pError;
};

SMasterResourceListLog& Log()
{
    static SMasterResourceListLog s_Log;
    return s_Log;
}

const char* const cszListFolder = "reslists\\";
const size_t cuMaxCachePath = 255;
const uint32_t cuMaxNamesFileSize = 1 << 20;

// The whole of a file of the application, or nothing when the cache does not know it as a file.
bool ReadWholeFile(ICache* pCache, const std::string& sPath, std::vector<uint8_t>& vecBytes)
{
    vecBytes.clear();
    if (sPath.size() >= cuMaxCachePath)
        return false;
    ICache::TFileInfo Info;
    if (!pCache->GetFileInfo(sPath.c_str(), &Info) || Info.uIsDir != 0)
        return false;
    // Names files are small; a huge one is damage, not a reason to allocate its size.
    if (Info.uSize > cuMaxNamesFileSize)
    {
        Log().pError->LogFormat("%s: %u bytes is too large for a file of list names", sPath.c_str(), Info.uSize);
        return false;
    }
    if (Info.uSize == 0)
        return true;
    vecBytes.assign(Info.uSize, 0);
    uint32_t uBytesRead = 0;
    uint32_t uUncachedBytes = 0;
    pCache->Read(sPath.c_str(), 0, Info.uSize, vecBytes.data(), &uBytesRead, &uUncachedBytes);
    // After a short read the tail is still the zero fill from assign; it is cut off so that the
    // vector's size is the number of bytes received.
    if (uBytesRead < Info.uSize)
    {
        Log().pError->LogFormat("%s: read %u of %u bytes; the names end where the data does", sPath.c_str(),
                                uBytesRead, Info.uSize);
        vecBytes.resize(uBytesRead);
    }
    return true;
}

} // namespace

const char* const CMasterResourceList::s_cszBackgroundListFile = "reslists\\bg.txt";

CMasterResourceList::CMasterResourceList(ICache* pCache) : m_nCurManifest(0), m_pCache(pCache)
{
    ASSERT_PRE_CONDITION("NonNullCachePtr", pCache != nullptr);
    Log();
    InitializeCriticalSection(&m_csLock);
}

CMasterResourceList::~CMasterResourceList()
{
    m_Manifests.clear();
    DeleteCriticalSection(&m_csLock);
}

void CMasterResourceList::Invariant() const {}

void CMasterResourceList::AddResourceLists(const std::vector<std::string>& vecNames, bool bReplace)
{
    if (vecNames.empty())
        return;
    CCriticalSectionLock lock(&m_csLock);
    if (bReplace)
    {
        m_Manifests.clear();
        m_nCurManifest = 0;
    }
    Log().pAdd->LogFormat("Adding new resource manifest %d:", m_nCurManifest);
    std::vector<std::string> vecPaths;
    vecPaths.reserve(vecNames.size());
    for (const std::string& sName : vecNames)
    {
        vecPaths.push_back(cszListFolder + sName + ".lst");
        Log().pAdd->LogFormat("    %s", sName.c_str());
    }
    if (m_pCache == nullptr)
        return;
    // The constructor asks the cache about the paths and may throw. The group is appended only
    // after that, so a failure adds no half-made group, though with bReplace the old ones are gone
    // already.
    arg::counted_ptr<CResourceList> rcpList(new CResourceList(m_pCache, vecNames, vecPaths));
    m_Manifests.push_back(rcpList);
    m_nCurManifest = static_cast<int32_t>(m_Manifests.size() - 1);
}

bool CMasterResourceList::GetNext(char* szListNameBuf, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen)
{
    ASSERT_PRE_CONDITION("NonNullNameBufPtr", szListNameBuf != nullptr && szNameBuf != nullptr);
    ASSERT_PRE_CONDITION("NonNullOffsetPtr", puOffset != nullptr);
    ASSERT_PRE_CONDITION("NonNullLenPtr", puLen != nullptr);
    if (szListNameBuf == nullptr || szNameBuf == nullptr || puOffset == nullptr || puLen == nullptr)
        return false;
    CCriticalSectionLock lock(&m_csLock);
    if (m_Manifests.empty() || m_nCurManifest < 0)
        return false;
    DEBUG_ASSERT(static_cast<uint32_t>(m_nCurManifest) < m_Manifests.size());
    if (static_cast<uint32_t>(m_nCurManifest) >= m_Manifests.size())
        return false;
    if (m_Manifests[static_cast<uint32_t>(m_nCurManifest)]->GetNext(szListNameBuf, szNameBuf, puOffset, puLen))
        return true;
    DEBUG_ASSERT(m_Manifests[static_cast<uint32_t>(m_nCurManifest)]->IsDone());
    bool bAnswer = false;
    // This group is spent. Step down past groups that are already done: with the cursor at 2 and
    // group 1 done, it lands on 0.
    --m_nCurManifest;
    while (m_nCurManifest >= 0 && m_Manifests[static_cast<uint32_t>(m_nCurManifest)]->IsDone())
        --m_nCurManifest;
    // Only one older group is tried in a call. If it turns out to have no items the answer is
    // false, and the next call goes on below it.
    if (m_nCurManifest >= 0)
        bAnswer = m_Manifests[static_cast<uint32_t>(m_nCurManifest)]->GetNext(szListNameBuf, szNameBuf, puOffset, puLen);
    // Back to 0 so that the cursor stays a usable index; group 0 is done by now and answers false
    // when asked again.
    if (m_nCurManifest < 0)
        m_nCurManifest = 0;
    return bAnswer;
}

void CMasterResourceList::Clear()
{
    CCriticalSectionLock lock(&m_csLock);
    // The cursor keeps its old value. GetNext tests for no groups before using it, and the next
    // group added sets it anew.
    m_Manifests.clear();
}

void CMasterResourceList::ParseListNames(const uint8_t* pu8Text, uint32_t uSize, std::vector<std::string>& vecNames)
{
    // An empty run ends the names: a file that starts with a line break names nothing, as the
    // client has always read these files.
    uint32_t uPos = 0;
    while (uPos < uSize)
    {
        const uint32_t uStart = uPos;
        while (uPos < uSize && pu8Text[uPos] >= 0x20 && pu8Text[uPos] <= 0x7E)
            ++uPos;
        if (uPos == uStart)
            break;
        std::string sName(reinterpret_cast<const char*>(pu8Text + uStart), uPos - uStart);
        for (char& c : sName)
        {
            if (c == '/')
                c = '\\';
        }
        vecNames.push_back(sName);
        // Skips the whole run of separators, so CR LF counts as one break and the empty-run test
        // above can only succeed at the very start. "a/b", CR, LF, "c" gives "a\b" and "c".
        while (uPos < uSize && (pu8Text[uPos] < 0x20 || pu8Text[uPos] > 0x7E))
            ++uPos;
    }
}

std::vector<std::string> CMasterResourceList::ReadBackgroundListNames(ICache* pCache)
{
    ASSERT_PRE_CONDITION("NonNullCachePtr", pCache != nullptr);
    std::vector<std::string> vecListNames;
    if (pCache == nullptr)
        return vecListNames;
    std::vector<uint8_t> vecBytes;
    if (!ReadWholeFile(pCache, s_cszBackgroundListFile, vecBytes))
        return vecListNames;
    std::vector<std::string> vecFileNames;
    ParseListNames(vecBytes.data(), static_cast<uint32_t>(vecBytes.size()), vecFileNames);
    for (const std::string& sFileName : vecFileNames)
    {
        // vecBytes is reused: the file names were copied out of it before, and each read clears it
        // first. List names are appended in file order, and duplicates are kept.
        if (ReadWholeFile(pCache, cszListFolder + sFileName + ".txt", vecBytes))
            ParseListNames(vecBytes.data(), static_cast<uint32_t>(vecBytes.size()), vecListNames);
    }
    return vecListNames;
}

} // namespace Zarn
