// A registry whose whole key tree lives in one file: a serialised multi-field blob (plaintext)
// with one field "TopKey". Several processes share the file: a named semaphore, derived from
// the file's full path, and an exclusive open keep them apart. A read (a slot that only reads)
// that finds the file free holds it by the exclusive open alone: nothing can change the file
// while it is held so, and a writer moves its new file over it only once nobody holds it,
// waiting out a reader's moment. So a read sees one whole file and costs about what reading the
// file plainly costs; a read that finds the file held waits for the semaphore as every other
// operation does.
//
// The file is loaded by the first operation that needs it and closed and let go as soon as no
// key handle of its tree is held, so other processes can take it between uses. Only a tree
// whose image is no longer the bytes loaded is written back first (a read and the opening
// check write nothing, even where the keys unpacked a packed key they read);
// writing back replaces the file whole (a file written beside it and flushed is moved over it
// while the semaphore is held): a write that fails leaves the previous file as it was. The
// changed tree is kept, and the file and the semaphore let go, so that other processes go on;
// the next operation takes them again and writes the kept change, provided the file is still
// the one the change was made on (a file another process wrote meanwhile wins, and the kept
// change is counted as not saved). SaveKeptAndTellUnsaved says what was lost, for a program's
// end; the destructor makes a last try.
//
// Waits: a read holds the file without the semaphore for at most one read of it, and the
// semaphore's holder waits such holds out, on its open and on its move, for up to 2 s each
// (a hold past that is no read of ours). So whoever waits for the semaphore waits the caller's
// wait and those two on top: a read that finds the file held never gives up while a writer
// merely waits out other readers. A refusal (the file or its folder not writable) is not
// waited for.
//
// Threads: any thread may run the slots and use key handles. One lock (the image lock, the
// registry's own recursive lock) serialises every operation on the loaded image, through the
// registry's slots and through key handles alike. Every slot that reaches a key (all but
// KeyExists) may wait for a key another thread's handle holds, and lets go of the image lock
// while it waits (see BlobRegistryKey.h): the tree may change across it, and the slot finds
// again whatever it uses after. Every key handle must be released before the registry is
// destroyed.
#pragma once

#include "Common/Registry/Registry.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace registry {

class CBlobImageLock;
class CBlobKey;

class CBlobRegistry : public IRegistry
{
public:
    // The system resources of loading and writing back, replaceable so that their failures can
    // be tried.
    class IFileSystem
    {
    public:
        virtual ~IFileSystem() {}
        virtual bool GetSize(HANDLE hFile, uint64_t* pu64Size);
        // Reads or writes exactly uBytes.
        virtual bool Read(HANDLE hFile, uint8_t* pu8Data, uint32_t uBytes);
        virtual bool Write(HANDLE hFile, const uint8_t* pu8Data, uint32_t uBytes);
        // Puts what was written on the disk.
        virtual bool Flush(HANDLE hFile);
        // For tests of whoever waits for a flush: the real Flush calls pfnHook first, on the
        // flushing thread (null: nothing). Set while no registry flushes.
        static void SetFlushHookForTesting(void (*pfnHook)());
        // Moves sFrom over sTo in one step (MoveWaitingOutReaders).
        virtual bool Replace(const std::string& sFrom, const std::string& sTo);
        // The lock of one key object: an auto-reset event, clear (it hands the key over to a
        // waiter); null when it cannot be made.
        virtual HANDLE CreateKeyLock();
        // Waits up to u32Ms for a key's lock to be handed over: WaitForSingleObject's answer.
        virtual DWORD WaitForKeyLock(HANDLE hLock, uint32_t u32Ms);
    };

    // pFileSystem (not owned; null for the real one) must outlive the registry.
    CBlobRegistry(const std::string& sPath, bool bMustExist, uint32_t u32WaitMs, IFileSystem* pFileSystem = nullptr);
    ~CBlobRegistry() override;

