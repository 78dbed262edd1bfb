// A cache that keeps nothing on disk: the application's manifest, fetched from the content
// server once at construction, answers every question about files, and every byte of file
// data comes straight from the server. Whatever needs a cache file does nothing (resizing,
// emptying, storing, the uncached list), answers that nothing is present, or throws (the
// node lists for a launch).
//
// Reads go to the server as they are asked: the offset must be a multiple of the compression
// block (32768), which the connection checks. A read ends normally only with every byte that
// the file holds in the range; a short answer is a CCacheReadException.
//
// Thread safety: no lock of its own and no state that changes after construction; the
// connection serialises requests, so several threads may read at once.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <cstdint>
#include <string>

namespace Zarn {

class CCacheFileFixedFsTree;
class CContentServerConnection;
class IContentTicketSource;

class CCacheNone : public ICache
{
public:
    // Logs in to the application's content server with the user's tickets and fetches the
    // manifest; what fails on the way throws out, with nothing left behind.
    CCacheNone(const CThreadSafeRefCountedPtr<IContentTicketSource>& pTickets, uint32_t uAppId, uint32_t uAppVersion,
               const char* cszLocalBaseDir, const std::string& sUserName);
    ~CCacheNone() override;

    bool GetFileInfo(const char* cszPath, TFileInfo* pInfo) override;
    void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
              uint32_t* puUncachedBytes) override;
    bool GetManifestNode(const char* cszPath, uint32_t* puNode) override;
    bool GetManifestElement(uint32_t uNode, CManifestBinElem& Elem) override;
    // The current time: nothing here has a file of its own.
    uint32_t StatCacheFile(const char* cszFile) override;
    void GetCacheStatus(TCacheStatus* pCacheStatus) override;
    bool GetFileId(const char* cszFile, uint32_t* puFileId) override;
    void ResizeCache(uint32_t uNewSize) override;
    void FlushCache() override;
    void GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes) override;
    void GetUserConfigFileNodes(std::vector<uint32_t>* pNodes) override;
    bool IsPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) override;
    bool IsAnyPartPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) override;
    uint32_t GetNumOfNodes() override;
    uint32_t GetManifestHeaderWord4() override;
    void GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen, TUncachedList& UncachedList) override;
    void AddToCache(const char* cszFile, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8DataBuf) override;
    void GetLoadInProgress(char* szPath) override;

    // The connection the cache reads through (its retry can be stopped through it).
    CContentServerConnection& GetConnection();

private:
    CCacheNone(const CCacheNone&) = delete;
    CCacheNone& operator=(const CCacheNone&) = delete;

    uint32_t m_uAppVersion;
    CContentServerConnection* m_pContentServerConnection;
    CCacheFileFixedFsTree* m_pFsTree;
};

} // namespace Zarn
