// The text manifest of one package version: a format header, the package's name and versions,
// and three file lists (required for launch, the other files, deleted since an earlier
// version), each entry a path below the package root with a stable file id and flags.
//
// Read fills the object from a file; the lists can then be changed entry by entry, brought in
// line with a folder on disk, and walked with one cursor per list. Every change to a list puts
// that list's cursor back at its start. Paths that could name anything outside the package's
// folder ("..", a leading or doubled "\", a drive or stream colon, "/") are refused when read.
// Not thread-safe; m_bCancel may be set from another thread to stop a folder scan.
#pragma once

#include "MorvaneProto/Common/Inc/ContentException.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

namespace Zarn {

class CManifestElem
{
public:
    enum : uint32_t
    {
        cuUserConfigFile = 1u << 0,
        cuRequiredForLaunch = 1u << 1,
        cuDeleted = 1u << 2,
        cuLocked = 1u << 3,
        cuSeen = 1u << 15
    };

    CManifestElem() : m_u32Flags(0), m_u32FileId(0) {}
    CManifestElem(const std::string& sName, uint32_t u32Flags, uint32_t u32FileId)
        : m_sName(sName), m_u32Flags(u32Flags), m_u32FileId(u32FileId)
    {
    }

    const std::string& GetName() const { return m_sName; }
    void SetName(const std::string& sName) { m_sName = sName; }
    uint32_t GetFileId() const { return m_u32FileId; }
    void SetFileId(uint32_t u) { m_u32FileId = u; }
    uint32_t GetFlags() const { return m_u32Flags; }

    bool IsUserConfigFile() const { return Has(cuUserConfigFile); }
    void SetUserConfigFile(bool b) { Set(cuUserConfigFile, b); }
    bool IsRequiredForLaunch() const { return Has(cuRequiredForLaunch); }
    void SetRequiredForLaunch(bool b) { Set(cuRequiredForLaunch, b); }
    bool IsDeleted() const { return Has(cuDeleted); }
    void SetDeleted(bool b) { Set(cuDeleted, b); }
    bool IsLocked() const { return Has(cuLocked); }
    void SetLocked(bool b) { Set(cuLocked, b); }
    bool IsSeen() const { return Has(cuSeen); }
    void SetSeen(bool b) { Set(cuSeen, b); }

    std::string m_sName;
    uint32_t m_u32Flags;
    uint32_t m_u32FileId;

private:
    bool Has(uint32_t u) const { return (m_u32Flags & u) != 0; }
    void Set(uint32_t u, bool b) { m_u32Flags = b ? (m_u32Flags | u) : (m_u32Flags & ~u); }
};

// Name order: bytes compared as unsigned, a shorter name before a longer one it begins.
bool CompareManifestElemNames(const CManifestElem& a, const CManifestElem& b);

class CManifest
{
public:
    CManifest();
    // Reads the whole file. Throws CManifestException.
    explicit CManifest(const std::string& sPath);
    virtual ~CManifest();
    virtual void Invariant() const;

    // Appends what the file holds; with bFull false only the header sections are read.
    // Throws CManifestException; what was read before the failure stays.
    void Read(const std::string& sPath, bool bFull);
    // Reads the header sections; answers whether "State" is "Debug".
    bool ReadHeader(const std::string& sPath);

    const std::string& GetPackageName() const { return m_sPackageName; }
    const std::string& GetVersion() const { return m_sVersion; }
    const std::string& GetPreviousVersion() const { return m_sPreviousVersion; }
    bool IsDebug() const { return m_bDebug; }
    void SetPackageName(const std::string& s) { m_sPackageName = s; }
    void SetVersion(const std::string& s) { m_sVersion = s; }
    void SetPreviousVersion(const std::string& s) { m_sPreviousVersion = s; }
    void SetDebug(bool b) { m_bDebug = b; }
    void SetNextFileId(uint32_t u) { m_u32NextFileId = u; }
    void SetCancel(bool b) { m_bCancel = b; }

    void ResetRequiredForLaunchCursor() { m_itRequiredForLaunch = m_lstRequiredForLaunch.begin(); }
    bool GetNextRequiredForLaunch(CManifestElem& elem) { return GetNext(m_lstRequiredForLaunch, m_itRequiredForLaunch, elem); }
    void ResetFileCursor() { m_itFiles = m_lstFiles.begin(); }
    bool GetNextFile(CManifestElem& elem) { return GetNext(m_lstFiles, m_itFiles, elem); }
    void ResetDeletedFileCursor() { m_itDeletedFiles = m_lstDeletedFiles.begin(); }
    bool GetNextDeletedFile(CManifestElem& elem) { return GetNext(m_lstDeletedFiles, m_itDeletedFiles, elem); }

    uint32_t GetNumRequiredForLaunch() const { return uint32_t(m_lstRequiredForLaunch.size()); }
    uint32_t GetNumEntries() const
    {
        return uint32_t(m_lstRequiredForLaunch.size() + m_lstFiles.size() + m_lstDeletedFiles.size());
    }

    // Gives elem the next file id and appends it to the list its flags choose (required for
    // launch, else deleted, else files), without sorting.
    void AddEntry(CManifestElem& elem);
    // The entry of elem's name, wherever it is, becomes elem with the entry's file id, in the
    // list elem's flags choose. Nothing happens when no entry has that name.
    void UpdateEntry(CManifestElem& elem);
    // Brings the lists in line with the files below sSrcDir: paths on disk keep their ids,
    // paths that come back get their old ids, new ones get fresh ids, vanished ones move to
    // the deleted list. Throws CManifestException "Operation canceled" when m_bCancel is set.
    bool BuildFromDirectory(const std::string& sSrcDir);

private:
    typedef std::list<CManifestElem> TList;

    CManifest(const CManifest&) = delete;
    CManifest& operator=(const CManifest&) = delete;

    static bool GetNext(TList& lst, TList::iterator& it, CManifestElem& elem);
    static TList::iterator FindByName(TList& lst, const std::string& sName);
    static void InsertSorted(TList& lst, const CManifestElem& elem);
    TList& ListFor(const CManifestElem& elem);
    void ResetCursors();
    void ScanDirectory(const std::string& sRoot, const std::string& sPath);
    void ThrowIfCanceled() const;

    std::string m_sPackageName;
    std::string m_sVersion;
    std::string m_sPreviousVersion;
    bool m_bDebug;
    uint32_t m_u32NextFileId;
    std::atomic<bool> m_bCancel;
    TList m_lstRequiredForLaunch;
    TList m_lstFiles;
    TList m_lstDeletedFiles;
    TList::iterator m_itRequiredForLaunch;
    TList::iterator m_itFiles;
    TList::iterator m_itDeletedFiles;
};

} // namespace Zarn