    KeyHandle CreateKey(const std::string& sSubKeyName, bool bFailIfExists) override;
    KeyHandle OpenKey(const std::string& sSubKeyName) override;
    void DeleteKey(const std::string& sSubKeyName) override;
    void DeleteKeyNoThrow(const std::string& sSubKeyName) override;
    void DeleteKeyTree(const std::string& sSubKeyName) override;
    void DeleteKeyTreeNoThrow(const std::string& sSubKeyName) override;
    bool KeyExists(const std::string& sSubKeyName) override;
    void SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, const uint8_t* pu8Data,
                        uint32_t uBytes) override;
    void SetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName, uint32_t u32Value) override;
    void SetStringValue(const std::string& sKeyPath, const std::string& sValueName, const std::string& sValue) override;
    void GetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, uint8_t* pu8Data,
                        uint32_t uBufSize, uint32_t* puBytesRead) override;
    void GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                uint32_t* pu32UnsignedNumber) override;
    void GetStringValue(const std::string& sKeyPath, const std::string& sValueName, std::string& sValue) override;
    void DeleteValue(const std::string& sKeyPath, const std::string& sValueName) override;
    void DeleteValueNoThrow(const std::string& sKeyPath, const std::string& sValueName) override;
    bool ValueExists(const std::string& sKeyPath, const std::string& sValueName) override;
    void AssertInvariant() const override;

    // Called by the last released key handle: when no key of the tree is held, writes the file
    // back if the tree changed, and lets it go. A failed write throws and leaves the tree loaded.
    void ReleaseWhenIdle();
    // The same, told which key object the handle held: while the constructor checks the tree,
    // that object goes at once (pReleased only names it; it is never reached through).
    void ReleaseWhenIdle(const CBlobKey* pReleased);
    CBlobImageLock* GetImageLock() const;
    // For the keys of this registry: the event that hands a key over to a waiter, clear. New
    // ones come from the registry's file system; the lock of a key object that goes with no
    // waiter is kept for the next one (each new lock is a call to the system, and the opening
    // check makes a key object for every key).
    HANDLE CreateKeyLock();
    void GiveBackKeyLock(HANDLE hLock, bool bFree);
    DWORD WaitForKeyLock(HANDLE hLock, uint32_t u32Ms);

    // "blobregistrymutex_" and the full path, "/" for "\", in lower case.
    static std::string SemaphoreName(const std::string& sPath);
    // MoveFileExA of a registry file (or over one), which a read may hold for a moment without
    // the semaphore: such a hold is waited out for a bound; false, with the error, past it
    // (ERROR_SHARING_VIOLATION while a file stays held). A refusal that no hold explains
    // (ERROR_ACCESS_DENIED of a file nobody has open) is answered at once.
    static bool MoveWaitingOutReaders(const std::string& sFrom, const std::string& sTo, DWORD dwFlags);

    // What this registry could not save so far, a line each: a kept change that a file written
    // by another process meanwhile replaced. Empty when everything was saved or is still kept.
    std::string GetUnsaved() const;
    // Writes a kept change now, if there is one, and answers what is not saved then: the lines
    // of GetUnsaved and, when the kept change could not be written either, a line of why. For
    // the end of a program, before it says what was lost.
    std::string SaveKeptAndTellUnsaved();

private:
    class CImpl;

    CBlobRegistry(const CBlobRegistry&) = delete;
    CBlobRegistry& operator=(const CBlobRegistry&) = delete;

    // bRead: the operation only reads, and may run on the file without its semaphore.
    template <class TOperation>
    void RunSlot(TOperation operation, bool bRead = false);
    KeyHandle OpenKeyLoaded(const std::string& sKeyPath);
    void EnsureLoaded(bool bForRead);
    void Load(const std::string& sPath, bool bMustExist);
    // Loads for a read when the file can be had at once; false (nothing held) when not.
    bool LoadForRead();
    void ReadOpenedFile(const std::string& sPath);
    void FlushAndUnload();
    void LetGoWithoutWriting();
    // A change kept from a failed write-back: takes the semaphore and the file again; when the
    // file is no longer the one the change was made on, the change is dropped (and noted as not
    // saved) and the file loaded afresh.
    void TakeBackKeptChange();
    // The kept change once more, at the end: false, with why, when it could not be written.
    bool SaveKeptChange(std::string& sWhy);

    CImpl* m_pImpl;
};

} // namespace registry
