#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstddef>
#include <cstdio>
#include <stdexcept>

namespace Zarn {

namespace {

// The statuses the opens below answer with (ntstatus.h, which the system's headers leave out
// beside winternl.h).
const NTSTATUS cnNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
const NTSTATUS cnAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
const NTSTATUS cnNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
const NTSTATUS cnNameCollision = static_cast<NTSTATUS>(0xC0000035L);
const NTSTATUS cnPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
const NTSTATUS cnSharingViolation = static_cast<NTSTATUS>(0xC0000043L);
const NTSTATUS cnDeletePending = static_cast<NTSTATUS>(0xC0000056L);
const NTSTATUS cnFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
const NTSTATUS cnNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
const NTSTATUS cnNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);

const ULONG culFileOpen = 1;
const ULONG culFileCreate = 2;
const ULONG culFileOpenIf = 3;
const ULONG culDirectoryFile = 0x00000001;
const ULONG culSynchronousIo = 0x00000020;
const ULONG culNonDirectoryFile = 0x00000040;
const ULONG culOpenReparsePoint = 0x00200000;

bool IsNotFound(DWORD dwError)
{
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

bool IsNotFoundStatus(NTSTATUS nStatus)
{
    return nStatus == cnNameNotFound || nStatus == cnPathNotFound;
}

std::string ErrorText(DWORD dwError)
{
    if (dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION)
        return "a program holds it open";
    if (dwError == ERROR_ACCESS_DENIED)
        return "access is denied";
    return "error " + std::to_string(dwError);
}

// The ntdll calls that the Win32 layer does not offer: a status's error code, an open relative to
// a held folder and a listing that gives each entry's file index.
typedef ULONG(WINAPI * TToDosError)(NTSTATUS);
typedef NTSTATUS(NTAPI * TNtCreateFile)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI * TNtQueryDirectoryFile)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);

template <typename TFunction>
TFunction NtdllFunction(const char* pszName)
{
    return reinterpret_cast<TFunction>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), pszName)));
}

std::string StatusText(NTSTATUS nStatus)
{
    static const TToDosError s_pfnToDosError = NtdllFunction<TToDosError>("RtlNtStatusToDosError");
    if (nStatus == cnSharingViolation)
        return ErrorText(ERROR_SHARING_VIOLATION);
    if (nStatus == cnAccessDenied)
        return ErrorText(ERROR_ACCESS_DENIED);
    return s_pfnToDosError ? ErrorText(s_pfnToDosError(nStatus)) : ErrorText(static_cast<DWORD>(nStatus));
}

// Opens sName (one component) relative to the folder hFolder holds: what the handle reaches is
// found below that folder object, wherever its name leads now. INVALID_HANDLE_VALUE with
// *pnStatus set when it cannot.
HANDLE OpenBelow(HANDLE hFolder, const std::string& sName, ACCESS_MASK Access, ULONG ulShare, ULONG ulDisposition,
                 ULONG ulOptions, NTSTATUS* pnStatus, PSECURITY_DESCRIPTOR pDescriptor = nullptr)
{
    static const TNtCreateFile s_pfnCreate = NtdllFunction<TNtCreateFile>("NtCreateFile");
    *pnStatus = cnAccessDenied;
    if (!s_pfnCreate || sName.empty() || sName.size() > 255)
        return INVALID_HANDLE_VALUE;
    WCHAR awcName[256];
    const int nChars = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, sName.data(), static_cast<int>(sName.size()),
                                             awcName, 255);
    if (nChars <= 0)
        return INVALID_HANDLE_VALUE;
    UNICODE_STRING Name;
    Name.Buffer = awcName;
    Name.Length = Name.MaximumLength = static_cast<USHORT>(nChars * sizeof(WCHAR));
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, hFolder, pDescriptor);
    IO_STATUS_BLOCK Io = {};
    HANDLE hFile = nullptr;
    *pnStatus = s_pfnCreate(&hFile, Access | SYNCHRONIZE, &Attributes, &Io, nullptr, FILE_ATTRIBUTE_NORMAL, ulShare,
                            ulDisposition, ulOptions | culSynchronousIo | culOpenReparsePoint, nullptr, 0);
    return *pnStatus >= 0 && hFile ? hFile : INVALID_HANDLE_VALUE;
}

// What hObject holds, opened again for Access through the handle itself (no name looked up);
// INVALID_HANDLE_VALUE with *pnStatus set when it cannot.
HANDLE OpenAgain(HANDLE hObject, ACCESS_MASK Access, ULONG ulOptions, NTSTATUS* pnStatus)
{
    static const TNtCreateFile s_pfnCreate = NtdllFunction<TNtCreateFile>("NtCreateFile");
    *pnStatus = cnAccessDenied;
    if (!s_pfnCreate)
        return INVALID_HANDLE_VALUE;
    UNICODE_STRING Name = {};
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Name, 0, hObject, nullptr);
    IO_STATUS_BLOCK Io = {};
    HANDLE hAgain = nullptr;
    *pnStatus = s_pfnCreate(&hAgain, Access | SYNCHRONIZE, &Attributes, &Io, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, culFileOpen,
                            ulOptions | culSynchronousIo | culOpenReparsePoint, nullptr, 0);
    return *pnStatus >= 0 && hAgain ? hAgain : INVALID_HANDLE_VALUE;
}

// The full path of what a handle has open, every link on the way resolved, as the system gives
// it (no "\\?\" before it); empty when the system cannot say. Asked in wide characters: the ANSI
// call asks the system twice (once for the length), and Wine's server answers each.
std::string RawFinalPath(HANDLE hFile)
{
    WCHAR awcPath[2 * MAX_PATH] = {};
    const DWORD dwLength = ::GetFinalPathNameByHandleW(hFile, awcPath, 2 * MAX_PATH, FILE_NAME_NORMALIZED);
    if (dwLength == 0 || dwLength >= 2 * MAX_PATH)
        return std::string();
    char szPath[4 * MAX_PATH];
    const int nBytes = ::WideCharToMultiByte(CP_ACP, 0, awcPath, static_cast<int>(dwLength), szPath, sizeof szPath,
                                             nullptr, nullptr);
    if (nBytes <= 0)
        return std::string();
    std::string sPath(szPath, static_cast<size_t>(nBytes));
    if (sPath.compare(0, 4, "\\\\?\\") == 0)
        sPath.erase(0, 4);
    return sPath;
}

// The same in upper case for comparing.
std::string HandleFinalPath(HANDLE hFile)
{
    const std::string sPath = RawFinalPath(hFile);
    return sPath.empty() ? sPath : NormalisePathForCompare(sPath);
}

// The attributes of a handle's file; INVALID_FILE_ATTRIBUTES when they cannot be read.
DWORD HandleAttributes(HANDLE hFile)
{
    FILE_ATTRIBUTE_TAG_INFO Info = {};
    return ::GetFileInformationByHandleEx(hFile, FileAttributeTagInfo, &Info, sizeof Info) ? Info.FileAttributes
                                                                                            : INVALID_FILE_ATTRIBUTES;
}

// Whether an opened handle is what its name says: no link (Windows shows one in the
// attributes), and where the name says (Wine shows a link, and a folder renamed since it was
// held, only so).
bool IsWhereItSays(HANDLE hFile, DWORD dwAttributes, const std::string& sExpectedFinal)
{
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           !sExpectedFinal.empty() && HandleFinalPath(hFile) == sExpectedFinal;
}

// What a handle holds, read from the object itself (never from a name): the volume, the file
// index, how many names it has, its attributes.
struct TIdentity
{
    DWORD dwVolume = 0;
    ULONGLONG ullIndex = 0;
    DWORD dwLinks = 0;
    DWORD dwAttributes = INVALID_FILE_ATTRIBUTES;
};

