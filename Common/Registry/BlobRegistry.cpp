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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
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

// Whether another handle has the file open now: an open for this process alone is refused.
bool IsOpenElsewhere(const std::string& sPath)
{
    HANDLE hFile = CreateFileA(sPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(hFile);
    return false;
}

// A refusal of a rename, found with the file free, as often as makes it no reader's moment: a
// reader in a loop holds the file often, and may let go between the rename and each look, so a
// few looks in a row prove nothing; this many take a fifth of a second or more, and a refusal
// that stays is still told long before the wait for a hold ends.
const int cnRefusalsWhileFree = 40;

// Whether a rename that failed with this error may succeed once a reader lets go. A file held
// open cannot be renamed over, and the system says so as a refusal (ERROR_ACCESS_DENIED), as
// it does for a file or folder that cannot be written: a refusal is a hold while the file is
// open elsewhere, or until it has come with the file free a few times in a row (a reader may
// let go between the rename and the look). *pnFree counts those.
bool IsMomentaryHold(DWORD dwError, const std::string& sFrom, const std::string& sTo, int* pnFree)
{
    if (dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION)
        return true;
    if (dwError != ERROR_ACCESS_DENIED)
        return false;
    if (IsOpenElsewhere(sTo) || IsOpenElsewhere(sFrom))
    {
        *pnFree = 0;
        return true;
    }
    return ++*pnFree < cnRefusalsWhileFree;
}

// The semaphore's wait: the caller's, and on top every hold its holder may wait out (its open
// and its move), so that nobody gives up on a holder that only waits for a read to end.
DWORD SemaphoreWaitMs(uint32_t u32WaitMs)
{
    // Saturates short of INFINITE: the added holds never turn a bounded wait into an endless one.
    const DWORD dwHolds = 2 * cuMomentaryHoldWaitMs;
    return u32WaitMs >= INFINITE - 1 - dwHolds ? INFINITE - 1 : u32WaitMs + dwHolds;
}

// Waits for the file's semaphore as SemaphoreWaitMs says; throws when it does not come.
void TakeSemaphore(HANDLE hSemaphore, uint32_t u32WaitMs, const std::string& sPath)
{
    const DWORD dwWait = WaitForSingleObject(hSemaphore, SemaphoreWaitMs(u32WaitMs));
    if (dwWait == WAIT_TIMEOUT)
        throw CInUseException();
    if (dwWait != WAIT_OBJECT_0)
        throw CBlobException("Cannot open blob archive file " + sPath, CException::eWin32Error);
}

// What tells the file a change was made on from one written since: every write-back moves a
// file made just then over it, with times of its own. Asked of the handle with the calls a
// file's times and size take, which cost each write-back little.
struct SFileStamp
{
    FILETIME ftCreated;
    FILETIME ftWritten;
    uint64_t u64Size;
};

bool StampOf(HANDLE hFile, SFileStamp* pStamp)
{
    LARGE_INTEGER size;
    if (!GetFileTime(hFile, &pStamp->ftCreated, nullptr, &pStamp->ftWritten) || !GetFileSizeEx(hFile, &size))
        return false;
    pStamp->u64Size = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool SameStamp(const SFileStamp& a, const SFileStamp& b)
{
    return CompareFileTime(&a.ftCreated, &b.ftCreated) == 0 && CompareFileTime(&a.ftWritten, &b.ftWritten) == 0 &&
           a.u64Size == b.u64Size;
}

std::string ClockText()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char szTime[16];
    std::snprintf(szTime, sizeof(szTime), "%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
    return szTime;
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
    static bool Fields(TBytes blob, std::vector<TField>* pvecFields)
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

private:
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

// The keys and values of a tree image: each key by its path below the top key ("" for the top
// key itself, then names joined by '\\'), each value as its type's 4 bytes and its data.
typedef std::map<std::string, std::map<std::string, std::string>> TFlatTree;

// False for an image this cannot read plainly (damaged, or with a packed blob).
bool FlattenTree(const std::string& sImage, TFlatTree* pTree)
{
    typedef CSoundTreeCheck::TBytes TBytes;
    typedef CSoundTreeCheck::TField TField;
    pTree->clear();
    if (sImage.empty())
    {
        (*pTree)[std::string()];
        return true;
    }
    std::vector<TField> vecFields;
    if (!CSoundTreeCheck::Fields(TBytes{reinterpret_cast<const uint8_t*>(sImage.data()),
                                        static_cast<uint32_t>(sImage.size())},
                                 &vecFields))
        return false;
    const TField* pTop = nullptr;
    for (const TField& field : vecFields)
        if (field.name.u == std::strlen(cszTopKey) && std::memcmp(field.name.p, cszTopKey, field.name.u) == 0)
            pTop = &field;
    if (pTop == nullptr)
        return false;
    std::vector<std::pair<std::string, TBytes>> vecKeys{{std::string(), pTop->data}};
    std::vector<TField> vecKey, vecValues, vecValue, vecSubKeys;
    while (!vecKeys.empty())
    {
        const std::pair<std::string, TBytes> key = vecKeys.back();
        vecKeys.pop_back();
        if (!CSoundTreeCheck::Fields(key.second, &vecKey))
            return false;
        const TField* pSubKeys = CSoundTreeCheck::Find(vecKey, 1);
        const TField* pValues = CSoundTreeCheck::Find(vecKey, 2);
        if (pSubKeys == nullptr || pValues == nullptr || !CSoundTreeCheck::Fields(pValues->data, &vecValues) ||
            !CSoundTreeCheck::Fields(pSubKeys->data, &vecSubKeys))
            return false;
        std::map<std::string, std::string>& mapValues = (*pTree)[key.first];
        for (const TField& value : vecValues)
        {
            if (!CSoundTreeCheck::Fields(value.data, &vecValue))
                return false;
            const TField* pType = CSoundTreeCheck::Find(vecValue, 1);
            const TField* pData = CSoundTreeCheck::Find(vecValue, 2);
            if (pType == nullptr || pType->data.u != 4 || pData == nullptr || value.name.u == 0)
                return false;
            mapValues[std::string(reinterpret_cast<const char*>(value.name.p), value.name.u)] =
                std::string(reinterpret_cast<const char*>(pType->data.p), 4) +
                std::string(reinterpret_cast<const char*>(pData->data.p), pData->data.u);
        }
        for (const TField& subKey : vecSubKeys)
        {
            const std::string sName(reinterpret_cast<const char*>(subKey.name.p), subKey.name.u);
            if (sName.empty() || sName.find('\\') != std::string::npos)
                return false;
            vecKeys.push_back(std::make_pair(key.first.empty() ? sName : key.first + "\\" + sName, subKey.data));
        }
    }
    return true;
}

// The parent of a key path ("" for a key right below the top key).
std::string ParentPath(const std::string& sPath)
{
    const size_t uSlash = sPath.rfind('\\');
    return uSlash == std::string::npos ? std::string() : sPath.substr(0, uSlash);
}

// Makes on pTop what turned the tree base into ours: keys deleted and made, values set and
// deleted, each as it stands in ours, and answers in words what that was (with pTop null, only
// the words). Whatever else the tree under pTop holds (a file another process wrote since)
// stays.
std::string ApplyChanges(const TFlatTree& base, const TFlatTree& ours, CBlobKey* pTop)
{
    std::vector<std::string> vecDone;
    auto Key = [pTop](const std::string& sPath) {
        return sPath.empty() || pTop == nullptr ? pTop : pTop->CreateSubKeyImpl(sPath, false);
    };
    for (const auto& key : base)
    {
        // Only the highest key of a tree that went is deleted, with all below it.
        if (key.first.empty() || ours.count(key.first) != 0 || ours.count(ParentPath(key.first)) == 0)
            continue;
        if (pTop && pTop->SubKeyExists(key.first))
            pTop->DeleteSubKeyTreeNoThrow(key.first);
        vecDone.push_back("key " + key.first + " deleted");
    }
    for (const auto& key : ours)
    {
        const auto itBase = base.find(key.first);
        CBlobKey* pKey = nullptr;
        if (itBase == base.end())
        {
            pKey = Key(key.first);
            vecDone.push_back("key " + key.first + " made");
        }
        for (const auto& value : key.second)
        {
            if (itBase != base.end())
            {
                const auto itValue = itBase->second.find(value.first);
                if (itValue != itBase->second.end() && itValue->second == value.second)
                    continue;
            }
            vecDone.push_back("value " + key.first + "\\" + value.first + " set");
            if (pKey == nullptr)
                pKey = Key(key.first);
            if (pKey == nullptr)
                continue;
            const uint32_t u32Type = static_cast<uint32_t>(static_cast<uint8_t>(value.second[0])) |
                                     (static_cast<uint32_t>(static_cast<uint8_t>(value.second[1])) << 8) |
                                     (static_cast<uint32_t>(static_cast<uint8_t>(value.second[2])) << 16) |
                                     (static_cast<uint32_t>(static_cast<uint8_t>(value.second[3])) << 24);
            const std::string sData = value.second.substr(4);
            if (u32Type == 0)
                pKey->SetStringValue(value.first, sData.substr(0, sData.find('\0')));
            else if (u32Type == 1 && sData.size() == 4)
                pKey->SetUnsignedNumberValue(value.first, static_cast<uint32_t>(static_cast<uint8_t>(sData[0])) |
                                                              (static_cast<uint32_t>(static_cast<uint8_t>(sData[1])) << 8) |
                                                              (static_cast<uint32_t>(static_cast<uint8_t>(sData[2])) << 16) |
                                                              (static_cast<uint32_t>(static_cast<uint8_t>(sData[3])) << 24));
            else if (!sData.empty())
                pKey->SetBinaryValue(value.first, reinterpret_cast<const uint8_t*>(sData.data()),
                                     static_cast<uint32_t>(sData.size()));
        }
        if (itBase == base.end())
            continue;
        for (const auto& value : itBase->second)
        {
            if (key.second.count(value.first) != 0)
                continue;
            vecDone.push_back("value " + key.first + "\\" + value.first + " deleted");
            // A key the other process deleted is not made again only to lose a value.
            if (pKey == nullptr && pTop && (key.first.empty() || pTop->SubKeyExists(key.first)))
                pKey = Key(key.first);
            if (pKey)
                pKey->DeleteValueNoThrow(value.first);
        }
    }
    std::string sDone;
    for (size_t u = 0; u < vecDone.size() && u < 8; ++u)
        sDone += (u == 0 ? "" : ", ") + vecDone[u];
    if (vecDone.size() > 8)
        sDone += " and " + std::to_string(vecDone.size() - 8) + " more";
    return sDone;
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
    return MoveWaitingOutReaders(sFrom, sTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool CBlobRegistry::MoveWaitingOutReaders(const std::string& sFrom, const std::string& sTo, DWORD dwFlags)
{
    // A file held open cannot be renamed, over or aside, shared or not: a momentary reader is
    // waited out.
    const DWORD dwStart = GetTickCount();
    int nFree = 0;
    for (;;)
    {
        if (MoveFileExA(sFrom.c_str(), sTo.c_str(), dwFlags))
            return true;
        DWORD dwError = GetLastError();
        const bool bHold = IsMomentaryHold(dwError, sFrom, sTo, &nFree);
        if (!bHold || GetTickCount() - dwStart >= cuMomentaryHoldWaitMs)
        {
            // A hold that outlasted the wait is told as one, whatever word the system used.
            SetLastError(bHold ? ERROR_SHARING_VIOLATION : dwError);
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
    // A change whose write-back failed, kept in the tree while neither the file nor the
    // semaphore is held: the next slot takes them again (TakeBackKeptChange) and writes it,
    // provided the file is still the one stamped here, the file it was made on.
    bool m_bKept = false;
    SFileStamp m_KeptOn = {};
    // When the kept change failed first, for the report of a change that was never saved, and
    // what its last failure said.
    std::string m_sKeptSince;
    std::string m_sKeptFailure;
    // The bytes a tree loaded for a change was read from (m_bBase), so that a kept change can
    // be made again on a file another process wrote meanwhile: what turned these bytes into
    // the kept tree is made on that file. Copied only by a load for a change (m_bKeepBase): a
    // read never writes.
    bool m_bKeepBase = false;
    bool m_bBase = false;
    std::string m_sBase;
    // Lines of what could not be saved (GetUnsaved).
    std::string m_sUnsaved;
    IFileSystem* m_pFileSystem = nullptr;
    // Locks of key objects that went, each clear and waited on by nobody, for the next key
    // objects.
    std::vector<HANDLE> m_vecFreeKeyLocks;

    // The semaphore's one count back, where this registry holds it.
    void GiveBackSemaphore()
    {
        if (m_bSemaphoreHeld)
        {
            DEBUG_ASSERT(ReleaseSemaphore(m_hFileMutex, 1, nullptr));
            m_bSemaphoreHeld = false;
        }
    }
    // The tree goes, written or not.
    void DropTree()
    {
        delete m_pTopKey;
        m_pTopKey = nullptr;
        delete m_pRootBlob;
        m_pRootBlob = nullptr;
    }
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
        // A change kept from a failed write-back gets its last try (the program's end has
        // asked SaveKeptAndTellUnsaved already, and said what is lost).
        std::string sWhy;
        if (m_pImpl->m_bKept)
            SaveKeptChange(sWhy);
        LetGoWithoutWriting();
        DEBUG_ASSERT(CloseHandle(m_pImpl->m_hFileMutex));
        for (HANDLE hLock : m_pImpl->m_vecFreeKeyLocks)
            DEBUG_ASSERT((CloseHandle(hLock)) != 0);
        m_pImpl->m_vecFreeKeyLocks.clear();
    }
    delete m_pImpl;
}

std::string CBlobRegistry::GetUnsaved() const
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    return m_pImpl->m_sUnsaved;
}

std::string CBlobRegistry::SaveKeptAndTellUnsaved()
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    std::string sWhy;
    const std::string sSince = m_pImpl->m_sKeptSince;
    const bool bSaved = !m_pImpl->m_bKept || SaveKeptChange(sWhy);
    // Read after the try: a change that lost to another process's file meanwhile is a line.
    std::string sUnsaved = m_pImpl->m_sUnsaved;
    if (!bSaved)
    {
        // In words, where the tree and the bytes it was read from can be compared.
        std::string sWhat;
        TFlatTree base, ours;
        uint32_t uOurs = 0;
        const uint8_t* pOurs = m_pImpl->m_pRootBlob ? m_pImpl->m_pRootBlob->GetSerializedVersion(&uOurs) : nullptr;
        if (pOurs && m_pImpl->m_bBase && FlattenTree(m_pImpl->m_sBase, &base) &&
            FlattenTree(std::string(reinterpret_cast<const char*>(pOurs), uOurs), &ours))
            sWhat = " (" + ApplyChanges(base, ours, nullptr) + ")";
        sUnsaved += "The change made to " + m_pImpl->m_sPath + " from " + sSince + " on" + sWhat +
                    " is not saved: " + sWhy + "\n";
    }
    return sUnsaved;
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
    m_pImpl->GiveBackSemaphore();
    m_pImpl->DropTree();
    m_pImpl->m_bLoadedFromFile = false;
    m_pImpl->m_bLoadedForRead = false;
    m_pImpl->m_bKept = false;
}

void CBlobRegistry::Load(const std::string& sPath, bool bMustExist)
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    ASSERT_PRE_CONDITION("FileClosed", m_pImpl->m_hFile==(HANDLE)-1);
    // Only a wait that took the semaphore lets this process work on the file.
    TakeSemaphore(m_pImpl->m_hFileMutex, m_pImpl->m_u32WaitMs, sPath);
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
        m_pImpl->m_bBase = false;
        m_pImpl->m_sBase.clear();
        try
        {
            if (u64Size == 0)
            {
                m_pImpl->m_bBase = m_pImpl->m_bKeepBase;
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
                if (m_pImpl->m_bKeepBase)
                {
                    try
                    {
                        m_pImpl->m_sBase.assign(reinterpret_cast<const char*>(pImage), uSize);
                    }
                    catch (...)
                    {
                        common::FreeBlobImage(pImage);
                        throw;
                    }
                    m_pImpl->m_bBase = true;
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

void CBlobRegistry::TakeBackKeptChange()
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    ASSERT_PRE_CONDITION("KeptChange", m_pImpl->m_bKept && m_pImpl->m_hFile==(HANDLE)-1);
    const std::string& sPath = m_pImpl->m_sPath;
    TakeSemaphore(m_pImpl->m_hFileMutex, m_pImpl->m_u32WaitMs, sPath);
    m_pImpl->m_bSemaphoreHeld = true;
    const HANDLE hFile = OpenForThisProcess(sPath, OPEN_EXISTING);
    SFileStamp stamp = {};
    if (hFile != INVALID_HANDLE_VALUE && StampOf(hFile, &stamp) && SameStamp(stamp, m_pImpl->m_KeptOn))
    {
        // Nobody wrote it meanwhile: the change goes on as if it had never been let go.
        m_pImpl->m_hFile = hFile;
        m_pImpl->m_bKept = false;
        return;
    }
    const DWORD dwError = GetLastError();
    if (hFile == INVALID_HANDLE_VALUE && dwError != ERROR_FILE_NOT_FOUND)
    {
        // Not to be had now, which says nothing about whose file it is: still kept.
        m_pImpl->GiveBackSemaphore();
        throw CBlobException("Cannot open blob archive file " + sPath);
    }
    // Another process wrote the file (or removed it) since the change was made on it: the
    // change is made again on what the file holds now, as though it had come after that
    // process's. Only a tree this cannot read plainly loses its change.
    TFlatTree base, ours;
    uint32_t uOurs = 0;
    const uint8_t* pOurs = m_pImpl->m_pRootBlob->GetSerializedVersion(&uOurs);
    const bool bReplay = hFile != INVALID_HANDLE_VALUE && m_pImpl->m_bBase && FlattenTree(m_pImpl->m_sBase, &base) &&
                         FlattenTree(std::string(reinterpret_cast<const char*>(pOurs), uOurs), &ours);
    m_pImpl->m_hFile = hFile;
    m_pImpl->DropTree();
    m_pImpl->m_bKept = false;
    if (!bReplay)
    {
        m_pImpl->m_sUnsaved += "The change made to " + sPath + " from " + m_pImpl->m_sKeptSince +
                               " on was not saved: another process replaced the file before it could be\n";
        m_pImpl->m_sKeptSince.clear();
    }
    if (hFile == INVALID_HANDLE_VALUE)
    {
        LetGoWithoutWriting();
        throw CBlobException("Cannot open blob archive file " + sPath);
    }
    m_pImpl->m_bKeepBase = true;
    try
    {
        ReadOpenedFile(sPath);
        if (bReplay)
            ApplyChanges(base, ours, m_pImpl->m_pTopKey);
    }
    catch (...)
    {
        m_pImpl->m_bKeepBase = false;
        if (bReplay)
        {
            m_pImpl->m_sUnsaved += "The change made to " + sPath + " from " + m_pImpl->m_sKeptSince + " on (" +
                                   ApplyChanges(base, ours, nullptr) +
                                   ") was not saved: the file another process wrote meanwhile cannot take it\n";
            m_pImpl->m_sKeptSince.clear();
        }
        if (m_pImpl->m_pRootBlob)
            LetGoWithoutWriting();
        throw;
    }
    m_pImpl->m_bKeepBase = false;
}

bool CBlobRegistry::SaveKeptChange(std::string& sWhy)
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    try
    {
        TakeBackKeptChange();
        if (m_pImpl->m_pTopKey->IsTreeFree())
            FlushAndUnload();
        return true;
    }
    catch (const std::exception& e)
    {
        sWhy = e.what();
    }
    return false;
}

void CBlobRegistry::EnsureLoaded(bool bForRead)
{
    CBlobImageLock::CHeld lock(&m_pImpl->m_ImageLock);
    if (m_pImpl->m_bKept)
        TakeBackKeptChange();
    if (m_pImpl->m_pRootBlob == nullptr)
    {
        m_pImpl->m_bKeepBase = !bForRead;
        if (!bForRead || !LoadForRead())
            Load(m_pImpl->m_sPath, true);
        m_pImpl->m_bKeepBase = false;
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
    // A handle released inside a slot failed to write back and kept the change: the slot's
    // caller hears why, and the next slot writes it.
    if (m_pImpl->m_bKept)
        throw CBlobException(m_pImpl->m_sKeptFailure);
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
    // The file the change was made on, for a change that must be kept.
    SFileStamp stamp = {};
    const bool bStamped = StampOf(m_pImpl->m_hFile, &stamp);
    HANDLE hTemp = CreateFileA(sTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool bWritten = hTemp != INVALID_HANDLE_VALUE;
    if (bWritten)
    {
        bWritten = m_pImpl->m_pFileSystem->Write(hTemp, pImage, uSize);
        bWritten = m_pImpl->m_pFileSystem->Flush(hTemp) && bWritten;
        bWritten = CloseHandle(hTemp) && bWritten;
        if (!bWritten)
            DeleteFileA(sTemp.c_str());
    }
    std::string sFailure;
    if (!bWritten)
        sFailure = cszFlushFailed;
    else
    {
        // The exclusive handle must go before the file can be replaced; the semaphore, still
        // held, keeps every other process out meanwhile.
        CloseFile(m_pImpl->m_hFile);
        SetLastError(ERROR_SUCCESS);
        if (!m_pImpl->m_pFileSystem->Replace(sTemp, sPath))
        {
            const DWORD dwError = GetLastError();
            DeleteFileA(sTemp.c_str());
            if (dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION)
                sFailure = "Unable to save the registry: another program holds the file " + sPath +
                           " longer than a read takes";
            else
                sFailure = "Unable to save the registry: the file " + sPath + " cannot be replaced (error " +
                           std::to_string(dwError) + ")";
        }
    }
    if (!sFailure.empty())
    {
        // The change stays in the tree for the next slot, which writes it again; meanwhile the
        // file and the semaphore go, so that nobody waits for a change that may not be saved
        // for a while. Unstamped, it can only lose to whatever the file holds then.
        CloseFile(m_pImpl->m_hFile);
        m_pImpl->GiveBackSemaphore();
        m_pImpl->m_bKept = true;
        m_pImpl->m_KeptOn = bStamped ? stamp : SFileStamp{};
        if (m_pImpl->m_sKeptSince.empty())
            m_pImpl->m_sKeptSince = ClockText();
        // The disk's own failure keeps its words; a holder or a refusal says the change is kept.
        m_pImpl->m_sKeptFailure = bWritten ? sFailure + "; the change is kept and saved with the next one" : sFailure;
        throw CBlobException(m_pImpl->m_sKeptFailure);
    }
    m_pImpl->m_sKeptSince.clear();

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
