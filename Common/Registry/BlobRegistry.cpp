#include "Common/Registry/BlobRegistry.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/BlobImageMemory.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Visitor.h"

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
    return MoveFileExA(sFrom.c_str(), sTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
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
    CRITICAL_SECTION m_csLock;
    std::string m_sPath;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    HANDLE m_hFileMutex = nullptr;
    uint32_t m_u32WaitMs = 0;
    // Whether this registry holds the semaphore's one count: only then may it release it.
    bool m_bSemaphoreHeld = false;
    // While the constructor checks the tree, released handles must not write the file.
    bool m_bChecking = false;
    // The file's bytes as loaded (none for an empty file): an image that is still the same is
    // let go unwritten. Compared, not counted: whatever changed the tree (a slot, a key handle
    // used directly, the blob itself) shows in the image, and no writer can be forgotten.
    std::vector<uint8_t> m_vecLoadedImage;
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
    InitializeCriticalSection(&m_pImpl->m_csLock);
    m_pImpl->m_pFileSystem = pFileSystem ? pFileSystem : &RealFileSystem();
    try
    {
        const std::string sName = SemaphoreName(sPath);
        m_pImpl->m_hFileMutex = CreateSemaphoreA(nullptr, 1, 1, sName.c_str());
        if (m_pImpl->m_hFileMutex == nullptr)
            throw CBlobException("Failed to create file access mutex");
        m_pImpl->m_u32WaitMs = u32WaitMs;
        CCriticalSectionLock lock(&m_pImpl->m_csLock);
        Load(sPath, bMustExist);
        {
            m_pImpl->m_bChecking = true;
            struct CEndCheck
            {
                bool& b;
                ~CEndCheck() { b = false; }
            } endCheck{m_pImpl->m_bChecking};
            KeyHandle rcpTopKey = m_pImpl->m_pTopKey->MakePublicKey();
            CVerifyVisitor visitor(rcpTopKey);
            // Only a failed check of the file's own bytes shows it damaged, and the keys throw
            // that themselves; anything else (no handle left for a key's lock, say) says
            // nothing about the file and reaches the caller as it is.
            rcpTopKey->Accept(visitor);
        }
        ReleaseWhenIdle();
    }
    catch (...)
    {
        {
            // The tree goes under the lock that guards it, as everywhere else.
            CCriticalSectionLock lock(&m_pImpl->m_csLock);
            LetGoWithoutWriting();
        }
        if (m_pImpl->m_hFileMutex)
            CloseHandle(m_pImpl->m_hFileMutex);
        for (HANDLE hLock : m_pImpl->m_vecFreeKeyLocks)
            CloseHandle(hLock);
        DeleteCriticalSection(&m_pImpl->m_csLock);
        delete m_pImpl;
        throw;
    }
    AssertInvariant();
}

CBlobRegistry::~CBlobRegistry()
{
    AssertInvariant();
    {
        CCriticalSectionLock lock(&m_pImpl->m_csLock);
        LetGoWithoutWriting();
        DEBUG_ASSERT(CloseHandle(m_pImpl->m_hFileMutex));
        for (HANDLE hLock : m_pImpl->m_vecFreeKeyLocks)
            DEBUG_ASSERT((CloseHandle(hLock)) != 0);
        m_pImpl->m_vecFreeKeyLocks.clear();
    }
    DeleteCriticalSection(&m_pImpl->m_csLock);
    delete m_pImpl;
}

void CBlobRegistry::AssertInvariant() const
{
    ASSERT_CLASS_INVARIANT("NonNullImpl", m_pImpl);
}

CRITICAL_SECTION* CBlobRegistry::GetImageLock() const
{
    return &m_pImpl->m_csLock;
}

HANDLE CBlobRegistry::CreateKeyLock()
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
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
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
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
    // The room stays for the next load.
    m_pImpl->m_vecLoadedImage.clear();
}

