// What is to be read ahead into one application's cache: groups of resource lists, each added
// in one call, walked newest group first. A group added while an older one is being read is
// served at once; the older one goes on after it. Items come one at a time: the list they are
// from, a file of the application, an offset and a length (0xFFFFFFFF: the rest of the file;
// cutting an extent to the file is the reader's business).
//
// The loader keeps one master list for as long as its cache is open; a preload through the
// cache makes one for a single call. The lists themselves are files of the application under
// "reslists", read through the cache, so the cache must outlive the master list.
//
// Thread safety: AddResourceLists, GetNext and Clear run one at a time under the master list's
// lock, which is held while a list file is read through the cache (and so while the cache
// waits for the content server).
#pragma once

#include "Common/Misc/CountedPtr.h"
#include "MorvaneProto/Common/Src/ResourceList.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

class ICache;

class CMasterResourceList
{
public:
    explicit CMasterResourceList(ICache* pCache);
    virtual ~CMasterResourceList();

    // Adds one group made of the lists "reslists\<name>.lst", in the order given; with
    // bReplace the groups added before are dropped first. No names: nothing happens.
    void AddResourceLists(const std::vector<std::string>& vecNames, bool bReplace);
    // The next item across all groups; both buffers hold 260 bytes. False when the group it
    // came to had nothing more: older groups may still hold items, which the next calls serve.
    bool GetNext(char* szListNameBuf, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen);
    // Drops every group.
    void Clear();

    virtual void Invariant() const;

    // The names of the lists to read ahead in the background: "reslists\bg.txt" names files
    // "reslists\<name>.txt", which name the lists. Files the cache does not know are left
    // out; none at all gives no names. Exceptions of the cache pass to the caller.
    static std::vector<std::string> ReadBackgroundListNames(ICache* pCache);
    // The names in a text of such a file: each a run of printable characters, spaces
    // included, with "/" made "\"; every other byte separates them, and an empty run (a
    // text that starts with a separator) ends them.
    static void ParseListNames(const uint8_t* pu8Text, uint32_t uSize, std::vector<std::string>& vecNames);

    static const char* const s_cszBackgroundListFile;

private:
    CMasterResourceList(const CMasterResourceList&) = delete;
    CMasterResourceList& operator=(const CMasterResourceList&) = delete;

    std::vector<arg::counted_ptr<CResourceList>> m_Manifests;
    int32_t m_nCurManifest;
    CRITICAL_SECTION m_csLock;
    ICache* m_pCache;
};

} // namespace Zarn
