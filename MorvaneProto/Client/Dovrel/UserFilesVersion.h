// CUserFilesVersion: which version an application's user-configuration files are at, for one
// user, and the conversion ("convert.exe") a launch owes them. The user's files go through
// every version step once, whatever made, re-made, flushed, repaired or upgraded the cache in
// between: a launch at version V converts them from the version they are at whenever that is
// below V, never from an older one again and never backwards. The launcher, the cache's
// rollover callback and the cache manager's creation all keep the record through this class
// alone.
//
// The record: two unsigned numbers in the user's key of the application (GetUserAppKeyName of
// the root key, the user and the application id) in the shared registry file. Other versions
// of the client read and write them too, so their names and types stay as they are.
// - "UserFilesVersion": the version a launch last brought the user's files to (converted, or
//   found nothing owed). It is never lowered: a server that went back to an older version
//   leaves it where it is, and the files are not converted back.
// - "OldVersion": a conversion is pending from this version. The cache's rollover callback
//   writes it when an opening changes the cache's version, and the creation of a cache newer
//   than the user's files writes it; an existing value is kept, so the oldest stays. Clients
//   that know only this value find the change pending from it.
// The user's files are at "UserFilesVersion" when it is recorded; else at "OldVersion" when a
// change is pending; else nothing is known of them and they count as at the launched version.
//
// The calls of a launch at V, in order: StepOwed(V); when a step is owed, the conversion; then
// Settle(V) once the conversion succeeded or the user accepted its failure, or at once when no
// step was owed. A step that is not taken (no "convert.exe" in the manifest, a failure the
// user cancels) leaves the record as it was, so the next launch owes it again.
//
// Ownership and threads: an object is a view over a registry it does not own, made for one
// operation; it keeps nothing between calls, and each call reads the registry anew. The calls
// are as safe on any thread as the registry's own. The registry's errors pass to the caller.
#pragma once

#include "Common/Registry/Registry.h"

#include <cstdint>
#include <string>

namespace Zarn {

extern const char* const g_szOldVersionValueName;       // "OldVersion"
extern const char* const g_szUserFilesVersionValueName; // "UserFilesVersion"

class CUserFilesVersion
{
public:
    CUserFilesVersion(registry::IRegistry& rRegistry, const std::string& sRootKey, const std::string& sUser,
                      uint32_t uAppId);

    // True when a launch at uLaunchedVersionId owes the user's files a conversion; then
    // *puFromVersionId is the version they are at, which the conversion starts from.
    bool StepOwed(uint32_t uLaunchedVersionId, uint32_t* puFromVersionId) const;
    // The user's files count as at uLaunchedVersionId, or at the newer version they were at
    // already: no change is pending any more, and "UserFilesVersion" says so.
    void Settle(uint32_t uLaunchedVersionId);

    // The cache's version changed from uPreviousVersionId when it was opened: a change is
    // pending from there, unless one is pending already (the oldest stays).
    void RecordCacheChangedFrom(uint32_t uPreviousVersionId);
    // A cache was made at uMadeVersionId: when that is newer than the user's files, a change
    // is pending from their version, as if an older cache had been upgraded.
    void RecordCacheMadeAt(uint32_t uMadeVersionId);
    // The version to make a cache at when the server cannot say which is current: the
    // catalogue's, but never older than the user's files.
    uint32_t VersionToMakeWithoutServer(uint32_t uCatalogueVersionId) const;

private:
    bool Read(const char* szName, uint32_t* puValue) const;
    // False when nothing is known of the user's files.
    bool UserFilesAt(uint32_t* puVersionId) const;

    registry::IRegistry& m_rRegistry;
    std::string m_sKey;
};

} // namespace Zarn
