// The one-file cache's channel to the content server. It owns one content-server connection
// for the application and version its cache serves and forwards the cache's requests to it:
// file data, the manifest and its fingerprint, the checksum table and the purge list of a
// version change. The read-ahead hooks do nothing here: the client's background loading is
// the loader thread's, which reads through the cache like any other caller.
//
// Reads that follow each other through a file are read ahead: once a read continues the one
// before it, the ranges after it are asked of the server on a thread of the preloader's own
// while the cache stores what it got, and the next reads take those bytes instead of asking.
// A range starts at the reads' length and doubles with each one asked, to a megabyte, and
// three are kept ahead of the reads: the thread sends the next request before it reads and
// inflates the oldest reply, so the server, the inflate and the cache's writes work at once.
// A reply is handed on a compression block at a time as it is inflated, so a read waits for
// the blocks it wants, not for the whole range; the blocks are reused.
// Each request is an ordinary read of whole compression blocks inside the file; the cache
// stores what it gets in the order it asked, so the file is the same as without the
// read-ahead. A read that wants other bytes waits for the replies out before it asks, so its
// request never meets theirs on the connection. A read-ahead that fails is dropped, with the
// ones after it, and the read asks again itself, as it would have.
//
// The connection is made by a factory the cache's creator hands in (tests point it at their
// peer), else by the one the process has set, else over the process's ticket cache. It is
// made when first needed, on the thread that needs it; a connection that could not be made
// fails that request, and every later one, with what making it threw.
//
// Thread safety: none of its own; it is used under its cache object's locks, and the
// connection serialises each request.
#pragma once

#include "MorvaneProto/Client/Src/ContentServerConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Zarn {

class ICache;
class CCachePreLoader;

// Ends, at once and for good, the server reads of every preloader that watches it, also of
// those that start watching after it fired: the owner of a cache that is still being built
// (the cache object, and so its own abort, do not exist until the build's reads are done)
// can end the build's wait for a server that stays silent. Its event, set by Fire, ends as
// well the authentication server's waits of a thread that runs under it
// (common::CSocketAbortScope). Fire may be called from any thread.
class CServerReadAbort
{
public:
    // Throws common::CErrorCodeException when the event cannot be made.
    CServerReadAbort();
    ~CServerReadAbort();
    void Fire();
    bool IsFired() const;
    // A manual-reset event, set once Fire has run; it lives as long as the object.
    HANDLE Event() const { return m_hFired; }

private:
    CServerReadAbort(const CServerReadAbort&) = delete;
    CServerReadAbort& operator=(const CServerReadAbort&) = delete;

    friend class CCachePreLoader;
    void Watch(CCachePreLoader* pPreLoader);
    void Unwatch(CCachePreLoader* pPreLoader);

    mutable std::mutex m_Mutex;
    bool m_bFired = false;
    std::vector<CCachePreLoader*> m_vecWatchers;
    HANDLE m_hFired;
};
typedef std::shared_ptr<CServerReadAbort> TServerReadAbortPtr;

class CCachePreLoader
{
public:
    // hAbortEvent is set when the preloader is aborted before the connection exists; a factory
    // hands it to the connection it makes, so that the log-in ends with the abort.
    typedef std::function<std::unique_ptr<CContentServerConnection>(const std::string& sUser, uint32_t uAppId,
                                                                    uint32_t uVersionId, HANDLE hAbortEvent)>
        TConnectionFactory;

    // Connects through the process's factory, or over the process's ticket cache when none is set.
    CCachePreLoader(ICache* pCache, const std::string& sUser, uint32_t uAppId, uint32_t uVersionId);
    // Connects through the given factory, or the process's when it is empty.
    CCachePreLoader(ICache* pCache, const std::string& sUser, uint32_t uAppId, uint32_t uVersionId,
                    const TConnectionFactory& fnConnect);
    virtual ~CCachePreLoader();

    // Makes the connection unless it is made; throws what making it threw.
    void EnsureConnected();
    virtual void Resume();
    virtual void Suspend();
    virtual bool IsSuspended();
    // Reads for the cache: the path becomes its file id through the cache, and the rest goes to
    // the connection's ReadForPreloader unchanged, or is answered from the read-ahead. The
    // file's size bounds the read-ahead (0: the read starts none).
    virtual void Read(const char* cszPath, uint8_t* pu8Buf, uint32_t uOffset, uint32_t uLen, uint8_t* pu8SpillBuf,
                      uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead, uint32_t uFileSize = 0);
    // The blocks are malloc'd; the caller frees them.
    virtual void GetManifest(uint8_t** ppu8Manifest, uint32_t* puSize);
    virtual void GetChecksumTable(uint8_t** ppu8Table, uint32_t* puSize);
    virtual void GetVersionChangePurgeList(uint32_t uVersion, uint32_t** ppuFileIds, uint32_t* puCount, bool* pbPurgeAll);
    virtual uint32_t GetManifestFingerprint();
    virtual void PreLoaderHook5(uint32_t uValue, bool bFlag);
    virtual void PreLoaderHook6();
    // Ends at once a read that another thread has under way on the connection (a retry that
    // waits for the server included) and every later one: for an owner about to close the
    // cache, whose reads are not wanted any more. Final; any thread.
    void AbortReads();
    // The file being preloaded (at least 256 bytes); always the empty text here.
    virtual void GetCurrentFile(char* szPath);
    virtual void Invariant() const;

    static void SetDefaultConnectionFactory(const TConnectionFactory& fnConnect);
    // Reads end as with AbortReads when pAbort fires (at once when it has fired already). Set
    // once, before the first use of the connection; null: none.
    void WatchAbort(const TServerReadAbortPtr& pAbort);

private:
    CCachePreLoader(const CCachePreLoader&) = delete;
    CCachePreLoader& operator=(const CCachePreLoader&) = delete;

    class CImpl;
    CImpl* m_pImpl;
    TServerReadAbortPtr m_pAbort;
};

} // namespace Zarn
