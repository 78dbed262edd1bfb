// A storage that keeps a journal of every change that reaches the files it opens (creation,
// writes with their positions, size changes, flushes, removals), in order, and the means to
// rebuild files from any prefix of that journal.
//
// Crash tests use it twice. A process that dies right after its k-th write leaves exactly the
// first k writes in the file, because every write goes straight to the system; so replaying
// the journal up to the k-th write gives that file without running the workload again. And a
// system that loses writes it was never told to flush is modelled by replaying everything up
// to the last flush before the k-th write and only a chosen subset of the writes after it.
//
// Thread safety: the journal is guarded; files are used by one thread at a time, as the cache
// uses them.
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cachetest {

class CMemoryCacheStorage;

struct TJournalChange
{
    enum EKind
    {
        eCreate,     // the file was made empty (or opened for creation)
        eWrite,      // sBytes written at u64Position
        eSetEnd,     // the file's size became u64Position
        eFlush,      // what was written so far was handed to the system
        eRemove      // the file was deleted
    };
    EKind eKind;
    std::string sPath;
    uint64_t u64Position;
    std::string sBytes;
    // The number of this write, counted from 1 over every file (writes only).
    uint32_t uWriteNumber;
};

class CJournalingCacheStorage : public Zarn::ICacheStorage
{
public:
    explicit CJournalingCacheStorage(Zarn::ICacheStorage& Inner);
    ~CJournalingCacheStorage() override;

    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override;
    EPathKind GetPathKind(const std::string& sPath) override;
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override;
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override;

    std::vector<TJournalChange> Journal() const;
    uint32_t WriteCount() const;
    void Record(TJournalChange Change);

private:
    Zarn::ICacheStorage& m_Inner;
    mutable std::mutex m_Mutex;
    std::vector<TJournalChange> m_vecJournal;
    uint32_t m_uWrites;
};

// The index in the journal just past the write numbered uWrite (the whole journal for a
// number past its last write).
size_t JournalEndAfterWrite(const std::vector<TJournalChange>& vecJournal, uint32_t uWrite);
// The index just past the last flush (of any file) before uEnd; 0 when there is none.
size_t JournalLastFlushBefore(const std::vector<TJournalChange>& vecJournal, size_t uEnd);

// Applies the changes [0, uEnd) to Target, skipping the writes whose journal indexes are in
// setSkipped. Files the journal touches are made in Target as the journal says.
void ReplayJournal(const std::vector<TJournalChange>& vecJournal, size_t uEnd, const std::set<size_t>& setSkipped,
                   CMemoryCacheStorage& Target);

} // namespace cachetest
