#include "Common/Registry/BlobRegistry.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/BlobImageMemory.h"
#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobImageLock.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Visitor.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

using common::CMultiFieldBlob;

namespace registry {

namespace {

const char* const cszTopKey = "TopKey";
const char* const cszFlushFailed = "Unable to flush the data to disk";
// Another process may hold the file for a moment without the semaphore, for as long as one read
// takes: a read through a registry that finds the file free (see LoadForRead), and the uninstall
// mode of another installation (it takes no semaphore, which would stay taken were it ended by
// force). The semaphore's holder waits that out rather than fail its load or lose its
// write-back; a hold past the bound is no such read.
const DWORD cuMomentaryHoldWaitMs = 2000;
const DWORD cuMomentaryHoldPollMs = 5;

// Whether an open or a rename that failed with this error may succeed once a reader lets go.
bool IsMomentaryHold(DWORD dwError)
{
    return dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_ACCESS_DENIED || dwError == ERROR_LOCK_VIOLATION;
}

// The file opened for this process alone, once a momentary reader has let it go.
HANDLE OpenForThisProcess(const std::string& sPath, DWORD dwDisposition)
{
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        HANDLE hFile = CreateFileA(sPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, dwDisposition, 0, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            return hFile;
        const DWORD dwError = GetLastError();
        if (dwError != ERROR_SHARING_VIOLATION || GetTickCount() - dwStart >= cuMomentaryHoldWaitMs)
        {
            SetLastError(dwError);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(cuMomentaryHoldPollMs);
    }
}

CBlobRegistry::IFileSystem& RealFileSystem()
{
    static CBlobRegistry::IFileSystem s_FileSystem;
    return s_FileSystem;
}

void CloseFile(HANDLE& hFile)
{
    if (hFile != INVALID_HANDLE_VALUE)
    {
        DEBUG_ASSERT(CloseHandle(hFile));
        hFile = INVALID_HANDLE_VALUE;
    }
}

// The opening check's quick way: one pass over the bytes of a key tree that proves it sound
// by the rules the keys read it with, and makes no key object, view or lock on the way. It
// only ever says "sound" or "not shown sound": a tree it cannot show sound (damaged, or in a
// form it does not read, such as a packed blob) is checked key by key as before, which then
// names what is wrong in its own words. So every file the keys would refuse is still refused
// with the same error, and a sound file costs a pass over its bytes instead of a key object,
// three views and their checks per key.
class CSoundTreeCheck
{
public:
    bool IsSound(const uint8_t* pTopKey, uint32_t uSize)
    {
        m_vecKeys.clear();
        m_vecKeys.push_back(TBytes{pTopKey, uSize});
        while (!m_vecKeys.empty())
        {
            const TBytes key = m_vecKeys.back();
            m_vecKeys.pop_back();
            if (!IsSoundKey(key))
                return false;
        }
        return true;
    }

private:
    struct TBytes
    {
        const uint8_t* p;
        uint32_t u;
    };
    struct TField
    {
        TBytes name;
        TBytes data;
    };

    static uint32_t U32(const uint8_t* p)
    {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    static bool Less(const TField& lhs, const TField& rhs)
    {
        if (lhs.name.u != rhs.name.u)
            return lhs.name.u < rhs.name.u;
        return lhs.name.u != 0 && std::memcmp(lhs.name.p, rhs.name.p, lhs.name.u) < 0;
    }
    static bool Equal(const TField& lhs, const TField& rhs)
    {
        return lhs.name.u == rhs.name.u && (lhs.name.u == 0 || std::memcmp(lhs.name.p, rhs.name.p, lhs.name.u) == 0);
    }

    // The fields of a plain blob, sorted by name: false unless its header, its fields and their
    // names are as a view would find them without refusing the blob or unpacking it.
    bool Fields(TBytes blob, std::vector<TField>* pvecFields)
    {
        pvecFields->clear();
        if (blob.u < CMultiFieldBlob::cuSizeOfBlobHeader || blob.p[0] != 1 || blob.p[1] != 'P')
            return false;
        const uint64_t uUsed = U32(blob.p + 2);
        if (uUsed + U32(blob.p + 6) != blob.u || uUsed < CMultiFieldBlob::cuSizeOfBlobHeader)
            return false;
        uint64_t uAt = CMultiFieldBlob::cuSizeOfBlobHeader;
        while (uAt < uUsed)
        {
            if (uAt + CMultiFieldBlob::cuSizeOfFieldHeader > uUsed)
                return false;
            const uint8_t* pHeader = blob.p + uAt;
            const uint32_t uName = static_cast<uint32_t>(pHeader[0]) | (static_cast<uint32_t>(pHeader[1]) << 8);
            const uint32_t uData = U32(pHeader + 2);
            const uint64_t uEnd = uAt + CMultiFieldBlob::cuSizeOfFieldHeader + uName + static_cast<uint64_t>(uData);
            if (uEnd > uUsed)
                return false;
            const uint8_t* pName = pHeader + CMultiFieldBlob::cuSizeOfFieldHeader;
            pvecFields->push_back(TField{TBytes{pName, uName}, TBytes{pName + uName, uData}});
            uAt = uEnd;
        }
        std::sort(pvecFields->begin(), pvecFields->end(), Less);
        return std::adjacent_find(pvecFields->begin(), pvecFields->end(), Equal) == pvecFields->end();
    }
    static const TField* Find(const std::vector<TField>& vecFields, uint32_t uId)
    {
        uint8_t name[4] = {static_cast<uint8_t>(uId), static_cast<uint8_t>(uId >> 8), static_cast<uint8_t>(uId >> 16),
                           static_cast<uint8_t>(uId >> 24)};
        const TField wanted{TBytes{name, 4}, TBytes{nullptr, 0}};
        const auto it = std::lower_bound(vecFields.begin(), vecFields.end(), wanted, Less);
        return it != vecFields.end() && Equal(*it, wanted) ? &*it : nullptr;
    }
    // A value as a key reads it: a plain blob of a 4-byte type and data the type allows.
    bool IsSoundValue(const TField& value)
    {
        if (value.name.u == 0 || !Fields(value.data, &m_vecValueFields))
            return false;
        const TField* pType = Find(m_vecValueFields, 1);
        const TField* pData = Find(m_vecValueFields, 2);
        if (pType == nullptr || pType->data.u != 4 || pData == nullptr)
            return false;
        const uint32_t u32Type = U32(pType->data.p);
        return (u32Type == 0 && pData->data.u != 0 && std::memchr(pData->data.p, 0, pData->data.u) != nullptr) ||
               (u32Type == 1 && pData->data.u == 4) || u32Type == 2;
    }
    // A key's own blob, its values, and the names of its sub-keys, whose blobs wait their turn.
    bool IsSoundKey(TBytes key)
    {
        if (!Fields(key, &m_vecKeyFields))
            return false;
        const TField* pSubKeys = Find(m_vecKeyFields, 1);
        const TField* pValues = Find(m_vecKeyFields, 2);
        if (pSubKeys == nullptr || pValues == nullptr)
            return false;
        const TBytes subKeys = pSubKeys->data;
        if (!Fields(pValues->data, &m_vecFields))
            return false;
        for (const TField& value : m_vecFields)
            if (!IsSoundValue(value))
                return false;
        if (!Fields(subKeys, &m_vecFields))
            return false;
        for (const TField& subKey : m_vecFields)
        {
            if (subKey.name.u == 0 || std::memchr(subKey.name.p, '\\', subKey.name.u) != nullptr)
                return false;
            m_vecKeys.push_back(subKey.data);
        }
        return true;
    }

    std::vector<TBytes> m_vecKeys;
    std::vector<TField> m_vecKeyFields;
    std::vector<TField> m_vecFields;
    std::vector<TField> m_vecValueFields;
};

} // namespace

bool CBlobRegistry::IFileSystem::GetSize(HANDLE hFile, uint64_t* pu64Size)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size) || size.QuadPart < 0)
        return false;
    *pu64Size = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool CBlobRegistry::IFileSystem::Read(HANDLE hFile, uint8_t* pu8Data, uint32_t uBytes)
{
    DWORD dwRead = 0;
    return ReadFile(hFile, pu8Data, uBytes, &dwRead, nullptr) && dwRead == uBytes;
}

bool CBlobRegistry::IFileSystem::Write(HANDLE hFile, const uint8_t* pu8Data, uint32_t uBytes)
{
    DWORD dwWritten = 0;
    return WriteFile(hFile, pu8Data, uBytes, &dwWritten, nullptr) && dwWritten == uBytes;
}

namespace {

std::atomic<void (*)()> s_pfnFlushHook(nullptr);

} // namespace

void CBlobRegistry::IFileSystem::SetFlushHookForTesting(void (*pfnHook)())
{
    s_pfnFlushHook = pfnHook;
}

bool CBlobRegistry::IFileSystem::Flush(HANDLE hFile)
{
    void (*const pfnHook)() = s_pfnFlushHook;
    if (pfnHook)
        pfnHook();
    return FlushFileBuffers(hFile) != 0;
}

bool CBlobRegistry::IFileSystem::Replace(const std::string& sFrom, const std::string& sTo)
{
    return MoveWaitingOutReaders(sFrom, sTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool CBlobRegistry::MoveWaitingOutReaders(const std::string& sFrom, const std::string& sTo, DWORD dwFlags)
{
    // A file held open cannot be renamed, over or aside, shared or not: a momentary reader is
    // waited out.
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        if (MoveFileExA(sFrom.c_str(), sTo.c_str(), dwFlags))
            return true;
        const DWORD dwError = GetLastError();
        if (!IsMomentaryHold(dwError) || GetTickCount() - dwStart >= cuMomentaryHoldWaitMs)
        {
            SetLastError(dwError);
            return false;
        }
        Sleep(cuMomentaryHoldPollMs);
    }
}

HANDLE CBlobRegistry::IFileSystem::CreateKeyLock()
{
    return CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

DWORD CBlobRegistry::IFileSystem::WaitForKeyLock(HANDLE hLock, uint32_t u32Ms)
{
    return WaitForSingleObject(hLock, u32Ms);
}

class CBlobRegistry::CImpl
{
public:
    CMultiFieldBlob* m_pRootBlob = nullptr;
    CBlobKey* m_pTopKey = nullptr;
    CBlobImageLock m_ImageLock;
    std::string m_sPath;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    HANDLE m_hFileMutex = nullptr;
    uint32_t m_u32WaitMs = 0;
    // Whether this registry holds the semaphore's one count: only then may it release it.
    bool m_bSemaphoreHeld = false;
    // While the constructor checks the tree, released handles must not write the file.
    bool m_bChecking = false;
    // Whether the tree was read from the file, and the count of its changes then: a tree that
    // has not changed since is let go unwritten. The tree counts its changes itself, whatever
    // made them (a slot, a key handle used directly, the blob itself), the way its own checks
    // learn of them; a copy of the file's bytes to compare with would cost every read a copy
    // and a comparison of the whole file.
    bool m_bLoadedFromFile = false;
    uint64_t m_u64LoadedChanges = 0;
    // Whether the tree was loaded by a read (a slot that only reads), under the semaphore or
    // with the file alone: it is let go unwritten.
    bool m_bLoadedForRead = false;
    IFileSystem* m_pFileSystem = nullptr;
    // Locks of key objects that went, each clear and waited on by nobody, for the next key
    // objects.
    std::vector<HANDLE> m_vecFreeKeyLocks;
};

std::string CBlobRegistry::SemaphoreName(const std::string& sPath)
{
    std::vector<char> vecBuffer(260 - 18);
    DWORD dwRet = GetFullPathNameA(sPath.c_str(), static_cast<DWORD>(vecBuffer.size()), vecBuffer.data(), nullptr);
    DEBUG_ASSERT(dwRet <= (260-18));
    if (dwRet > vecBuffer.size())
    {
        // Too long for a name within 260 characters; the platform decides whether it takes it.
        vecBuffer.resize(dwRet);
        dwRet = GetFullPathNameA(sPath.c_str(), static_cast<DWORD>(vecBuffer.size()), vecBuffer.data(), nullptr);
    }
    if (dwRet == 0 || dwRet >= vecBuffer.size())
        throw CBlobException("Failed to create file access mutex");
    std::string sName = "BlobRegistryMutex_" + std::string(vecBuffer.data(), dwRet);
    for (char& c : sName)
    {
        if (c == '\\')
            c = '/';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return sName;
}

CBlobRegistry::CBlobRegistry(const std::string& sPath, bool bMustExist, uint32_t u32WaitMs, IFileSystem* pFileSystem)
    : m_pImpl(new CImpl)
{
    m_pImpl->m_pFileSystem = pFileSystem ? pFileSystem : &RealFileSystem();
    try
    {
        const std::string sName = SemaphoreName(sPath);
        m_pImpl->m_hFileMutex = CreateSemaphoreA(nullptr, 1, 1, sName.c_str());
        if (m_pImpl->m_hFileMutex == nullptr)
            throw CBlobException("Failed to create file access mutex");
        m_pImpl->m_u32WaitMs = u32WaitMs;
        CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
        Load(sPath, bMustExist);
        uint32_t uTopKey = 0;
        const uint8_t* pTopKey = m_pImpl->m_pRootBlob->GetFieldData(
            static_cast<uint16_t>(std::strlen(cszTopKey)), reinterpret_cast<const uint8_t*>(cszTopKey), &uTopKey);
        if (pTopKey == nullptr || !CSoundTreeCheck().IsSound(pTopKey, uTopKey))
        {
            m_pImpl->m_bChecking = true;
            struct CEndCheck
            {
                bool& b;
                ~CEndCheck() { b = false; }
            } endCheck{m_pImpl->m_bChecking};
            KeyHandle rcpTopKey = m_pImpl->m_pTopKey->MakePublicKeyLettingGoOfImage();
            CVerifyVisitor visitor(rcpTopKey);
            // Only a failed check of the file's own bytes shows it damaged, and the keys throw
            // that themselves; anything else (no handle left for a key's lock, say) says
            // nothing about the file and reaches the caller as it is.
            rcpTopKey->Accept(visitor);
        }
        // The check only read a tree that came from the file: the file is let go as found, even
        // where the keys unpacked what they read. Only a new tree is written.
        if (m_pImpl->m_bLoadedFromFile)
            LetGoWithoutWriting();
        else
            ReleaseWhenIdle();
    }
    catch (...)
    {
        {
            // The tree goes under the lock that guards it, as everywhere else.
            CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
            LetGoWithoutWriting();
        }
        if (m_pImpl->m_hFileMutex)
            CloseHandle(m_pImpl->m_hFileMutex);
        for (HANDLE hLock : m_pImpl->m_vecFreeKeyLocks)
            CloseHandle(hLock);
        delete m_pImpl;
        throw;
    }
    AssertInvariant();
}

CBlobRegistry::~CBlobRegistry()
{
    AssertInvariant();
    {
        CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
        LetGoWithoutWriting();
        DEBUG_ASSERT(CloseHandle(m_pImpl->m_hFileMutex));
        for (HANDLE hLock : m_pImpl->m_vecFreeKeyLocks)
            DEBUG_ASSERT((CloseHandle(hLock)) != 0);
        m_pImpl->m_vecFreeKeyLocks.clear();
    }
    delete m_pImpl;
}

void CBlobRegistry::AssertInvariant() const
{
    ASSERT_CLASS_INVARIANT("NonNullImpl", m_pImpl);
}

CBlobImageLock* CBlobRegistry::GetImageLock() const
{
    return &m_pImpl->m_ImageLock;
}

HANDLE CBlobRegistry::CreateKeyLock()
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    if (m_pImpl->m_vecFreeKeyLocks.empty())
        return m_pImpl->m_pFileSystem->CreateKeyLock();
    const HANDLE hLock = m_pImpl->m_vecFreeKeyLocks.back();
    m_pImpl->m_vecFreeKeyLocks.pop_back();
    return hLock;
}

void CBlobRegistry::GiveBackKeyLock(HANDLE hLock, bool bFree)
{
    // A lock that a waiter may still be handed is no good to a new key; a few are enough for
    // the key objects that live at one time along a path.
    const size_t cuKept = 64;
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    if (bFree && m_pImpl->m_vecFreeKeyLocks.size() < cuKept)
    {
        m_pImpl->m_vecFreeKeyLocks.push_back(hLock);
        return;
    }
    DEBUG_ASSERT((CloseHandle(hLock)) != 0);
}

DWORD CBlobRegistry::WaitForKeyLock(HANDLE hLock, uint32_t u32Ms)
{
    return m_pImpl->m_pFileSystem->WaitForKeyLock(hLock, u32Ms);
}

// Closes the file unwritten, gives the semaphore back if held and drops the tree.
void CBlobRegistry::LetGoWithoutWriting()
{
    CloseFile(m_pImpl->m_hFile);
    if (m_pImpl->m_bSemaphoreHeld)
    {
        DEBUG_ASSERT(ReleaseSemaphore(m_pImpl->m_hFileMutex, 1, nullptr));
        m_pImpl->m_bSemaphoreHeld = false;
    }
    delete m_pImpl->m_pTopKey;
    m_pImpl->m_pTopKey = nullptr;
    delete m_pImpl->m_pRootBlob;
    m_pImpl->m_pRootBlob = nullptr;
    m_pImpl->m_bLoadedFromFile = false;
    m_pImpl->m_bLoadedForRead = false;
}

void CBlobRegistry::Load(const std::string& sPath, bool bMustExist)
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    ASSERT_PRE_CONDITION("FileClosed", m_pImpl->m_hFile==(HANDLE)-1);
    // Only a wait that took the semaphore lets this process work on the file.
    const DWORD dwWait = WaitForSingleObject(m_pImpl->m_hFileMutex, m_pImpl->m_u32WaitMs);
    if (dwWait == WAIT_TIMEOUT)
        throw CInUseException();
    if (dwWait != WAIT_OBJECT_0)
        throw CBlobException("Cannot open blob archive file " + sPath, CException::eWin32Error);
    m_pImpl->m_bSemaphoreHeld = true;

    m_pImpl->m_hFile = OpenForThisProcess(sPath, bMustExist ? OPEN_EXISTING : OPEN_ALWAYS);
    if (m_pImpl->m_hFile == INVALID_HANDLE_VALUE)
    {
        LetGoWithoutWriting();
        throw CBlobException("Cannot open blob archive file " + sPath);
    }
    ReadOpenedFile(sPath);
}

bool CBlobRegistry::LoadForRead()
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    ASSERT_PRE_CONDITION("FileClosed", m_pImpl->m_hFile==(HANDLE)-1);
    // The same open as under the semaphore, tried once: the file opened for this process alone
    // is all a read needs, since nothing else can change it while held so, and a writer renames
    // its new file over it only once it is let go. Any failure (held, missing, refused) is left
    // to the way under the semaphore, which waits for a holder and names what is wrong.
    m_pImpl->m_hFile =
        CreateFileA(m_pImpl->m_sPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_pImpl->m_hFile == INVALID_HANDLE_VALUE)
        return false;
    ReadOpenedFile(m_pImpl->m_sPath);
    return true;
}

void CBlobRegistry::ReadOpenedFile(const std::string& sPath)
{
    try
    {
        uint64_t u64Size = 0;
        // A size that cannot be read is an error, never an empty file: an empty tree written
        // back would destroy the real one.
        if (!m_pImpl->m_pFileSystem->GetSize(m_pImpl->m_hFile, &u64Size) || u64Size > 0xFFFFFFFFu)
            throw CBlobException("Error reading blob archive file " + sPath);
        m_pImpl->m_bLoadedFromFile = false;
        try
        {
            if (u64Size == 0)
            {
                m_pImpl->m_pRootBlob = new CMultiFieldBlob(1, 0);
                m_pImpl->m_pRootBlob->GuardWith(&m_pImpl->m_ImageLock);
                // Keys are added one at a time: the image grows with room to spare.
                m_pImpl->m_pRootBlob->SetGrowthRoom(true);
                m_pImpl->m_pTopKey = new CBlobKey(m_pImpl->m_pRootBlob, cszTopKey, this, false);
            }
            else
            {
                const uint32_t uSize = static_cast<uint32_t>(u64Size);
                uint8_t* pImage = static_cast<uint8_t*>(common::AllocateBlobImage(uSize));
                if (pImage == nullptr)
                    throw std::bad_alloc();
                if (!m_pImpl->m_pFileSystem->Read(m_pImpl->m_hFile, pImage, uSize))
                {
                    common::FreeBlobImage(pImage);
                    throw CBlobException("Error reading blob archive file " + sPath);
                }
                m_pImpl->m_pRootBlob =
                    new CMultiFieldBlob(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, pImage, uSize, 1, 0, nullptr);
                // Every thread of the process reaches the tree, always under the image lock.
                m_pImpl->m_pRootBlob->GuardWith(&m_pImpl->m_ImageLock);
                m_pImpl->m_pRootBlob->SetGrowthRoom(true);
                m_pImpl->m_pTopKey = new CBlobKey(m_pImpl->m_pRootBlob, cszTopKey, this, true);
                m_pImpl->m_u64LoadedChanges = m_pImpl->m_pRootBlob->GetChangeCount();
                m_pImpl->m_bLoadedFromFile = true;
            }
        }
        catch (const CMultiFieldBlob::CBlobException& e)
        {
            throw CDamagedFileException(e.what());
        }
    }
    catch (...)
    {
        LetGoWithoutWriting();
        throw;
    }
    if (m_pImpl->m_sPath != sPath)
        m_pImpl->m_sPath = sPath;
    ASSERT_POST_CONDITION("FileOpen", m_pImpl->m_hFile!=(HANDLE)-1);
}

void CBlobRegistry::EnsureLoaded(bool bForRead)
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    if (m_pImpl->m_pRootBlob == nullptr)
    {
        if (!bForRead || !LoadForRead())
            Load(m_pImpl->m_sPath, true);
        // A tree loaded for a read is never written back, and may not even hold the semaphore.
        // Only that read reaches it: another slot could only come in through a wait of the read,
        // and a read has none, since no key of a tree it loaded is held elsewhere.
        m_pImpl->m_bLoadedForRead = bForRead;
    }
}

