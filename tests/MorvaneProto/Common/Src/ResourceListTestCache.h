// An application's files in memory behind the cache interface, for the resource-list tests:
// it answers file information and reads, counts them, and can be told to deliver fewer bytes
// than asked or to throw, per path. Everything else of the interface is out of scope here.
#pragma once

#include "MorvaneProto/Client/Src/Cache.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace reslisttest {

// Files are found by exact path, case included. Failures and short reads are looked up at the time
// of a call, so a test may set them before or after it adds the file, and they stay in force for
// the life of the cache.
class CMemoryCache : public Zarn::ICache
{
public:
    CMemoryCache() : Zarn::ICache(77, "C:\\memory-cache") {}

    // Adding the same path again replaces the bytes. They are copied with their length, so a file
    // may contain NULs.
    void AddFile(const std::string& sPath, const std::string& sBytes) { m_mapFiles[sPath] = sBytes; }
    void AddFolder(const std::string& sPath) { m_setFolders.insert(sPath); }
    // The file's reads deliver at most this many bytes.
    void DeliverAtMost(const std::string& sPath, uint32_t uBytes) { m_mapShort[sPath] = uBytes; }
    void ThrowOnRead(const std::string& sPath) { m_setThrowOnRead.insert(sPath); }
    void ThrowOnInfo(const std::string& sPath) { m_setThrowOnInfo.insert(sPath); }

    // Answers false for an unknown path, with the structure already zeroed. The call is counted
    // before anything can throw, so failed calls show in InfoCalls as well.
    bool GetFileInfo(const char* cszPath, TFileInfo* pInfo) override
    {
        ++m_mapInfoCalls[cszPath];
        if (m_setThrowOnInfo.count(cszPath))
            throw Zarn::CCacheCorruptionException();
        memset(pInfo, 0, sizeof(*pInfo));
        // Folders are looked up before files, so a path added as both answers as a folder. Its
        // size is not zero, so a caller can tell it from a file only by uIsDir.
        if (m_setFolders.count(cszPath))
        {
            pInfo->uIsDir = 1;
            pInfo->uSize = 3;
            return true;
        }
        const auto iter = m_mapFiles.find(cszPath);
        if (iter == m_mapFiles.end())
            return false;
        pInfo->uSize = static_cast<uint32_t>(iter->second.size());
        // One byte less than the buffer is copied; the memset above has put the closing NUL there,
        // which strncpy leaves out when a path fills the space.
        strncpy(pInfo->szName, cszPath, sizeof(pInfo->szName) - 1);
        return true;
    }

    // Delivers the smallest of what the file has from uOffset on, what was asked for and what
    // DeliverAtMost allows. With a file of 31 bytes, 31 asked and a limit of 12, it copies 12 and
    // reports 12. A short read is no exception, and the rest of the buffer is left untouched.
    void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
              uint32_t* puUncachedBytes) override
    {
        ++m_mapReadCalls[cszFile];
        if (m_setThrowOnRead.count(cszFile))
            throw Zarn::CCacheNotFoundException();
        const auto iter = m_mapFiles.find(cszFile);
        if (iter == m_mapFiles.end())
            throw Zarn::CCacheNotFoundException();
        const std::string& sBytes = iter->second;
        // The comparison must come before the subtraction, which would wrap to a huge count for an
        // offset beyond the end.
        uint32_t uCount = uOffset >= sBytes.size() ? 0 : static_cast<uint32_t>(sBytes.size() - uOffset);
        if (uCount > uLen)
            uCount = uLen;
        const auto iterShort = m_mapShort.find(cszFile);
        if (iterShort != m_mapShort.end() && uCount > iterShort->second)
            uCount = iterShort->second;
        // A read of nothing may come with a null buffer, which memcpy does not permit even for
        // zero bytes.
        if (uCount != 0)
            memcpy(pu8Buf, sBytes.data() + uOffset, uCount);
        *puBytesRead = uCount;
        *puUncachedBytes = 0;
    }

    int InfoCalls(const std::string& sPath) const { return Count(m_mapInfoCalls, sPath); }
    int ReadCalls(const std::string& sPath) const { return Count(m_mapReadCalls, sPath); }
    int AllInfoCalls() const { return Sum(m_mapInfoCalls); }
    int AllReadCalls() const { return Sum(m_mapReadCalls); }

    // From here on the operations throw, so a test fails with a clear message as soon as the code
    // under test starts to use one of them.
    bool GetManifestNode(const char*, uint32_t*) override { return Unused<bool>(); }
    bool GetManifestElement(uint32_t, Zarn::CManifestBinElem&) override { return Unused<bool>(); }
    uint32_t StatCacheFile(const char*) override { return Unused<uint32_t>(); }
    void GetCacheStatus(TCacheStatus*) override { Unused<int>(); }
    bool GetFileId(const char*, uint32_t*) override { return Unused<bool>(); }
    void ResizeCache(uint32_t) override { Unused<int>(); }
    void FlushCache() override { Unused<int>(); }
    void GetMinimumFootprintNodes(std::vector<uint32_t>*) override { Unused<int>(); }
    void GetUserConfigFileNodes(std::vector<uint32_t>*) override { Unused<int>(); }
    bool IsPresent(const char*, uint32_t, uint32_t) override { return Unused<bool>(); }
    bool IsAnyPartPresent(const char*, uint32_t, uint32_t) override { return Unused<bool>(); }
    uint32_t GetNumOfNodes() override { return Unused<uint32_t>(); }
    uint32_t GetManifestHeaderWord4() override { return Unused<uint32_t>(); }
    void GetUncachedList(const char*, uint32_t, uint32_t, TUncachedList&) override { Unused<int>(); }
    void AddToCache(const char*, uint32_t, uint32_t, const uint8_t*) override { Unused<int>(); }
    void GetLoadInProgress(char*) override { Unused<int>(); }

private:
    // Never returns. The type parameter only lets callers with a result write it as a return
    // expression; those without one pass int.
    template <class T>
    static T Unused()
    {
        throw std::logic_error("the resource lists do not use this operation of the cache");
    }
    // Uses find because the map is const and a path that was never asked for has to count as zero.
    static int Count(const std::map<std::string, int>& map, const std::string& sKey)
    {
        const auto iter = map.find(sKey);
        return iter == map.end() ? 0 : iter->second;
    }
    static int Sum(const std::map<std::string, int>& map)
    {
        int n = 0;
        for (const auto& entry : map)
            n += entry.second;
        return n;
    }

    std::map<std::string, std::string> m_mapFiles;
    std::set<std::string> m_setFolders;
    // The limit holds for a single read and is not used up, so a second read of the same file gets
    // as many bytes again.
    std::map<std::string, uint32_t> m_mapShort;
    std::set<std::string> m_setThrowOnRead;
    std::set<std::string> m_setThrowOnInfo;
    // Both counters include calls that ended in an exception, so a test can see retries.
    std::map<std::string, int> m_mapInfoCalls;
    std::map<std::string, int> m_mapReadCalls;
};

} // namespace reslisttest