bool IdentityOf(HANDLE hFile, TIdentity* pIdentity)
{
    BY_HANDLE_FILE_INFORMATION Info = {};
    if (!::GetFileInformationByHandle(hFile, &Info))
        return false;
    pIdentity->dwVolume = Info.dwVolumeSerialNumber;
    pIdentity->ullIndex = (static_cast<ULONGLONG>(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
    pIdentity->dwLinks = Info.nNumberOfLinks;
    pIdentity->dwAttributes = Info.dwFileAttributes;
    return true;
}

// The same without the volume, read from the object alone: the volume is asked of the system's
// mount manager, a costly round under Wine, and a file judged against its folder's listing, at
// the full path its name gives, is on that folder's volume.
bool ObjectIdentityOf(HANDLE hFile, TIdentity* pIdentity)
{
    typedef NTSTATUS(NTAPI * TNtQueryInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    static const TNtQueryInformationFile s_pfnQuery =
        NtdllFunction<TNtQueryInformationFile>("NtQueryInformationFile");
    FILE_STANDARD_INFO Standard = {};
    FILE_ATTRIBUTE_TAG_INFO Tag = {};
    LARGE_INTEGER Index = {}; // FILE_INTERNAL_INFORMATION
    IO_STATUS_BLOCK Io = {};
    if (!s_pfnQuery || s_pfnQuery(hFile, &Io, &Index, sizeof Index, static_cast<FILE_INFORMATION_CLASS>(6)) < 0 ||
        !::GetFileInformationByHandleEx(hFile, FileStandardInfo, &Standard, sizeof Standard) ||
        !::GetFileInformationByHandleEx(hFile, FileAttributeTagInfo, &Tag, sizeof Tag))
        return false;
    pIdentity->dwVolume = 0;
    pIdentity->ullIndex = static_cast<ULONGLONG>(Index.QuadPart);
    pIdentity->dwLinks = Standard.NumberOfLinks;
    pIdentity->dwAttributes = Tag.FileAttributes;
    return true;
}

// One entry of a folder as its listing shows it.
typedef TListedEntry TListed;

// FILE_ID_BOTH_DIR_INFORMATION, which winternl.h leaves out: an entry of a listing with its index.
struct TIdBothInformation
{
    ULONG ulNextEntryOffset;
    ULONG ulFileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG ulFileAttributes;
    ULONG ulFileNameLength;
    ULONG ulEaSize;
    CCHAR cShortNameLength;
    WCHAR awcShortName[12];
    LARGE_INTEGER FileId;
    WCHAR awcFileName[1];
};
const FILE_INFORMATION_CLASS ceIdBothDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(37);

// Looks sLeaf up in the listing of the folder hFolder holds, through a handle of its own on that
// same object (a listing's name pattern sticks to the handle it was first given). The listing
// is bound to the folder object, and each entry's index is the entry's own: the system marks a
// link to a folder as a reparse point there. False when the folder cannot be listed.
bool LookUpListed(HANDLE hFolder, const std::string& sLeaf, TListed* pListed)
{
    static const TNtCreateFile s_pfnCreate = NtdllFunction<TNtCreateFile>("NtCreateFile");
    static const TNtQueryDirectoryFile s_pfnQuery = NtdllFunction<TNtQueryDirectoryFile>("NtQueryDirectoryFile");
    *pListed = TListed();
    RemovalStep("listed", std::string());
    if (!s_pfnCreate || !s_pfnQuery || sLeaf.empty() || sLeaf.size() > 255 ||
        sLeaf.find_first_of("*?<>\"") != std::string::npos)
        return false;
    WCHAR awcLeaf[256];
    const int nChars =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, sLeaf.data(), static_cast<int>(sLeaf.size()), awcLeaf, 255);
    if (nChars <= 0)
        return false;
    UNICODE_STRING Same = {};
    OBJECT_ATTRIBUTES Attributes;
    InitializeObjectAttributes(&Attributes, &Same, OBJ_CASE_INSENSITIVE, hFolder, nullptr);
    IO_STATUS_BLOCK Io = {};
    HANDLE hList = nullptr;
    NTSTATUS nStatus =
        s_pfnCreate(&hList, FILE_LIST_DIRECTORY | SYNCHRONIZE, &Attributes, &Io, nullptr, 0,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, culFileOpen,
                    culDirectoryFile | culSynchronousIo, nullptr, 0);
    if (nStatus < 0 || !hList)
        return false;
    UNICODE_STRING Pattern;
    Pattern.Buffer = awcLeaf;
    Pattern.Length = Pattern.MaximumLength = static_cast<USHORT>(nChars * sizeof(WCHAR));
    std::vector<ULONGLONG> vecBuffer(4096 / sizeof(ULONGLONG));
    nStatus = s_pfnQuery(hList, nullptr, nullptr, nullptr, &Io, vecBuffer.data(),
                         static_cast<ULONG>(vecBuffer.size() * sizeof(ULONGLONG)), ceIdBothDirectoryInformation,
                         FALSE, &Pattern, TRUE);
    ::CloseHandle(hList);
    if (nStatus == cnNoSuchFile || nStatus == cnNoMoreFiles)
        return true;
    if (nStatus < 0)
        return false;
    const char* pcEntry = reinterpret_cast<const char*>(vecBuffer.data());
    const char* const pcEnd = pcEntry + vecBuffer.size() * sizeof(ULONGLONG);
    for (;;)
    {
        const TIdBothInformation* pInfo = reinterpret_cast<const TIdBothInformation*>(pcEntry);
        if (pcEntry + sizeof(TIdBothInformation) > pcEnd)
            return false;
        if (pInfo->ulFileNameLength == static_cast<ULONG>(nChars) * sizeof(WCHAR) &&
            ::CompareStringOrdinal(pInfo->awcFileName, nChars, awcLeaf, nChars, TRUE) == CSTR_EQUAL)
        {
            pListed->bListed = true;
            pListed->ullIndex = static_cast<ULONGLONG>(pInfo->FileId.QuadPart);
            pListed->dwAttributes = pInfo->ulFileAttributes;
            char szName[4 * 256];
            const int nBytes = ::WideCharToMultiByte(CP_ACP, 0, pInfo->awcFileName, nChars, szName, sizeof szName,
                                                     nullptr, nullptr);
            pListed->sName = nBytes > 0 ? std::string(szName, static_cast<size_t>(nBytes)) : sLeaf;
            return true;
        }
        if (pInfo->ulNextEntryOffset == 0)
            return true;
        pcEntry += pInfo->ulNextEntryOffset;
    }
}

// How an opened object stands to the entry of its name in the folder held.
enum EEntryCheck
{
    eEntryIsObject, // the entry is no link and is the very object opened
    eEntryIsLink,   // the entry is a link (to a folder: the listing marks it)
    eEntryIsOther,  // the entry is another object, or gone: the name was swapped meanwhile
    eEntryUnknown   // the folder cannot be listed
};

// Whether an object whose identity is read already is the entry a listing of its folder gave
// for its name (see TListedEntry).
EEntryCheck CheckListedEntry(const TListed& Listed, const TIdentity& Object)
{
    if (Listed.bListed && (Listed.dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return eEntryIsLink;
    if (!Listed.bListed || Listed.ullIndex != Object.ullIndex)
        return eEntryIsOther;
    return eEntryIsObject;
}

// Whether hObject, opened by sLeaf below the folder hFolder holds, is that folder's entry
// sLeaf itself. A name can lead elsewhere at the moment of its opening (a link swapped in for an
// instant), and every look by name afterwards may find the right thing again: only the object's
// own index, compared with the entry listed through the held folder, tells. The object is on
// that folder's volume by what each caller knows besides (its full path where its name says,
// or its move there through its handle, which no system makes across volumes), so the volume
// is not asked of the system here: under Wine each volume's serial is a round to another
// process, several times dearer than the listing.
EEntryCheck CheckEntry(HANDLE hFolder, const std::string& sLeaf, HANDLE hObject)
{
    TIdentity Object;
    TListed Listed;
    if (!ObjectIdentityOf(hObject, &Object) || !LookUpListed(hFolder, sLeaf, &Listed))
        return eEntryUnknown;
    return CheckListedEntry(Listed, Object);
}

// The words for an entry that is not the object opened by its name.
std::string EntryProblem(EEntryCheck eEntry, const std::string& sPath)
{
    if (eEntry == eEntryIsLink)
        return sPath + " is a link (a symbolic link, a junction or another reparse point)";
    if (eEntry == eEntryUnknown)
        return sPath + " cannot be looked at: its folder cannot be listed";
    return sPath + " was swapped for something else while it was opened (what was opened is not what its folder "
                   "lists under that name): nothing was done to it";
}

// Whether a name that shows nothing is taken all the same: Wine shows a link that leads nowhere
// by no name, and answers an open of it as of no such file.
bool IsLinkLeadingNowhere(const std::string& sPath)
{
    const size_t uSeparator = sPath.find_last_of("\\/");
    if (uSeparator == std::string::npos || uSeparator + 1 >= sPath.size())
        return false;
    std::string sParent = sPath.substr(0, uSeparator);
    if (sParent.size() == 2 && sParent[1] == ':')
        sParent += "\\";
    const HANDLE hParent =
        ::CreateFileA(sParent.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hParent == INVALID_HANDLE_VALUE)
        return false;
    NTSTATUS nStatus = 0;
    const HANDLE hName = OpenBelow(hParent, sPath.substr(uSeparator + 1), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, culFileOpen, 0, &nStatus);
    if (hName != INVALID_HANDLE_VALUE)
        ::CloseHandle(hName);
    ::CloseHandle(hParent);
    return hName == INVALID_HANDLE_VALUE && nStatus == cnNoSuchFile;
}

// The words for a file whose folder was moved or replaced after it was held: the system no
// longer finds the file by any name it can tell.
std::string MovedFolderText(const std::string& sPath)
{
    return sPath + " is a file of a folder that was moved or replaced meanwhile (the system no longer finds it by "
                   "its name): it was left as it is";
}

// The words for a handle that is not where its name says (sExpectedFinal, compared form; the
// held top at sTopFinal): the same folder but its name spelt otherwise on the disk (a short 8.3
// name, letters of another case that the comparison does not fold), a file of a folder on its
// way that was moved within the top, or a link that leads out of it.
std::string WrongPlaceText(HANDLE hFile, const std::string& sPath, const std::string& sExpectedFinal,
                           const std::string& sTopFinal)
{
    const std::string sRaw = RawFinalPath(hFile);
    if (sRaw.empty())
        return MovedFolderText(sPath);
    const std::string sFinal = NormalisePathForCompare(sRaw);
    const size_t uFinal = sFinal.find_last_of('\\');
    const size_t uExpected = sExpectedFinal.find_last_of('\\');
    if (uFinal != std::string::npos && uExpected != std::string::npos && uFinal == uExpected &&
        sFinal.compare(0, uFinal, sExpectedFinal, 0, uExpected) == 0)
        return sPath + " is spelt otherwise on the disk (its name there is \"" + sRaw.substr(sRaw.find_last_of('\\') + 1) +
               "\": the name asked for is a short 8.3 name of it, or has letters of another case): it was left as "
               "it is";
    if (!sTopFinal.empty() && sFinal.compare(0, sTopFinal.size() + 1, sTopFinal + "\\") == 0)
        return sPath + " is a file of a folder on its way that was moved (the system places it at " + sRaw +
               "): it was left as it is";
    return CPathBelowFolder::LinkText(sPath) + ": it leads to " + sRaw + ", which was left as it is";
}

bool SetDisposition(HANDLE hFile, bool bDelete)
{
    FILE_DISPOSITION_INFO Disposition = {};
    Disposition.DeleteFile = bDelete ? TRUE : FALSE;
    return ::SetFileInformationByHandle(hFile, FileDispositionInfo, &Disposition, sizeof Disposition) != FALSE;
}

// Sets a handle's attributes; false when it cannot.
bool SetHandleAttributes(HANDLE hFile, DWORD dwAttributes)
{
    FILE_BASIC_INFO Basic;
    if (!::GetFileInformationByHandleEx(hFile, FileBasicInfo, &Basic, sizeof Basic))
        return false;
    Basic.FileAttributes = dwAttributes == 0 ? FILE_ATTRIBUTE_NORMAL : dwAttributes;
    return ::SetFileInformationByHandle(hFile, FileBasicInfo, &Basic, sizeof Basic) != FALSE;
}

std::string LeafOf(const std::string& sPath)
{
    const size_t uSeparator = sPath.find_last_of("\\/");
    return uSeparator == std::string::npos ? sPath : sPath.substr(uSeparator + 1);
}

// Renames what hObject holds to sNewLeaf in the folder hParent holds, never over a name that is
// taken. Wine renames by the path its server keeps for the handle.
bool RenameRelative(HANDLE hObject, HANDLE hParent, const std::string& sNewLeaf)
{
    typedef NTSTATUS(NTAPI * TNtSetInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    static const TNtSetInformationFile s_pfnSet = NtdllFunction<TNtSetInformationFile>("NtSetInformationFile");
    // FILE_RENAME_INFORMATION, its name in place of the one character the system's declares.
    struct TRename
    {
        BOOLEAN bReplaceIfExists;
        HANDLE hRootDirectory;
        ULONG ulFileNameLength;
        WCHAR awcFileName[256];
    };
    TRename Rename = {};
    if (!s_pfnSet || sNewLeaf.empty() || sNewLeaf.size() > 255)
        return false;
    const int nChars = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, sNewLeaf.data(),
                                             static_cast<int>(sNewLeaf.size()), Rename.awcFileName, 255);
    if (nChars <= 0)
        return false;
    Rename.bReplaceIfExists = FALSE;
    Rename.hRootDirectory = hParent;
    Rename.ulFileNameLength = static_cast<ULONG>(nChars) * sizeof(WCHAR);
    IO_STATUS_BLOCK Io = {};
    const ULONG ulSize = static_cast<ULONG>(offsetof(TRename, awcFileName)) + Rename.ulFileNameLength;
    return s_pfnSet(hObject, &Io, &Rename, ulSize, static_cast<FILE_INFORMATION_CLASS>(10)) >= 0;
}

// Renames the folder hObject holds to sNewLeaf in the folder hParent holds (sPath: the folder as
// named now), and checks by that folder's listing that the new name is the object held. Wine
// renames by the path its server keeps for the handle, so a name exchanged with a link at that
// moment moves the link, and the server then keeps, for the handle, the path of what the link
// leads to: no rename is made through that handle again (one would move the user's folder), and
// what stands at the new name is named for the user, not touched.
CHeldFolder::EAside RenameAndCheck(HANDLE hObject, HANDLE hParent, const std::string& sOldLeaf,
                                   const std::string& sNewLeaf, const std::string& sPath, std::string* psProblem,
                                   std::string* psOnDisk)
{
    // The name as the folder spells it, to be given back so.
    TListed Old;
    *psOnDisk = LookUpListed(hParent, sOldLeaf, &Old) && Old.bListed ? Old.sName : sOldLeaf;
    RemovalStep("renaming", sPath);
    if (!RenameRelative(hObject, hParent, sNewLeaf))
        return CHeldFolder::eNotAside;
    if (CheckEntry(hParent, sNewLeaf, hObject) == eEntryIsObject)
        return CHeldFolder::eAside;
    const size_t uSeparator = sPath.find_last_of("\\/");
    *psProblem = sPath + " was exchanged for something else while it was being renamed: what now stands at " +
                 (uSeparator == std::string::npos ? std::string() : sPath.substr(0, uSeparator + 1)) + sNewLeaf +
                 " is not the client's, and nothing in it was deleted";
    return CHeldFolder::eSwapped;
}

std::function<void(const char*, const std::string&)>& StepHook()
{
    static std::function<void(const char*, const std::string&)> s_fnHook;
    return s_fnHook;
}

} // namespace

void SetRemovalStepHook(const std::function<void(const char* szStep, const std::string& sPath)>& fnHook)
{
    StepHook() = fnHook;
}

void RemovalStep(const char* szStep, const std::string& sPath)
{
    if (StepHook())
        StepHook()(szStep, sPath);
}

CHeldFolder::CHeldFolder(const std::string& sGivenFolder, bool bNotALink, bool bForRemoval, bool bLettingOthersMove)
    : m_eState(eRefused), m_hFolder(INVALID_HANDLE_VALUE)
{
    m_sPath = sGivenFolder;
    while (m_sPath.size() > 3 && (m_sPath.back() == '\\' || m_sPath.back() == '/'))
        m_sPath.pop_back();
    m_sListedName = LeafOf(m_sPath);
    if (m_sPath.empty())
    {
        m_sProblem = "No folder is named";
        return;
    }
    if (bNotALink)
    {
        // Windows shows a link by the name's attributes, Wine a link to a folder too.
        const DWORD dwAttributes = ::GetFileAttributesA(m_sPath.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            const DWORD dwError = ::GetLastError();
            if (!IsNotFound(dwError))
                m_sProblem = m_sPath + " cannot be looked at: " + ErrorText(dwError);
            else if (IsLinkLeadingNowhere(m_sPath))
                m_sProblem = CPathBelowFolder::LinkText(m_sPath) + " that leads nowhere";
            else
                m_eState = eMissing;
            return;
        }
        if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        {
            m_sProblem = CPathBelowFolder::LinkText(m_sPath);
            return;
        }
    }
    // Not shared for deleting: while it is held, nobody renames it, removes it or puts a link
    // in its place, where the system keeps that promise. A hold for as long as a cache is open
    // may not keep the user from their own folder: it shares everything and is judged by its
    // object at every use instead.
    m_hFolder = ::CreateFileA(m_sPath.c_str(),
                              FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE |
                                  (bForRemoval ? DELETE | READ_CONTROL : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | (bLettingOthersMove ? FILE_SHARE_DELETE : 0),
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | (bNotALink ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (m_hFolder == INVALID_HANDLE_VALUE && !bForRemoval && ::GetLastError() == ERROR_SHARING_VIOLATION)
        // Another hold may delete it (a removal of this program holds its cache folder so, and
        // reads the cache file through a hold of its own): that hold keeps it from renaming,
        // and what is below is judged by this handle's object all the same.
        m_hFolder = ::CreateFileA(m_sPath.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | (bNotALink ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (m_hFolder == INVALID_HANDLE_VALUE)
    {
        const DWORD dwError = ::GetLastError();
        if (IsNotFound(dwError))
            m_eState = eMissing;
        else
            m_sProblem = m_sPath + " cannot be opened: " + ErrorText(dwError);
        return;
    }
    const DWORD dwHeld = HandleAttributes(m_hFolder);
    m_sFinalPath = HandleFinalPath(m_hFolder);
    if (dwHeld == INVALID_FILE_ATTRIBUTES || !(dwHeld & FILE_ATTRIBUTE_DIRECTORY))
    {
        m_eState = eMissing;
        return;
    }
    if (m_sFinalPath.empty())
    {
        m_sProblem = m_sPath + " cannot be looked at: its full path is unknown";
        return;
    }
    if (bNotALink)
    {
        // Where the system opened what a link leads to, its full path is not its parent's and
        // its own name (the parent may be reached through a link of the user's).
        bool bWhereItSays = !(dwHeld & FILE_ATTRIBUTE_REPARSE_POINT);
        const size_t uSeparator = m_sPath.find_last_of("\\/");
        if (bWhereItSays && uSeparator != std::string::npos && uSeparator + 1 < m_sPath.size())
        {
            std::string sParent = m_sPath.substr(0, uSeparator);
            if (sParent.size() == 2 && sParent[1] == ':')
                sParent += "\\";
            std::string sLeaf = m_sPath.substr(uSeparator + 1);
            char szLong[2 * MAX_PATH] = {};
            const DWORD dwLong = ::GetLongPathNameA(m_sPath.c_str(), szLong, sizeof szLong);
            if (dwLong > 0 && dwLong < sizeof szLong)
                sLeaf = LeafOf(std::string(szLong, dwLong));
            m_sListedName = sLeaf;
            const HANDLE hParent =
                ::CreateFileA(sParent.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            EEntryCheck eEntry = eEntryUnknown;
            if (hParent != INVALID_HANDLE_VALUE)
            {
                // The folder held is accepted for what it is: the entry its parent lists under
                // its name, no link, and the very object opened; a look by name may find the
                // right folder again a moment after a link stood there.
                eEntry = CheckEntry(hParent, sLeaf, m_hFolder);
                const std::string sParentFinal = HandleFinalPath(hParent);
                ::CloseHandle(hParent);
                bWhereItSays = !sParentFinal.empty() &&
                               m_sFinalPath == NormalisePathForCompare(sParentFinal + "\\" + sLeaf);
            }
            if (eEntry != eEntryIsObject && eEntry != eEntryUnknown)
            {
                m_sProblem = EntryProblem(eEntry, m_sPath);
                return;
            }
        }
        const DWORD dwNow = ::GetFileAttributesA(m_sPath.c_str());
        if (!bWhereItSays || dwNow == INVALID_FILE_ATTRIBUTES || (dwNow & FILE_ATTRIBUTE_REPARSE_POINT))
        {
            m_sProblem = CPathBelowFolder::LinkText(m_sPath);
            return;
        }
    }
    m_eState = eHeld;
    m_sGivenPath = m_sPath;
}

std::string FreshAsideName(const std::string& sLeaf)
{
    typedef BOOLEAN(WINAPI * TGenRandom)(PVOID, ULONG);
    static const TGenRandom s_pfnRandom = reinterpret_cast<TGenRandom>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::LoadLibraryA("advapi32.dll"), "SystemFunction036")));
    static LONG s_lCount = 0;
    unsigned char aucRandom[8] = {};
    if (!s_pfnRandom || !s_pfnRandom(aucRandom, sizeof aucRandom))
    {
        LARGE_INTEGER Now = {};
        ::QueryPerformanceCounter(&Now);
        const ULONGLONG ullMixed = static_cast<ULONGLONG>(Now.QuadPart) * 0x9E3779B97F4A7C15ull ^
                                   (static_cast<ULONGLONG>(::GetCurrentProcessId()) << 32) ^
                                   static_cast<ULONGLONG>(::InterlockedIncrement(&s_lCount));
        for (size_t u = 0; u < sizeof aucRandom; ++u)
            aucRandom[u] = static_cast<unsigned char>(ullMixed >> (8 * u));
    }
    const char acHex[] = "0123456789abcdef";
    std::string sName = sLeaf.substr(0, 64) + ".removing-";
    for (unsigned char uc : aucRandom)
    {
        sName += acHex[uc >> 4];
        sName += acHex[uc & 0xF];
    }
    return sName;
}

namespace {

// The parent of a full path, as a folder to open ("C:\" for a drive's root); empty for none.
std::string ParentOf(const std::string& sPath)
{
    const size_t uSeparator = sPath.find_last_of("\\/");
    if (uSeparator == std::string::npos || uSeparator + 1 >= sPath.size())
        return std::string();
    std::string sParent = sPath.substr(0, uSeparator);
    if (sParent.size() == 2 && sParent[1] == ':')
        sParent += "\\";
    return sParent;
}

// Renames the folder held from its name in the path sFrom to sNewLeaf, relative to the parent
// that lists it under that name; eNotAside when no such parent is there.
CHeldFolder::EAside RenameHeld(HANDLE hFolder, const std::string& sFrom, const std::string& sNewLeaf,
                               std::string* psProblem, std::string* psOnDisk)
{
    const std::string sParent = ParentOf(sFrom);
    if (sParent.empty())
        return CHeldFolder::eNotAside;
    const HANDLE hParent = ::CreateFileA(sParent.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hParent == INVALID_HANDLE_VALUE)
        return CHeldFolder::eNotAside;
    // Only relative to the parent that lists the folder held under its name: relative to any
    // other, the rename would move it there.
    CHeldFolder::EAside eAside = CHeldFolder::eNotAside;
    if (CheckEntry(hParent, LeafOf(sFrom), hFolder) == eEntryIsObject)
        eAside = RenameAndCheck(hFolder, hParent, LeafOf(sFrom), sNewLeaf, sFrom, psProblem, psOnDisk);
    ::CloseHandle(hParent);
    return eAside;
}

// This process's user.
bool ThisUser(std::vector<BYTE>* pvecSid)
{
    HANDLE hToken = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &hToken))
        return false;
    DWORD dwSize = 0;
    ::GetTokenInformation(hToken, TokenUser, nullptr, 0, &dwSize);
    std::vector<BYTE> vecUser(dwSize > 0 ? dwSize : 1);
    const bool bRead = dwSize > 0 && ::GetTokenInformation(hToken, TokenUser, vecUser.data(), dwSize, &dwSize);
    ::CloseHandle(hToken);
    if (!bRead)
        return false;
    const PSID pSid = reinterpret_cast<const TOKEN_USER*>(vecUser.data())->User.Sid;
    const BYTE* pbSid = static_cast<const BYTE*>(pSid);
    pvecSid->assign(pbSid, pbSid + ::GetLengthSid(pSid));
    return true;
}

// Moves what hObject holds to sLeaf in the folder hTarget holds (sTarget: its path), never over a
// name that is taken, and checks by that folder's listing that sLeaf is the object held. Wine
// moves by the path its server keeps for the handle: a name exchanged at that moment moves what
// was swapped in, which the listing then shows.
CHeldFolder::EAside MoveAndCheck(HANDLE hObject, HANDLE hTarget, const std::string& sTarget, const std::string& sLeaf,
                                 const std::string& sPath, std::string* psProblem)
{
    RemovalStep("renaming", sPath);
    if (!RenameRelative(hObject, hTarget, sLeaf))
        return CHeldFolder::eNotAside;
    if (CheckEntry(hTarget, sLeaf, hObject) == eEntryIsObject)
        return CHeldFolder::eAside;
    *psProblem = sPath + " was exchanged for something else while it was being moved to " + sTarget + "\\" + sLeaf +
                 ": what stands there now is not the client's, and nothing in it was deleted";
    return CHeldFolder::eSwapped;
}

HANDLE OpenFolderByName(const std::string& sFolder)
{
    return ::CreateFileA(sFolder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

} // namespace

namespace {

// The descriptor of a room: one entry, this user, all access, for the folder and what is made in
// it; nothing inherited from above.
class COwnerOnlyDescriptor
{
public:
    COwnerOnlyDescriptor()
    {
        if (!ThisUser(&m_vecUser))
        {
            m_sProblem = "the user this program runs as cannot be known";
            return;
        }
        const PSID pUser = m_vecUser.data();
        m_vecAcl.resize((sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + m_vecUser.size()) / sizeof(ULONGLONG) + 1);
        const PACL pAcl = reinterpret_cast<PACL>(m_vecAcl.data());
        if (!::InitializeAcl(pAcl, static_cast<DWORD>(m_vecAcl.size() * sizeof(ULONGLONG)), ACL_REVISION) ||
            !::AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                     pUser) ||
            !::InitializeSecurityDescriptor(&m_Descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorOwner(&m_Descriptor, pUser, FALSE) ||
            !::SetSecurityDescriptorDacl(&m_Descriptor, TRUE, pAcl, FALSE) ||
            !::SetSecurityDescriptorControl(&m_Descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            m_sProblem = "a folder that lets only this user in cannot be described (error " +
                         std::to_string(::GetLastError()) + ")";
    }
    // Null, with Problem(), when it could not be made.
    PSECURITY_DESCRIPTOR Get() { return m_sProblem.empty() ? &m_Descriptor : nullptr; }
    const std::string& Problem() const { return m_sProblem; }

private:
    std::vector<BYTE> m_vecUser;
    std::vector<ULONGLONG> m_vecAcl;
    SECURITY_DESCRIPTOR m_Descriptor = {};
    std::string m_sProblem;
};

} // namespace

CRemovalRoom::CRemovalRoom(const std::string& sParent, const std::string& sLeaf)
    : m_eState(eRefused), m_bLeavesOthersIn(true), m_hRoom(INVALID_HANDLE_VALUE)
{
    m_sPath = sParent + (!sParent.empty() && sParent.back() == '\\' ? "" : "\\") + sLeaf;
    COwnerOnlyDescriptor Descriptor;
    if (!Descriptor.Get())
    {
        m_sProblem = Descriptor.Problem();
        return;
    }
    const HANDLE hParent = OpenFolderByName(sParent);
    if (hParent == INVALID_HANDLE_VALUE)
    {
        m_bLeavesOthersIn = false;
        m_sProblem = sParent + " cannot be opened: " + ErrorText(::GetLastError());
        return;
    }
    // Made here, never over anything that has the name (a link that leads nowhere included).
    NTSTATUS nStatus = 0;
    m_hRoom = OpenBelow(hParent, sLeaf,
                        FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                            FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, culFileCreate, culDirectoryFile, &nStatus, Descriptor.Get());
    if (m_hRoom == INVALID_HANDLE_VALUE)
    {
        ::CloseHandle(hParent);
        m_bLeavesOthersIn = false;
        m_sProblem = m_sPath + " cannot be made: " + StatusText(nStatus);
        return;
    }
    RemovalStep("made", m_sPath);
    // What was made is judged through its handle: the very entry its parent lists, no link, and
    // a descriptor the system keeps as asked.
    const DWORD dwAttributes = HandleAttributes(m_hRoom);
    std::string sWhy;
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || CheckEntry(hParent, sLeaf, m_hRoom) != eEntryIsObject)
    {
        m_bLeavesOthersIn = false;
        m_sProblem = m_sPath + " is not the folder that was made";
    }
    else if (!LetsOnlyThisUserIn(m_hRoom, &sWhy))
        m_sProblem = m_sPath + " does not keep other users out: " + sWhy;
    else
        m_eState = eReady;
    ::CloseHandle(hParent);
    if (m_eState != eReady)
    {
        SetDisposition(m_hRoom, true);
        ::CloseHandle(m_hRoom);
        m_hRoom = INVALID_HANDLE_VALUE;
    }
}

CRemovalRoom::CRemovalRoom(const std::string& sPath)
    : m_sPath(sPath), m_eState(eRefused), m_bLeavesOthersIn(false), m_hRoom(INVALID_HANDLE_VALUE)
{
    CHeldFolder Held(sPath, true, true);
    if (Held.State() == CHeldFolder::eMissing)
    {
        m_eState = eMissing;
        return;
    }
    if (Held.State() == CHeldFolder::eRefused)
    {
        m_sProblem = Held.Problem();
        return;
    }
    if (!::DuplicateHandle(::GetCurrentProcess(), Held.Handle(), ::GetCurrentProcess(), &m_hRoom, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
    {
        m_hRoom = INVALID_HANDLE_VALUE;
        m_sProblem = sPath + " cannot be held: " + ErrorText(::GetLastError());
        return;
    }
    std::string sWhy;
    if (!LetsOnlyThisUserIn(m_hRoom, &sWhy))
    {
        m_sProblem = sPath + " is not a folder of this user's alone: " + sWhy;
        ::CloseHandle(m_hRoom);
        m_hRoom = INVALID_HANDLE_VALUE;
        return;
    }
    m_eState = eReady;
}

CRemovalRoom::~CRemovalRoom()
{
    if (m_hRoom != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_hRoom);
}

bool CRemovalRoom::List(std::vector<std::string>* pvecNames) const
{
    pvecNames->clear();
    std::vector<CHeldFolder::TEntry> vecEntries;
    bool bComplete = true;
    if (m_hRoom == INVALID_HANDLE_VALUE || !CHeldFolder::List(m_hRoom, 4096, &vecEntries, &bComplete))
        return false;
    for (const CHeldFolder::TEntry& Entry : vecEntries)
        pvecNames->push_back(Entry.sName);
    return true;
}

bool CRemovalRoom::RemoveIfEmpty()
{
    if (m_hRoom == INVALID_HANDLE_VALUE)
        return m_eState == eMissing;
    const bool bMarked = SetDisposition(m_hRoom, true);
    ::CloseHandle(m_hRoom);
    m_hRoom = INVALID_HANDLE_VALUE;
    m_eState = eRefused;
    if (!bMarked)
        return false;
    m_eState = eMissing;
    return ::GetFileAttributesA(m_sPath.c_str()) == INVALID_FILE_ATTRIBUTES && IsNotFound(::GetLastError());
}

bool CRemovalRoom::LetsOnlyThisUserIn(HANDLE hObject, std::string* psProblem)
{
    std::vector<BYTE> vecUser;
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (!ThisUser(&vecUser) ||
        ::GetSecurityInfo(hObject, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &pOwner,
                          nullptr, &pDacl, nullptr, &pDescriptor) != ERROR_SUCCESS)
    {
        *psProblem = "its owner and access cannot be read";
        return false;
    }
    const PSID pUser = vecUser.data();
    // The system itself is no other user (Wine names it beside the owner of every folder).
    BYTE abSystem[SECURITY_MAX_SID_SIZE] = {};
    DWORD dwSystemSize = sizeof abSystem;
    const bool bSystemKnown = ::CreateWellKnownSid(WinLocalSystemSid, nullptr, abSystem, &dwSystemSize) != FALSE;
    bool bOnly = true;
    if (!pOwner || !::EqualSid(pOwner, pUser))
    {
        bOnly = false;
        *psProblem = "another user owns it";
    }
    else if (!pDacl)
    {
        bOnly = false;
        *psProblem = "it lets everyone in";
    }
    for (DWORD dw = 0; bOnly && dw < pDacl->AceCount; ++dw)
    {
        void* pvAce = nullptr;
        if (!::GetAce(pDacl, dw, &pvAce))
        {
            bOnly = false;
            *psProblem = "its access cannot be read";
            break;
        }
        const ACE_HEADER* pHeader = static_cast<const ACE_HEADER*>(pvAce);
        if (pHeader->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        const ACCESS_ALLOWED_ACE* pAllowed = static_cast<const ACCESS_ALLOWED_ACE*>(pvAce);
        // An entry of another kind is not judged here: it may grant anything.
        if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (pAllowed->Mask != 0 && !::EqualSid(const_cast<DWORD*>(&pAllowed->SidStart), pUser) &&
             !(bSystemKnown && ::EqualSid(const_cast<DWORD*>(&pAllowed->SidStart), abSystem))))
        {
            bOnly = false;
            char* pszSid = nullptr;
            *psProblem = "it lets others in (";
            if (pHeader->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                ::ConvertSidToStringSidA(const_cast<DWORD*>(&pAllowed->SidStart), &pszSid))
            {
                *psProblem += pszSid;
                ::LocalFree(pszSid);
            }
            char szMask[16];
            std::snprintf(szMask, sizeof szMask, " %08lX", static_cast<unsigned long>(pAllowed->Mask));
            *psProblem += std::string(szMask) + ")";
        }
    }
    ::LocalFree(pDescriptor);
    return bOnly;
}

bool CRemovalRoom::CloseToOthers(HANDLE hFolder, std::string* psProblem)
{
    COwnerOnlyDescriptor Descriptor;
    if (!Descriptor.Get())
    {
        *psProblem = Descriptor.Problem();
        return false;
    }
    // The folder itself, opened again through its handle for the right to change its descriptor;
    // set on the object alone, so that nothing below it is rewritten.
    NTSTATUS nStatus = 0;
    const HANDLE hOwn = OpenAgain(hFolder, WRITE_DAC | READ_CONTROL, culDirectoryFile, &nStatus);
    if (hOwn == INVALID_HANDLE_VALUE)
    {
        *psProblem = "it cannot be opened to keep others out: " + StatusText(nStatus);
        return false;
    }
    bool bClosed = false;
    if (!::SetKernelObjectSecurity(hOwn, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   Descriptor.Get()))
        *psProblem = "it cannot be made to keep others out: " + ErrorText(::GetLastError());
    else
        bClosed = LetsOnlyThisUserIn(hOwn, psProblem);
    ::CloseHandle(hOwn);
    return bClosed;
}

CHeldFolder::EAside CHeldFolder::MoveInto(const CRemovalRoom& Room, const std::string& sLeaf)
{
    if (m_eState != eHeld || m_sPath != m_sGivenPath || Room.State() != CRemovalRoom::eReady)
        return eNotAside;
    // Only from the parent that lists the folder held under its name, whose spelling is kept to
    // be given back.
    const std::string sParent = ParentOf(m_sPath);
    const HANDLE hParent = sParent.empty() ? INVALID_HANDLE_VALUE : OpenFolderByName(sParent);
    if (hParent == INVALID_HANDLE_VALUE)
        return eNotAside;
    // By the name its parent lists (a folder named by its short 8.3 name is listed by its long one).
    TListed Listed;
    const bool bHere = CheckEntry(hParent, m_sListedName, m_hFolder) == eEntryIsObject &&
                       LookUpListed(hParent, m_sListedName, &Listed) && Listed.bListed;
    ::CloseHandle(hParent);
    if (!bHere)
        return eNotAside;
    const EAside eResult = MoveAndCheck(m_hFolder, Room.Handle(), Room.Path(), sLeaf, m_sPath, &m_sProblem);
    if (eResult == eAside)
    {
        m_sLeafOnDisk = Listed.sName;
        m_sPath = Room.Path() + "\\" + sLeaf;
        m_sFinalPath = HandleFinalPath(m_hFolder);
    }
    return eResult;
}

void CHeldFolder::TakeGivenPath(const std::string& sGivenPath)
{
    m_sGivenPath = sGivenPath;
    while (m_sGivenPath.size() > 3 && (m_sGivenPath.back() == '\\' || m_sGivenPath.back() == '/'))
        m_sGivenPath.pop_back();
    m_sLeafOnDisk = LeafOf(m_sGivenPath);
}

bool CHeldFolder::Identity(DWORD* pdwVolume, ULONGLONG* pullIndex) const
{
    TIdentity Held;
    if (m_hFolder == INVALID_HANDLE_VALUE || !IdentityOf(m_hFolder, &Held))
        return false;
    *pdwVolume = Held.dwVolume;
    *pullIndex = Held.ullIndex;
    return true;
}

bool CHeldFolder::PutBack(std::string* psProblem)
{
    if (m_sPath == m_sGivenPath)
        return true;
    std::string sProblem;
    std::string sAsideLeaf;
    const std::string sGivenParent = ParentOf(m_sGivenPath);
    const std::string sLeaf = m_sLeafOnDisk.empty() ? LeafOf(m_sGivenPath) : m_sLeafOnDisk;
    bool bBack = false;
    if (m_hFolder != INVALID_HANDLE_VALUE &&
        NormalisePathForCompare(ParentOf(m_sPath)) != NormalisePathForCompare(sGivenParent))
    {
        // Out of a room, into the folder it came from.
        const HANDLE hTarget = sGivenParent.empty() ? INVALID_HANDLE_VALUE : OpenFolderByName(sGivenParent);
        if (hTarget != INVALID_HANDLE_VALUE)
        {
            bBack = MoveAndCheck(m_hFolder, hTarget, sGivenParent, sLeaf, m_sPath, &sProblem) == eAside;
            ::CloseHandle(hTarget);
        }
    }
    else
        bBack = m_hFolder != INVALID_HANDLE_VALUE &&
                RenameHeld(m_hFolder, m_sPath, sLeaf, &sProblem, &sAsideLeaf) == eAside;
    if (bBack)
    {
        m_sPath = m_sGivenPath;
        m_sFinalPath = HandleFinalPath(m_hFolder);
        return true;
    }
    *psProblem = m_sGivenPath + " stays as " + m_sPath + ": its name could not be given back" +
                 (sProblem.empty() ? std::string(" (something else has it now)") : ": " + sProblem);
    return false;
}

CHeldFolder::~CHeldFolder()
{
    if (m_hFolder != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_hFolder);
}

bool CHeldFolder::NameLeadsHere() const
{
    if (m_eState != eHeld)
        return false;
    const HANDLE hNow = ::CreateFileA(m_sPath.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hNow == INVALID_HANDLE_VALUE)
        return false;
    // By the object's index alone: the name's full path, the one held, places it on the volume.
    TIdentity Now;
    TIdentity Held;
    const bool bSame = HandleFinalPath(hNow) == m_sFinalPath && ObjectIdentityOf(hNow, &Now) &&
                       ObjectIdentityOf(m_hFolder, &Held) && Now.ullIndex == Held.ullIndex;
    ::CloseHandle(hNow);
    return bSame;
}

bool CHeldFolder::IsStillInPlace(std::string* psProblem) const
{
    if (m_eState != eHeld)
    {
        *psProblem = m_sProblem.empty() ? m_sPath + " is not there" : m_sProblem;
        return false;
    }
    const size_t uSeparator = m_sPath.find_last_of("\\/");
    if (uSeparator == std::string::npos || uSeparator + 1 >= m_sPath.size())
        return true; // a drive's root is listed by no parent, and nobody moves it
    std::string sParent = m_sPath.substr(0, uSeparator);
    if (sParent.size() == 2 && sParent[1] == ':')
        sParent += "\\";
    // The parent by its name: what leads to the folder is the user's to choose. Its listing is
    // then bound to the parent object, and its entry must be the object held.
    const HANDLE hParent =
        ::CreateFileA(sParent.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hParent == INVALID_HANDLE_VALUE)
    {
        *psProblem = EntryProblem(eEntryIsOther, m_sPath);
        return false;
    }
    const EEntryCheck eEntry = CheckEntry(hParent, m_sListedName, m_hFolder);
    ::CloseHandle(hParent);
    if (eEntry == eEntryIsObject)
        return true;
    *psProblem = EntryProblem(eEntry, m_sPath);
    return false;
}

bool CHeldFolder::RemoveIfEmpty(std::string* psProblem)
{
    if (m_hFolder == INVALID_HANDLE_VALUE)
    {
        *psProblem = m_sPath + " is not held";
        return false;
    }
    const bool bMarked = SetDisposition(m_hFolder, true);
    const DWORD dwError = ::GetLastError();
    // A folder that stays is not left under a name of the removal's own.
    std::string sNotBack;
    if (!bMarked && !PutBack(&sNotBack))
        sNotBack = "; " + sNotBack;
    ::CloseHandle(m_hFolder);
    m_hFolder = INVALID_HANDLE_VALUE;
    m_eState = eRefused;
    if (!bMarked)
    {
        *psProblem = m_sPath + " could not be removed: " +
                     (dwError == ERROR_DIR_NOT_EMPTY ? std::string("it is not empty") : ErrorText(dwError)) + sNotBack;
        return false;
    }
    // Wine removes the folder by the name it was held by, and only while that name leads to it.
    if (::GetFileAttributesA(m_sPath.c_str()) == INVALID_FILE_ATTRIBUTES && IsNotFound(::GetLastError()))
        return true;
    *psProblem = m_sPath + " could not be removed: it was moved or replaced meanwhile";
    return false;
}

bool CHeldFolder::List(HANDLE hFolder, size_t uMaxEntries, std::vector<TEntry>* pvecEntries, bool* pbComplete)
{
    static const TNtQueryDirectoryFile s_pfnQuery = NtdllFunction<TNtQueryDirectoryFile>("NtQueryDirectoryFile");
    pvecEntries->clear();
    *pbComplete = true;
    RemovalStep("listed", std::string());
    if (!s_pfnQuery)
        return false;
    std::vector<ULONGLONG> vecBuffer(64 * 1024 / sizeof(ULONGLONG));
    for (BOOLEAN bRestart = TRUE;; bRestart = FALSE)
    {
        IO_STATUS_BLOCK Io = {};
        const NTSTATUS nStatus =
            s_pfnQuery(hFolder, nullptr, nullptr, nullptr, &Io, vecBuffer.data(),
                       static_cast<ULONG>(vecBuffer.size() * sizeof(ULONGLONG)), ceIdBothDirectoryInformation,
                       FALSE, nullptr, bRestart);
        if (nStatus == cnNoMoreFiles || nStatus == cnNoSuchFile)
            return true;
        if (nStatus < 0)
            return false;
        const char* pcEntry = reinterpret_cast<const char*>(vecBuffer.data());
        for (;;)
        {
            const TIdBothInformation* pInfo = reinterpret_cast<const TIdBothInformation*>(pcEntry);
            char szName[4 * MAX_PATH];
            const int nBytes = ::WideCharToMultiByte(CP_ACP, 0, pInfo->awcFileName,
                                                     static_cast<int>(pInfo->ulFileNameLength / sizeof(WCHAR)), szName,
                                                     sizeof szName, nullptr, nullptr);
            const std::string sName(szName, nBytes > 0 ? static_cast<size_t>(nBytes) : 0);
            if (!sName.empty() && sName != "." && sName != "..")
            {
                if (pvecEntries->size() >= uMaxEntries)
                {
                    *pbComplete = false;
                    return true;
                }
                pvecEntries->push_back(
                    TEntry{ sName, pInfo->ulFileAttributes, static_cast<ULONGLONG>(pInfo->FileId.QuadPart) });
            }
            if (pInfo->ulNextEntryOffset == 0)
                break;
            pcEntry += pInfo->ulNextEntryOffset;
        }
    }
}

CPathBelowFolder::CPathBelowFolder(const std::string& sGivenFolder, const std::string& sName, bool bFolderToo,
                                   bool bMakeFolders)
    : m_eResult(eRefused), m_eEnd(eNothing)
{
    m_pTop = std::make_shared<const CHeldFolder>(sGivenFolder, bFolderToo);
    Walk(sName, bMakeFolders);
}

CPathBelowFolder::CPathBelowFolder(const std::shared_ptr<const CHeldFolder>& pTop, const std::string& sName,
                                   bool bMakeFolders)
    : m_pTop(pTop), m_eResult(eRefused), m_eEnd(eNothing)
{
    Walk(sName, bMakeFolders);
}

CPathBelowFolder::CPathBelowFolder(const std::shared_ptr<const CHeldFolder>& pTop, const std::string& sName,
                                   const TListedLookUp& fnListed)
    : m_pTop(pTop), m_eResult(eRefused), m_eEnd(eNothing), m_fnListed(fnListed)
{
    Walk(sName, false);
}

void CPathBelowFolder::Walk(const std::string& sName, bool bMakeFolders)
{
    const std::string& sFolder = m_pTop->Path();
    std::string sRelative(sName);
    for (char& c : sRelative)
        if (c == '/')
            c = '\\';
    m_sPath = sFolder + (!sFolder.empty() && sFolder.back() == '\\' ? "" : "\\") + sRelative;
    if (sFolder.empty() || !IsPlainRelativeName(sName))
    {
        m_sProblem = "\"" + sName + "\" names no place inside " + (sFolder.empty() ? "a folder" : sFolder);
        // A colon names a stream of a file ("name::$DATA" is the file's own data by another
        // name): said so, since it is no link and no file of its own.
        if (!sFolder.empty() && sName.find(':') != std::string::npos && sName.size() > 2 && sName[1] != ':')
            m_sProblem += ": a name with a colon names a stream of a file (\"::$DATA\" is a file's data under "
                          "another name), not a file of its own";
        return;
    }
    if (m_pTop->State() == CHeldFolder::eMissing)
    {
        m_eResult = eMissing;
        return;
    }
    if (m_pTop->State() == CHeldFolder::eRefused)
    {
        m_sProblem = m_pTop->Problem();
        return;
    }
    m_sRelative = sRelative;
    size_t uStart = 0;
    for (size_t uEnd = sRelative.find('\\'); uEnd != std::string::npos; uEnd = sRelative.find('\\', uStart))
    {
        if (!HoldFolder(sRelative.substr(uStart, uEnd - uStart), sRelative.substr(0, uEnd), bMakeFolders))
            return;
        uStart = uEnd + 1;
    }
    m_sLeaf = sRelative.substr(uStart);
    if (m_fnListed && m_fnListed(m_sRelative, &m_Listed))
    {
        // Judged by its folder's listing alone until its delete opens it.
        m_bByListing = true;
        if (m_Listed.bListed && (m_Listed.dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        {
            m_sProblem = LinkText(m_sPath);
            return;
        }
        m_eEnd = !m_Listed.bListed ? eNothing : (m_Listed.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? eFolder : eFile;
        m_eResult = eReached;
        return;
    }
    m_Listed = TListedEntry();
    NTSTATUS nStatus = 0;
    const HANDLE hEnd = OpenBelow(Last(), m_sLeaf, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, culFileOpen, 0, &nStatus);
    if (hEnd == INVALID_HANDLE_VALUE)
    {
        if (nStatus == cnNoSuchFile)
        {
            // Wine's answer for a link that leads nowhere.
            m_sProblem = LinkText(m_sPath);
            return;
        }
        if (!IsNotFoundStatus(nStatus) && nStatus != cnDeletePending)
        {
            m_sProblem = m_sPath + " cannot be looked at: " + StatusText(nStatus);
            return;
        }
    }
    else
    {
        const DWORD dwAttributes = HandleAttributes(hEnd);
        const bool bWhereItSays = IsWhereItSays(hEnd, dwAttributes, ExpectedFinal(std::string()));
        const EEntryCheck eEntry = bWhereItSays ? CheckEntry(Last(), m_sLeaf, hEnd) : eEntryUnknown;
        if (!bWhereItSays)
            m_sProblem = dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                             ? LinkText(m_sPath)
                             : WrongPlaceText(hEnd, m_sPath, ExpectedFinal(std::string()), m_pTop->FinalPath());
        else if (eEntry != eEntryIsObject)
            m_sProblem = EntryProblem(eEntry, m_sPath);
        ::CloseHandle(hEnd);
        if (!m_sProblem.empty())
            return;
        m_eEnd = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? eFolder : eFile;
    }
    m_eResult = eReached;
}

CPathBelowFolder::~CPathBelowFolder()
{
    for (HANDLE hFolder : m_vecHeld)
        ::CloseHandle(hFolder);
}

HANDLE CPathBelowFolder::Last() const
{
    return m_vecHeld.empty() ? m_pTop->Handle() : m_vecHeld.back();
}

std::string CPathBelowFolder::ExpectedFinal(const std::string& sSuffix) const
{
    return NormalisePathForCompare(m_pTop->FinalPath() + "\\" + m_sRelative + sSuffix);
}

bool CPathBelowFolder::HoldFolder(const std::string& sComponent, const std::string& sRelative, bool bMake)
{
    const std::string sPath = m_pTop->Path() + (m_pTop->Path().back() == '\\' ? "" : "\\") + sRelative;
    // Not shared for deleting: while it is held, nobody renames it, removes it or puts a link
    // in its place, where the system keeps that promise.
    NTSTATUS nStatus = 0;
    const HANDLE hFolder = OpenBelow(Last(), sComponent, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, bMake ? culFileOpenIf : culFileOpen,
                                     culDirectoryFile, &nStatus);
    if (hFolder == INVALID_HANDLE_VALUE)
    {
        if ((IsNotFoundStatus(nStatus) || nStatus == cnDeletePending) && !bMake)
            m_eResult = eMissing;
        else if (nStatus == cnNotADirectory && !bMake)
            m_eResult = eMissing;
        else if (nStatus == cnNotADirectory)
            m_sProblem = sPath + " is no folder";
        else if (nStatus == cnNoSuchFile || nStatus == cnNameCollision)
            m_sProblem = LinkText(sPath); // a link that leads nowhere, as Wine answers for one
        else
            m_sProblem = sPath + (bMake ? " cannot be made: " : " cannot be opened: ") + StatusText(nStatus);
        return false;
    }
    const HANDLE hParent = Last();
    m_vecHeld.push_back(hFolder);
    RemovalStep("opened", sPath);
    // Accepted for what it is: the entry listed under that name in the folder held before it,
    // as a listing taken earlier gave it where the walk has one.
    TListedEntry Listed;
    TIdentity Held;
    const EEntryCheck eEntry = !(m_fnListed && m_fnListed(sRelative, &Listed))
                                   ? CheckEntry(hParent, sComponent, hFolder)
                                   : ObjectIdentityOf(hFolder, &Held) ? CheckListedEntry(Listed, Held)
                                                                      : eEntryUnknown;
    if (eEntry != eEntryIsObject)
    {
        m_sProblem = EntryProblem(eEntry, sPath);
        return false;
    }
    const DWORD dwHeld = HandleAttributes(hFolder);
    const std::string sExpected = NormalisePathForCompare(m_pTop->FinalPath() + "\\" + sRelative);
    if (!IsWhereItSays(hFolder, dwHeld, sExpected))
    {
        m_sProblem = dwHeld != INVALID_FILE_ATTRIBUTES && (dwHeld & FILE_ATTRIBUTE_REPARSE_POINT)
                         ? LinkText(sPath)
                         : WrongPlaceText(hFolder, sPath, sExpected, m_pTop->FinalPath());
        return false;
    }
    if (!(dwHeld & FILE_ATTRIBUTE_DIRECTORY))
    {
        if (bMake)
            m_sProblem = sPath + " is no folder";
        else
            m_eResult = eMissing;
        return false;
    }
    return true;
}

namespace {

// Whether sPath, looked up by its name now, leads to what hFile holds open, with no link among
// the folders on the way below the top (the first uTopLength characters): looked at just before
// a delete, since Wine deletes by the name the file was opened by, and a relative open there can
// reach what a link swapped in for a moment leads to, while the handle's full path, taken a
// moment later, looks right.
bool NameLeadsToHandle(HANDLE hFile, const std::string& sPath, size_t uTopLength)
{
    const auto fnNoLinkOnTheWay = [&] {
        for (size_t u = sPath.find('\\', uTopLength + 1); u != std::string::npos; u = sPath.find('\\', u + 1))
        {
            const DWORD dwAttributes = ::GetFileAttributesA(sPath.substr(0, u).c_str());
            if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
                return false;
        }
        return true;
    };
    if (!fnNoLinkOnTheWay())
        return false;
    const HANDLE hName = ::CreateFileA(sPath.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hName == INVALID_HANDLE_VALUE)
        return false;
    // By the object's index alone: the name is the one the handle's full path was checked to
    // be, on the volume of the folder held.
    TIdentity ByName;
    TIdentity Held;
    const bool bSame = ObjectIdentityOf(hName, &ByName) && ObjectIdentityOf(hFile, &Held) &&
                       ByName.ullIndex == Held.ullIndex;
    ::CloseHandle(hName);
    return bSame && fnNoLinkOnTheWay();
}

// Deletes sLeaf below the folder hFolder holds through a handle that is checked to be the plain
// file that folder lists under that name, with no other name, at sExpectedFinal. True when that
// object is gone (or nothing was there). Given pListed, the entry an earlier listing of the folder
// gave for the name, the file is judged by it and opened by the name as the folder spells it,
// and the answer is true once it is marked and its handle closed: whether it went shows in the
// folder's next listing, which its caller takes once for all of the folder's files.
bool DeleteBelow(HANDLE hFolder, const std::string& sLeaf, const std::string& sPath, size_t uTopLength,
                 const std::string& sExpectedFinal, const std::string& sTopFinal, const TListed* pListed,
                 std::string* psProblem)
{
    std::string sProblem;
    NTSTATUS nStatus = 0;
    // A name spelt as the folder spells it is found without a search of the whole folder.
    const HANDLE hFile =
        OpenBelow(hFolder, pListed && pListed->bListed ? pListed->sName : sLeaf, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, culFileOpen, culNonDirectoryFile, &nStatus);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        if (IsNotFoundStatus(nStatus) || nStatus == cnDeletePending)
            return true;
        if (nStatus == cnNoSuchFile)
            sProblem = CPathBelowFolder::LinkText(sPath);
        else if (nStatus == cnFileIsADirectory)
            sProblem = sPath + " is a folder";
        else
            sProblem = sPath + " could not be deleted: " + StatusText(nStatus);
        if (psProblem)
            *psProblem = sProblem;
        return false;
    }
    TIdentity Held;
    const bool bKnown = ObjectIdentityOf(hFile, &Held);
    const DWORD dwAttributes = bKnown ? Held.dwAttributes : INVALID_FILE_ATTRIBUTES;
    bool bMarked = false;
    EEntryCheck eEntry = eEntryUnknown;
    if (!bKnown)
        sProblem = MovedFolderText(sPath);
    else if (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        sProblem = CPathBelowFolder::LinkText(sPath);
    else if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
        sProblem = sPath + " is a folder";
    else if (Held.dwLinks > 1)
        sProblem = CPathBelowFolder::SecondNameText(sPath);
    else if (!IsWhereItSays(hFile, dwAttributes, sExpectedFinal))
        sProblem = WrongPlaceText(hFile, sPath, sExpectedFinal, sTopFinal);
    else if ((eEntry = pListed ? CheckListedEntry(*pListed, Held) : CheckEntry(hFolder, sLeaf, hFile)) != eEntryIsObject)
        sProblem = EntryProblem(eEntry, sPath);
    else
    {
        RemovalStep("checked", sPath);
        // A read-only mark keeps a file from deletion; it is cleared through the same handle and
        // put back through it before the handle closes, so that whatever object this turns out
        // to be keeps its mark if the system does not delete it.
        const bool bReadOnly = (dwAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        // Judged by a listing, the object is the very one listed, at the full path its name
        // gives: a look by the name once more (three more calls to Wine's server, which each
        // wait their turn on a busy machine) adds nothing that the delete does not check itself,
        // as Wine deletes by that name only while it still leads to this object, and the
        // folder's next listing shows whether it went.
        if (!pListed && !NameLeadsToHandle(hFile, sPath, uTopLength))
            sProblem = sPath + " could not be deleted: it, or a folder on its way, was moved or replaced meanwhile";
        else if (bReadOnly && !SetHandleAttributes(hFile, dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
            sProblem = sPath + " could not be deleted: its read-only mark stays: " + ErrorText(::GetLastError());
        else
        {
            bMarked = SetDisposition(hFile, true);
            if (!bMarked)
                sProblem = sPath + " could not be deleted: " + ErrorText(::GetLastError());
            if (bReadOnly)
                SetHandleAttributes(hFile, dwAttributes);
            if (bMarked)
                RemovalStep("marked", sPath);
        }
    }
    ::CloseHandle(hFile);
    if (!bMarked)
    {
        if (psProblem)
            *psProblem = sProblem;
        return false;
    }
    if (pListed)
        return true;
    // Gone only when the object checked went: the system deletes by the name the file was
    // opened by, and not at all when that name leads elsewhere by then. Looked at in the listing
    // of the folder held, by the object's index.
    TListed Listed;
    if (LookUpListed(hFolder, sLeaf, &Listed) && (!Listed.bListed || Listed.ullIndex != Held.ullIndex))
        return true;
    if (psProblem)
        *psProblem = sPath + " was not deleted: it, or a folder on its way, was moved or replaced meanwhile";
    return false;
}

} // namespace

bool CPathBelowFolder::DeleteFile(std::string* psProblem) const
{
    if (m_eResult == eMissing)
        return true;
    if (m_eResult == eRefused)
    {
        if (psProblem)
            *psProblem = m_sProblem;
        return false;
    }
    // A name its folder's listing did not show is not touched.
    if (m_bByListing && !m_Listed.bListed)
        return true;
    return DeleteBelow(Last(), m_sLeaf, m_sPath, m_pTop->Path().size(), ExpectedFinal(std::string()),
                       m_pTop->FinalPath(), m_bByListing ? &m_Listed : nullptr, psProblem);
}

bool CPathBelowFolder::RemoveFolder() const
{
    if (m_eResult != eReached || m_eEnd != eFolder)
        return false;
    NTSTATUS nStatus = 0;
    const HANDLE hFolder = OpenBelow(Last(), m_sLeaf, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, culFileOpen, culDirectoryFile, &nStatus);
    if (hFolder == INVALID_HANDLE_VALUE)
        return false;
    const bool bMarked = CheckEntry(Last(), m_sLeaf, hFolder) == eEntryIsObject &&
                         IsWhereItSays(hFolder, HandleAttributes(hFolder), ExpectedFinal(std::string())) &&
                         NameLeadsToHandle(hFolder, m_sPath, m_pTop->Path().size()) && SetDisposition(hFolder, true);
    ::CloseHandle(hFolder);
    return bMarked;
}

CHeldFolder::EAside CPathBelowFolder::RenameFolder(const std::string& sNewLeaf, std::string* psProblem,
                                                   std::string* psOldLeaf) const
{
    std::string sOnDisk;
    if (m_eResult != eReached || m_eEnd != eFolder)
        return CHeldFolder::eNotAside;
    NTSTATUS nStatus = 0;
    const HANDLE hFolder = OpenBelow(Last(), m_sLeaf, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, culFileOpen, culDirectoryFile, &nStatus);
    if (hFolder == INVALID_HANDLE_VALUE)
        return CHeldFolder::eNotAside;
    CHeldFolder::EAside eAside = CHeldFolder::eNotAside;
    if (CheckEntry(Last(), m_sLeaf, hFolder) == eEntryIsObject &&
        IsWhereItSays(hFolder, HandleAttributes(hFolder), ExpectedFinal(std::string())))
        eAside = RenameAndCheck(hFolder, Last(), m_sLeaf, sNewLeaf, m_sPath, psProblem, &sOnDisk);
    ::CloseHandle(hFolder);
    if (psOldLeaf)
        *psOldLeaf = sOnDisk.empty() ? m_sLeaf : sOnDisk;
    return eAside;
}

bool CPathBelowFolder::ListFolder(size_t uMaxEntries, std::vector<CHeldFolder::TEntry>* pvecEntries,
                                  bool* pbComplete, std::string* psOpenToOthers) const
{
    pvecEntries->clear();
    *pbComplete = true;
    if (psOpenToOthers)
        psOpenToOthers->clear();
    if (m_eResult != eReached || m_eEnd != eFolder)
        return false;
    NTSTATUS nStatus = 0;
    const HANDLE hFolder = OpenBelow(Last(), m_sLeaf, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, culFileOpen, culDirectoryFile, &nStatus);
    if (hFolder == INVALID_HANDLE_VALUE)
        return false;
    bool bListed = CheckEntry(Last(), m_sLeaf, hFolder) == eEntryIsObject &&
                   IsWhereItSays(hFolder, HandleAttributes(hFolder), ExpectedFinal(std::string()));
    if (bListed && psOpenToOthers && !CRemovalRoom::CloseToOthers(hFolder, psOpenToOthers) && psOpenToOthers->empty())
        *psOpenToOthers = "it cannot be made to keep others out";
    bListed = bListed && CHeldFolder::List(hFolder, uMaxEntries, pvecEntries, pbComplete);
    ::CloseHandle(hFolder);
    return bListed;
}

HANDLE CPathBelowFolder::CreateNew(const std::string& sSuffix, std::string* psProblem, bool bReplace) const
{
    if (m_eResult != eReached)
    {
        if (psProblem)
            *psProblem = m_eResult == eRefused ? m_sProblem : m_sPath + ": a folder on the way is missing";
        return INVALID_HANDLE_VALUE;
    }
    const std::string sPath = m_sPath + sSuffix;
    const std::string sLeaf = m_sLeaf + sSuffix;
    std::string sProblem;
    if (bReplace && !DeleteBelow(Last(), sLeaf, sPath, m_pTop->Path().size(), ExpectedFinal(sSuffix), m_pTop->FinalPath(),
                                nullptr, &sProblem))
    {
        if (psProblem)
            *psProblem = sProblem;
        return INVALID_HANDLE_VALUE;
    }
    // Made only where nothing has the name, relative to the folder held: a link planted since,
    // one that leads nowhere too, is not followed.
    NTSTATUS nStatus = 0;
    const HANDLE hFile =
        OpenBelow(Last(), sLeaf, GENERIC_READ | GENERIC_WRITE, 0, culFileCreate, culNonDirectoryFile, &nStatus);
    if (hFile == INVALID_HANDLE_VALUE && psProblem)
    {
        // A name that shows nothing and is taken all the same is a link that leads nowhere.
        NTSTATUS nLook = 0;
        const HANDLE hTaken = nStatus == cnNameCollision
                                  ? OpenBelow(Last(), sLeaf, FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, culFileOpen, 0,
                                              &nLook)
                                  : INVALID_HANDLE_VALUE;
        if (hTaken != INVALID_HANDLE_VALUE)
            ::CloseHandle(hTaken);
        if (nStatus == cnNameCollision && hTaken == INVALID_HANDLE_VALUE)
            *psProblem = LinkText(sPath);
        else
            *psProblem = sPath + " cannot be made: " + StatusText(nStatus);
    }
    return hFile;
}

HANDLE CPathBelowFolder::OpenFile(DWORD dwAccess, DWORD dwShare, EOpen eHow, DWORD* pdwError,
                                  std::string* psProblem) const
{
    const auto fnFailed = [&](DWORD dwError, const std::string& sProblem) {
        *pdwError = dwError;
        *psProblem = sProblem;
        return INVALID_HANDLE_VALUE;
    };
    const auto fnStatusError = [](NTSTATUS nStatus) {
        static const TToDosError s_pfnToDosError = NtdllFunction<TToDosError>("RtlNtStatusToDosError");
        if (nStatus == cnNameNotFound)
            return static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        if (nStatus == cnPathNotFound)
            return static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
        if (nStatus == cnFileIsADirectory)
            return static_cast<DWORD>(ERROR_ACCESS_DENIED);
        return s_pfnToDosError ? static_cast<DWORD>(s_pfnToDosError(nStatus)) : static_cast<DWORD>(ERROR_ACCESS_DENIED);
    };
    if (m_eResult == eMissing)
        return fnFailed(ERROR_PATH_NOT_FOUND, m_sPath + ": a folder on the way is missing");
    if (m_eResult == eRefused)
        return fnFailed(cdwRefusedHere, m_sProblem);
    // Each open is tried this often when the name is taken at one moment and missing at the
    // next: a file that came and went meanwhile, or else a link that leads nowhere.
    for (int nTry = 0; nTry < 3; ++nTry)
    {
        NTSTATUS nStatus = 0;
        HANDLE hFile = INVALID_HANDLE_VALUE;
        bool bMade = false;
        if (eHow != eOpenExisting)
        {
            hFile = OpenBelow(Last(), m_sLeaf, dwAccess | DELETE | FILE_READ_ATTRIBUTES, dwShare, culFileCreate,
                              culNonDirectoryFile, &nStatus);
            bMade = hFile != INVALID_HANDLE_VALUE;
            if (!bMade && nStatus != cnNameCollision)
                return fnFailed(fnStatusError(nStatus), m_sPath + " cannot be made: " + StatusText(nStatus));
        }
        if (!bMade)
        {
            hFile = OpenBelow(Last(), m_sLeaf, eHow == eCreateNew ? FILE_READ_ATTRIBUTES : dwAccess | FILE_READ_ATTRIBUTES,
                              eHow == eCreateNew ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : dwShare,
                              culFileOpen, culNonDirectoryFile, &nStatus);
            if (hFile == INVALID_HANDLE_VALUE)
            {
                if (IsNotFoundStatus(nStatus) && eHow != eOpenExisting)
                    continue;
                if (nStatus == cnNoSuchFile)
                    return fnFailed(cdwRefusedHere, LinkText(m_sPath));
                if (nStatus == cnFileIsADirectory)
                    return fnFailed(ERROR_ACCESS_DENIED, m_sPath + " is a folder");
                return fnFailed(fnStatusError(nStatus), m_sPath + " cannot be opened: " + StatusText(nStatus));
            }
        }
        TIdentity Held;
        std::string sProblem;
        EEntryCheck eEntry = eEntryUnknown;
        if (!IdentityOf(hFile, &Held))
            sProblem = MovedFolderText(m_sPath);
        else if (Held.dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            sProblem = LinkText(m_sPath);
        else if (Held.dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
            sProblem = m_sPath + " is a folder";
        else if (Held.dwLinks > 1)
            sProblem = SecondNameText(m_sPath);
        else if (!IsWhereItSays(hFile, Held.dwAttributes, ExpectedFinal(std::string())))
            sProblem = WrongPlaceText(hFile, m_sPath, ExpectedFinal(std::string()), m_pTop->FinalPath());
        else if ((eEntry = CheckEntry(Last(), m_sLeaf, hFile)) != eEntryIsObject)
            sProblem = EntryProblem(eEntry, m_sPath);
        if (sProblem.empty() && (bMade || eHow != eCreateNew))
            return hFile;
        // Made through a link on the way: taken back.
        if (bMade)
            SetDisposition(hFile, true);
        ::CloseHandle(hFile);
        if (sProblem.empty())
            return fnFailed(ERROR_FILE_EXISTS, m_sPath + " is there already");
        return fnFailed(cdwRefusedHere, sProblem);
    }
    // Taken at every try, yet never there to open: only a link that leads nowhere has a name
    // that leads nowhere.
    return fnFailed(cdwRefusedHere, LinkText(m_sPath) + " that leads nowhere");
}

bool CPathBelowFolder::WriteInPlace(const std::function<bool(HANDLE hFile)>& fnWrite, std::string* psProblem) const
{
    DWORD dwError = 0;
    const HANDLE hFile = OpenFile(GENERIC_READ | GENERIC_WRITE, 0, eCreateOrOpen, &dwError, psProblem);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    RemovalStep("replacing", m_sPath);
    bool bWritten = fnWrite(hFile);
    if (!bWritten)
        *psProblem = m_sPath + " could not be written: " + ErrorText(::GetLastError());
    else if (!::SetEndOfFile(hFile))
    {
        *psProblem = m_sPath + " could not be written: " + ErrorText(::GetLastError());
        bWritten = false;
    }
    ::CloseHandle(hFile);
    return bWritten;
}

bool CPathBelowFolder::Read(size_t uMaxBytes, std::string* psBytes, std::string* psProblem) const
{
    psBytes->clear();
    if (m_eResult == eMissing)
        return true;
    if (m_eResult == eRefused)
    {
        *psProblem = m_sProblem;
        return false;
    }
    NTSTATUS nStatus = 0;
    const HANDLE hFile = OpenBelow(Last(), m_sLeaf, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   culFileOpen, culNonDirectoryFile, &nStatus);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        if (IsNotFoundStatus(nStatus))
            return true;
        if (nStatus == cnNoSuchFile)
            *psProblem = LinkText(m_sPath);
        else if (nStatus == cnFileIsADirectory)
            *psProblem = m_sPath + " is a folder";
        else
            *psProblem = m_sPath + " cannot be read: " + StatusText(nStatus);
        return false;
    }
    bool bRead = false;
    const DWORD dwHeld = HandleAttributes(hFile);
    LARGE_INTEGER Size = {};
    const EEntryCheck eEntry = CheckEntry(Last(), m_sLeaf, hFile);
    if (eEntry != eEntryIsObject)
        *psProblem = EntryProblem(eEntry, m_sPath);
    else if (!IsWhereItSays(hFile, dwHeld, ExpectedFinal(std::string())))
        *psProblem = LinkText(m_sPath);
    else if (dwHeld & FILE_ATTRIBUTE_DIRECTORY)
        *psProblem = m_sPath + " is a folder";
    else if (!::GetFileSizeEx(hFile, &Size))
        *psProblem = m_sPath + " cannot be read: " + ErrorText(::GetLastError());
    else if (static_cast<unsigned long long>(Size.QuadPart) > uMaxBytes)
        *psProblem = m_sPath + " is larger than " + std::to_string(uMaxBytes / 1024) + " KB";
    else
    {
        psBytes->resize(static_cast<size_t>(Size.QuadPart));
        DWORD dwRead = 0;
        bRead = psBytes->empty() ||
                (::ReadFile(hFile, &(*psBytes)[0], static_cast<DWORD>(psBytes->size()), &dwRead, nullptr) &&
                 dwRead == psBytes->size());
        if (!bRead)
        {
            *psProblem = m_sPath + " cannot be read: " + ErrorText(::GetLastError());
            psBytes->clear();
        }
    }
    ::CloseHandle(hFile);
    return bRead;
}
std::vector<std::string> CPathBelowFolder::Lines(const std::string& sBytes)
{
    std::vector<std::string> vecLines;
    for (size_t uStart = 0; uStart < sBytes.size();)
    {
        size_t uEnd = sBytes.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = sBytes.size();
        std::string sLine = sBytes.substr(uStart, uEnd - uStart);
        uStart = uEnd + 1;
        while (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        vecLines.push_back(std::move(sLine));
    }
    return vecLines;
}

bool CPathBelowFolder::IsPlainRelativeName(const std::string& sName)
{
    if (sName.empty())
        return false;
    size_t uStart = 0;
    for (;;)
    {
        const size_t uEnd = sName.find_first_of("\\/", uStart);
        if (!IsPlainFolderName(sName.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart)))
            return false;
        if (uEnd == std::string::npos)
            return true;
        uStart = uEnd + 1;
    }
}

std::string CPathBelowFolder::LinkText(const std::string& sPath)
{
    return sPath + " is a link (a symbolic link, a junction or another reparse point)";
}

std::string CPathBelowFolder::SecondNameText(const std::string& sPath)
{
    return sPath + " has a second name (another name on the disk leads to the same file, which may be someone "
                   "else's): it was left as it is";
}

std::string CPathBelowFolder::LeadsElsewhereText(const std::string& sPath, const std::string& sWhere)
{
    if (sWhere.empty())
        return LinkText(sPath);
    return sPath + " is not where its name says: the system places it at " + sWhere +
           " (a link, or a file of a folder on its way that was moved): it was left as it is";
}

} // namespace Zarn
