/*
 * Derives the version of a user's files from two registry numbers and moves those numbers as
 * launches and cache changes happen. Launch questions prefer the recorded version over the pending
 * one, a launch's end folds both into one record, and cache events can only add a pending change.
 * The shared state is the registry key built once in the constructor.
 */
#include "MorvaneProto/Client/Dovrel/UserFilesVersion.h"

#include "MorvaneProto/Client/Src/ClientRegistry.h"

#include <algorithm>

namespace Zarn {

const char* const g_szOldVersionValueName = "OldVersion";
const char* const g_szUserFilesVersionValueName = "UserFilesVersion";

CUserFilesVersion::CUserFilesVersion(registry::IRegistry& rRegistry, const std::string& sRootKey,
                                     const std::string& sUser, uint32_t uAppId)
    : m_rRegistry(rRegistry), m_sKey(GetUserAppKeyName(sRootKey, sUser, uAppId))
{
}

bool CUserFilesVersion::Read(const char* szName, uint32_t* puValue) const
{
    // The return value tells an absent number from a stored 0, so UserFilesAt can chain two reads
    // with || and fall through to the second.
    if (!m_rRegistry.ValueExists(m_sKey, szName))
        return false;
    m_rRegistry.GetUnsignedNumberValue(m_sKey, szName, puValue);
    return true;
}

bool CUserFilesVersion::UserFilesAt(uint32_t* puVersionId) const
{
    // Once a launch has recorded where the files are, a pending change says nothing more: its
    // version may be older (a step converted since) or newer (a cache made or put back above
    // the files) than theirs.
    return Read(g_szUserFilesVersionValueName, puVersionId) || Read(g_szOldVersionValueName, puVersionId);
}

bool CUserFilesVersion::StepOwed(uint32_t uLaunchedVersionId, uint32_t* puFromVersionId) const
{
    uint32_t uAt = 0;
    // Equal versions owe nothing: files at 5 owe a step to a launch at 7, but none to one at 5 or
    // 4.
    if (!UserFilesAt(&uAt) || uAt >= uLaunchedVersionId)
        return false;
    *puFromVersionId = uAt;
    return true;
}

void CUserFilesVersion::Settle(uint32_t uLaunchedVersionId)
{
    uint32_t uAt = 0;
    // Files at 7 stay recorded as 7 after a launch at 5, and become 9 after one at 9.
    const uint32_t uNow = UserFilesAt(&uAt) ? std::max(uAt, uLaunchedVersionId) : uLaunchedVersionId;
    m_rRegistry.CreateKey(m_sKey, false);
    uint32_t uRecorded = 0;
    // The new number is written before the pending one is deleted. If the work stops between the
    // two, UserFilesAt already finds the new number first.
    if (!Read(g_szUserFilesVersionValueName, &uRecorded) || uRecorded != uNow)
        m_rRegistry.SetUnsignedNumberValue(m_sKey, g_szUserFilesVersionValueName, uNow);
    if (m_rRegistry.ValueExists(m_sKey, g_szOldVersionValueName))
        m_rRegistry.DeleteValue(m_sKey, g_szOldVersionValueName);
}

void CUserFilesVersion::RecordCacheChangedFrom(uint32_t uPreviousVersionId)
{
    m_rRegistry.CreateKey(m_sKey, false);
    if (!m_rRegistry.ValueExists(m_sKey, g_szOldVersionValueName))
        m_rRegistry.SetUnsignedNumberValue(m_sKey, g_szOldVersionValueName, uPreviousVersionId);
}

void CUserFilesVersion::RecordCacheMadeAt(uint32_t uMadeVersionId)
{
    uint32_t uUserFiles = 0;
    // Without a recorded version there is nothing to compare with, and no change is noted.
    if (Read(g_szUserFilesVersionValueName, &uUserFiles) && uUserFiles < uMadeVersionId)
        RecordCacheChangedFrom(uUserFiles);
}

uint32_t CUserFilesVersion::VersionToMakeWithoutServer(uint32_t uCatalogueVersionId) const
{
    uint32_t uUserFiles = 0;
    return Read(g_szUserFilesVersionValueName, &uUserFiles) ? std::max(uCatalogueVersionId, uUserFiles)
                                                            : uCatalogueVersionId;
}

} // namespace Zarn
