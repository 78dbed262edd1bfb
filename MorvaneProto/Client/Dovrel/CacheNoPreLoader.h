// The one-file cache's channel to the content server. It owns one content-server connection
// for the application and version its cache serves and forwards the cache's requests to it:
// file data, the manifest and its fingerprint, the checksum table and the purge list of a
// version change. The read-ahead hooks do nothing here: the client's background loading is
// the loader thread's, which reads through the cache like any other caller.
//
// The connection is made by a factory the cache's creator hands in (tests point it at their
// peer), else by the one the process has set, else over the process's ticket cache.
//
// Thread safety: none of its own; it is used under its cache object's locks, and the
// connection serialises each request.
#pragma once

#include "MorvaneProto/Client/Src/ContentServerConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zarn {

class ICache;

class CCachePreLoader
{
public:
    typedef std::function<std::unique_ptr<CContentServerConnection>(const std::string& sUser, uint32_t uAppId,
                                                                    uint32_t uVersionId)>
        TConnectionFactory;

    // Connects through the process's factory, or over the process's ticket cache when none is set.
    CCachePreLoader(ICache* pCache, const std::string& sUser, uint32_t uAppId, uint32_t uVersionId);
    // Connects through the given factory, or the process's when it is empty.
    CCachePreLoader(ICache* pCache, const std::string& sUser, uint32_t uAppId, uint32_t uVersionId,
                    const TConnectionFactory& fnConnect);
    virtual ~CCachePreLoader();

    virtual void Resume();
    virtual void Suspend();
    virtual bool IsSuspended();
    // Reads for the cache: the path becomes its file id through the cache, and the rest goes to
    // the connection's ReadForPreloader unchanged.
    virtual void Read(const char* cszPath, uint8_t* pu8Buf, uint32_t uOffset, uint32_t uLen, uint8_t* pu8SpillBuf,
                      uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead);
    // The blocks are malloc'd; the caller frees them.
    virtual void GetManifest(uint8_t** ppu8Manifest, uint32_t* puSize);
    virtual void GetChecksumTable(uint8_t** ppu8Table, uint32_t* puSize);
    virtual void GetVersionChangePurgeList(uint32_t uVersion, uint32_t** ppuFileIds, uint32_t* puCount, bool* pbPurgeAll);
    virtual uint32_t GetManifestFingerprint();
    virtual void PreLoaderHook5(uint32_t uValue, bool bFlag);
    virtual void PreLoaderHook6();
    // The file being preloaded (at least 256 bytes); always the empty text here.
    virtual void GetCurrentFile(char* szPath);
    virtual void Invariant() const;

    static void SetDefaultConnectionFactory(const TConnectionFactory& fnConnect);

private:
    CCachePreLoader(const CCachePreLoader&) = delete;
    CCachePreLoader& operator=(const CCachePreLoader&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