void CBlobRegistry::Load(const std::string& sPath, bool bMustExist)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    ASSERT_PRE_CONDITION("FileClosed", m_pImpl->m_hFile==(HANDLE)-1);
    // Only a wait that took the semaphore lets this process work on the file.
    const DWORD dwWait = WaitForSingleObject(m_pImpl->m_hFileMutex, m_pImpl->m_u32WaitMs);
    if (dwWait == WAIT_TIMEOUT)
        throw CInUseException();
    if (dwWait != WAIT_OBJECT_0)
        throw CBlobException("Cannot open blob archive file " + sPath, CException::eWin32Error);
    m_pImpl->m_bSemaphoreHeld = true;

    m_pImpl->m_hFile = CreateFileA(sPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   bMustExist ? OPEN_EXISTING : OPEN_ALWAYS, 0, nullptr);
    if (m_pImpl->m_hFile == INVALID_HANDLE_VALUE)
    {
        LetGoWithoutWriting();
        throw CBlobException("Cannot open blob archive file " + sPath);
    }
    try
    {
        uint64_t u64Size = 0;
        // A size that cannot be read is an error, never an empty file: an empty tree written
        // back would destroy the real one.
        if (!m_pImpl->m_pFileSystem->GetSize(m_pImpl->m_hFile, &u64Size) || u64Size > 0xFFFFFFFFu)
            throw CBlobException("Error reading blob archive file " + sPath);
        m_pImpl->m_vecLoadedImage.clear();
        try
        {
            if (u64Size == 0)
            {
                m_pImpl->m_pRootBlob = new CMultiFieldBlob(1, 0);
                m_pImpl->m_pRootBlob->GuardWith(&m_pImpl->m_csLock);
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
                try
                {
                    m_pImpl->m_vecLoadedImage.assign(pImage, pImage + uSize);
                }
                catch (...)
                {
                    common::FreeBlobImage(pImage);
                    throw;
                }
                m_pImpl->m_pRootBlob =
                    new CMultiFieldBlob(CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, pImage, uSize, 1, 0, nullptr);
                // Every thread of the process reaches the tree, always under the image lock.
                m_pImpl->m_pRootBlob->GuardWith(&m_pImpl->m_csLock);
                m_pImpl->m_pTopKey = new CBlobKey(m_pImpl->m_pRootBlob, cszTopKey, this, true);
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

void CBlobRegistry::EnsureLoaded()
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    if (m_pImpl->m_pRootBlob == nullptr)
        Load(m_pImpl->m_sPath, true);
}

void CBlobRegistry::ReleaseWhenIdle()
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    if (m_pImpl->m_bChecking)
        return;
    if (m_pImpl->m_pRootBlob && m_pImpl->m_pTopKey && m_pImpl->m_pTopKey->IsTreeFree())
        FlushAndUnload();
}

void CBlobRegistry::ReleaseWhenIdle(const CBlobKey* pReleased)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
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
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    uint32_t uSize = 0;
    const uint8_t* pImage = m_pImpl->m_pRootBlob->GetSerializedVersion(&uSize);
    // Nothing changed: the file is let go as it was found. Writing the same bytes again would
    // cost a flush of the disk to every read, and a read's caller is often a window's thread.
    const std::vector<uint8_t>& vecLoaded = m_pImpl->m_vecLoadedImage;
    if (uSize == vecLoaded.size() && uSize != 0 && std::memcmp(pImage, vecLoaded.data(), uSize) == 0)
    {
        LetGoWithoutWriting();
        return;
    }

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
        m_pImpl->m_hFile = CreateFileA(sPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        throw CBlobException(cszFlushFailed);
    }

    // Written: what is left is letting go, as without writing.
    LetGoWithoutWriting();
}

// Every slot: loaded for its duration, written back when it leaves no key held. The slot's
// own error wins; when the slot succeeded, a failed write-back is its caller's error.
template <class TOperation>
void CBlobRegistry::RunSlot(TOperation operation)
{
    AssertInvariant();
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    EnsureLoaded();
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
    return sKeyPath.empty() ? m_pImpl->m_pTopKey->MakePublicKey() : m_pImpl->m_pTopKey->OpenSubKey(sKeyPath);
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
    RunSlot([&] { bExists = m_pImpl->m_pTopKey->SubKeyExists(sSubKeyName); });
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
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->GetBinaryValue(sValueName, pu8Data, uBufSize, puBytesRead); });
}

void CBlobRegistry::GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                           uint32_t* pu32UnsignedNumber)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->GetUnsignedNumberValue(sValueName, pu32UnsignedNumber); });
}

void CBlobRegistry::GetStringValue(const std::string& sKeyPath, const std::string& sValueName, std::string& sValue)
{
    RunSlot([&] { OpenKeyLoaded(sKeyPath)->GetStringValue(sValueName, sValue); });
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
    });
    return bExists;
}

} // namespace registry