void CBlobRegistry::ReleaseWhenIdle()
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    if (m_pImpl->m_bChecking)
        return;
    if (m_pImpl->m_pRootBlob && m_pImpl->m_pTopKey && m_pImpl->m_pTopKey->IsTreeFree())
        FlushAndUnload();
}

void CBlobRegistry::ReleaseWhenIdle(const CBlobKey* pReleased)
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    if (m_pImpl->m_bChecking)
    {
        // The opening check visits every key once. Each key it has left goes at once, so the
        // tree in memory, which the blob's invariant walks whole on every call, stays as
        // small as the path to the key being checked.
        if (m_pImpl->m_pTopKey)
            m_pImpl->m_pTopKey->ReleaseSubKeyObject(pReleased);
        return;
    }
    ReleaseWhenIdle();
}

void CBlobRegistry::FlushAndUnload()
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    // Nothing changed: the file is let go as it was found. Writing the same bytes again would
    // cost a flush of the disk to every read, and a read's caller is often a window's thread.
    // A tree loaded for a read is let go as found whatever the read did to it in memory (a
    // packed key it unpacked stays packed in the file): a read saves nothing.
    if (m_pImpl->m_bLoadedForRead ||
        (m_pImpl->m_bLoadedFromFile && m_pImpl->m_pRootBlob->GetChangeCount() == m_pImpl->m_u64LoadedChanges))
    {
        LetGoWithoutWriting();
        return;
    }
    uint32_t uSize = 0;
    const uint8_t* pImage = m_pImpl->m_pRootBlob->GetSerializedVersion(&uSize);

    // The new image goes to a file beside the registry first; only a complete one replaces it.
    const std::string& sPath = m_pImpl->m_sPath;
    const std::string sTemp = sPath + ".new";
    HANDLE hTemp = CreateFileA(sTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hTemp == INVALID_HANDLE_VALUE)
        throw CBlobException(cszFlushFailed);
    bool bWritten = m_pImpl->m_pFileSystem->Write(hTemp, pImage, uSize);
    bWritten = m_pImpl->m_pFileSystem->Flush(hTemp) && bWritten;
    bWritten = CloseHandle(hTemp) && bWritten;
    if (!bWritten)
    {
        DeleteFileA(sTemp.c_str());
        throw CBlobException(cszFlushFailed);
    }

    // The exclusive handle must go before the file can be replaced; the semaphore, still
    // held, keeps every other process out meanwhile.
    CloseFile(m_pImpl->m_hFile);
    if (!m_pImpl->m_pFileSystem->Replace(sTemp, sPath))
    {
        DeleteFileA(sTemp.c_str());
        // Held again as before; should that fail, the semaphore alone still guards the file.
        m_pImpl->m_hFile = OpenForThisProcess(sPath, OPEN_EXISTING);
        throw CBlobException(cszFlushFailed);
    }

    // Written: what is left is letting go, as without writing.
    LetGoWithoutWriting();
}

