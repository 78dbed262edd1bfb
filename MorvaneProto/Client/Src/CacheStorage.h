// The one way the cache reaches its file: every open, read, write, seek, flush and size change
// of "zcache.zcf" goes through these two interfaces, so that tests can put a file of their own
// underneath (in memory, far larger than any test machine's disk, or one that fails a chosen
// call, writes short or stops the process right after a write).
//
// ICacheStorage::System() is the real file system. A failed call returns false, null or a
// short count and leaves the reason where the cache's exceptions read it: errno for every
// call, and the Windows last error as well for the calls that the system makes in Windows
// terms (open and size change). Nothing here throws.
//
// The cache folder is one that other users may write: the system's storage reaches a file
// only as the plain file that its name says (CheckedFile.h). A file is made only where nothing
// has the name, an existing one is opened without following a link and checked on its handle,
// and a deletion acts on that handle; a link at the name, dangling or not, is refused (last
// error cdwLinkRefused, errno EACCES) and whatever it leads to is never made, written,
// truncated or deleted.
//
// An opened cache reaches its folder through one IFolder, held from the opening's first look
// at the folder until the cache is destroyed: the system's holds the folder object itself and
// judges every name against it, so a folder moved away and replaced meanwhile (by a link or by
// another folder) is refused with words that name it, and nothing is made, written or deleted
// in what took its place.
//
// Thread safety: a file object is used by one thread at a time (the cache serialises access
// to its file); the storage object may be used from any thread. A folder object is made on the
// thread that opens the cache and let go by the one that destroys it; in between any thread may
// call it: the system's keeps nothing that its calls change (the held folder is fixed once
// made, and a refusal's words are the calling thread's own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Zarn {

class ICacheFile
{
public:
    enum ESeekOrigin
    {
        eFromStart,
        eFromCurrent
    };

    virtual ~ICacheFile() {}

    // Bytes moved; fewer than asked means the end of the file (errno 0) or a failure.
    virtual uint32_t Read(void* pBuf, uint32_t uLen) = 0;
    virtual uint32_t Write(const void* pBuf, uint32_t uLen) = 0;
    // One move is at most a signed 32-bit distance; positions themselves are 64-bit, so a
    // caller reaches a far position by several moves (see SeekCacheFile).
    virtual bool Seek(int32_t nDistance, ESeekOrigin eOrigin) = 0;
    // Moves to an absolute position: moves of at most 1 GiB through Seek, unless the file can
    // do better.
    virtual bool SeekTo(uint64_t u64Position);
    virtual uint64_t GetPosition() const = 0;
    // Hands what was written to the system.
    virtual bool Flush() = 0;
    // Ends the file at the current position, growing or shrinking it.
    virtual bool SetEndOfFile() = 0;
    // True once any call on this file has failed, until ClearError.
    virtual bool HasError() const = 0;
    // For a caller that has dealt with a failure and goes on with the file.
    virtual void ClearError() {}
    // Closing can fail (the system may report a late write error); the destructor closes an
    // open file and ignores that.
    virtual bool Close() = 0;
};

class ICacheStorage
{
public:
    enum EOpenMode
    {
        eOpenRead,        // existing file, read only, others may read and write it
        eOpenUpdate,      // existing file, read and write, others may read and write it
        eCreateExclusive  // made where nothing has the name (an existing file is opened), write, nobody else
    };

    enum EPathKind
    {
        eMissing,
        eRegularFile,
        eFolder
    };

    // One folder, held (see above); names are relative paths below it.
    class IFolder
    {
    public:
        virtual ~IFolder() {}
        // As given when it was held.
        virtual const std::string& Path() const = 0;
        virtual std::unique_ptr<ICacheFile> Open(const std::string& sName, EOpenMode eMode) = 0;
        // What the name leads to now. The system's says eRegularFile for what it would refuse to
        // touch (a link, a second name, a folder no longer in place), so that the call that acts
        // on it is made and says why.
        virtual EPathKind GetPathKind(const std::string& sName) = 0;
        virtual bool RemoveFile(const std::string& sName) = 0;
        virtual bool GetCreationTime(const std::string& sName, uint32_t* puTime) = 0;
        // Whether the folder is still the one held; false with the reason where the calls above
        // leave theirs. A storage whose folders are only names has nothing that can move.
        virtual bool IsInPlace() { return true; }
    };

    virtual ~ICacheStorage() {}

    // Holds sFolder for as long as the object lives. A storage with no folders of its own to
    // hold reaches it by name through the calls below.
    virtual std::shared_ptr<IFolder> HoldFolder(const std::string& sFolder);

    virtual std::unique_ptr<ICacheFile> Open(const std::string& sPath, EOpenMode eMode) = 0;
    virtual EPathKind GetPathKind(const std::string& sPath) = 0;
    // Deletes the file sName (a relative path) below sFolder, read-only or not: the system's
    // storage clears the mark and deletes through one handle of the plain file that it checked,
    // and refuses a link at the name or on the way below the folder.
    virtual bool RemoveFile(const std::string& sFolder, const std::string& sName) = 0;
    // A file's creation time in seconds since 1970; false when it cannot be read.
    virtual bool GetCreationTime(const std::string& sPath, uint32_t* puTime)
    {
        (void)sPath;
        (void)puTime;
        return false;
    }

    static ICacheStorage& System();
};

// Moves to an absolute position (ICacheFile::SeekTo).
bool SeekCacheFile(ICacheFile* pFile, uint64_t u64Position);

// The cache file's name in its folder, and its path in a cache folder.
const char* GetCacheFileName();
std::string GetCacheFilePath(const char* cszLocalBaseDir);

} // namespace Zarn