// Every slot: loaded for its duration, written back when it leaves no key held. The slot's
// own error wins; when the slot succeeded, a failed write-back is its caller's error.
template <class TOperation>
void CBlobRegistry::RunSlot(TOperation operation, bool bRead)
{
    AssertInvariant();
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    EnsureLoaded(bRead);
    try
    {
        AssertInvariant();
        operation();
        AssertInvariant();
    }
    catch (...)
    {
        try
        {
            ReleaseWhenIdle();
        }
        catch (...)
        {
        }
        throw;
    }
    ReleaseWhenIdle();
}

KeyHandle CBlobRegistry::OpenKeyLoaded(const std::string& sKeyPath)
{
    return sKeyPath.empty() ? m_pImpl->m_pTopKey->MakePublicKeyLettingGoOfImage() : m_pImpl->m_pTopKey->OpenSubKey(sKeyPath);
}

KeyHandle CBlobRegistry::CreateKey(const std::string& sSubKeyName, bool bFailIfExists)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    KeyHandle rcpKey;
    RunSlot([&] { rcpKey = m_pImpl->m_pTopKey->CreateSubKey(sSubKeyName, bFailIfExists); });
    return rcpKey;
}

KeyHandle CBlobRegistry::OpenKey(const std::string& sSubKeyName)
{
    KeyHandle rcpKey;
    RunSlot([&] { rcpKey = OpenKeyLoaded(sSubKeyName); });
    return rcpKey;
}

void CBlobRegistry::DeleteKey(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    RunSlot([&] { m_pImpl->m_pTopKey->DeleteSubKey(sSubKeyName); });
}

void CBlobRegistry::DeleteKeyNoThrow(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    IRegistry::DeleteKeyNoThrow(sSubKeyName);
}

void CBlobRegistry::DeleteKeyTree(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    RunSlot([&] { m_pImpl->m_pTopKey->DeleteSubKeyTree(sSubKeyName); });
}

void CBlobRegistry::DeleteKeyTreeNoThrow(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    IRegistry::DeleteKeyTreeNoThrow(sSubKeyName);
}

bool CBlobRegistry::KeyExists(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    bool bExists = false;
    RunSlot([&] { bExists = m_pImpl->m_pTopKey->SubKeyExists(sSubKeyName); }, true);
    return bExists;
}

void CBlobRegistry::SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, const uint8_t* pu8Data,
                                   uint32_t uBytes)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->SetBinaryValue(sValueName, pu8Data, uBytes); });
}

void CBlobRegistry::SetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                           uint32_t u32Value)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->SetUnsignedNumberValue(sValueName, u32Value); });
}

void CBlobRegistry::SetStringValue(const std::string& sKeyPath, const std::string& sValueName,
                                   const std::string& sValue)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->SetStringValue(sValueName, sValue); });
}

void CBlobRegistry::GetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, uint8_t* pu8Data,
                                   uint32_t uBufSize, uint32_t* puBytesRead)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->GetBinaryValue(sValueName, pu8Data, uBufSize, puBytesRead); }, true);
}

void CBlobRegistry::GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                           uint32_t* pu32UnsignedNumber)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->GetUnsignedNumberValue(sValueName, pu32UnsignedNumber); }, true);
}

void CBlobRegistry::GetStringValue(const std::string& sKeyPath, const std::string& sValueName, std::string& sValue)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->GetStringValue(sValueName, sValue); }, true);
}

void CBlobRegistry::DeleteValue(const std::string& sKeyPath, const std::string& sValueName)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->DeleteValue(sValueName); });
}

void CBlobRegistry::DeleteValueNoThrow(const std::string& sKeyPath, const std::string& sValueName)
{
    try
    {
        DeleteValue(sKeyPath, sValueName);
    }
    catch (...)
    {
    }
}

bool CBlobRegistry::ValueExists(const std::string& sKeyPath, const std::string& sValueName)
{
    bool bExists = false;
    RunSlot([&] {
        if (sKeyPath.empty())
            bExists = m_pImpl->m_pTopKey->ValueExists(sValueName);
        else if (m_pImpl->m_pTopKey->SubKeyExists(sKeyPath))
            bExists = OpenKeyLoaded(sKeyPath)->ValueExists(sValueName);
    }, true);
    return bExists;
}

} // namespace registry
