// Builds what a content server publishes for one application version (the binary manifest in
// its server form and the file-id checksum table) from a tree of files given in memory or
// found in a folder. Shared by the tests and the protocol peer.
//
// Its choices are fixed so that a test can write the same image by hand: nodes in depth-first
// order with each folder's entries sorted by byte value; the name table in node order, the
// root's empty name first; file ids 0, 1, ... given to files in node order, folders carry
// 0xFFFFFFFF; a folder's size word is its number of entries; the smallest power of two not
// below the node count as bucket count, chains in bucket order, each in node order; the two
// lists in node order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testcontent {

class CContentBuilder
{
public:
    // Flags of a file, as the manifest's node flags: user-configuration file, required for
    // launch, locked.
    enum : uint32_t { cuUserConfigFile = 1, cuRequiredForLaunch = 2, cuLocked = 8 };

    CContentBuilder(uint32_t u32AppId, uint32_t u32AppVersion, uint32_t u32CompressionBlkSize = 0x8000);
    ~CContentBuilder();

    // Paths are relative, components joined by "\"; folders on the way are made. Names are
    // taken as given (the cache finds only lower-case names).
    void AddFolder(const std::string& sPath);
    void AddFile(const std::string& sPath, const std::string& sContents, uint32_t u32Flags = 0);
    // Every folder and file below sDir, names lower-cased, contents read now. False when the
    // folder cannot be listed or a file cannot be read.
    bool AddFolderTree(const std::string& sDir);
    // Sets a file's flags; false when there is no such file.
    bool SetFileFlags(const std::string& sPath, uint32_t u32Flags);

    void SetHeaderWord4(uint32_t u) { m_u32HeaderWord4 = u; }
    void SetUpdateState(uint32_t u) { m_u32UpdateState = u; }
    void SetFingerPrint(uint32_t u) { m_u32FingerPrint = u; }

    // The manifest in server form, its checksum over that form in header word 13.
    std::string BuildManifest() const;
    std::string BuildChecksumTable() const;
    // The file id the manifest gives a file; false when there is no such file.
    bool GetFileId(const std::string& sPath, uint32_t& u32FileId) const;
    // Contents by file id (one per file id of the manifest).
    std::vector<std::string> GetFileContents() const;

private:
    struct SEntry;
    SEntry* Find(const std::string& sPath) const;
    SEntry& MakePath(const std::string& sPath, bool bFile);

    std::unique_ptr<SEntry> m_pRoot;
    uint32_t m_u32AppId;
    uint32_t m_u32AppVersion;
    uint32_t m_u32CompressionBlkSize;
    uint32_t m_u32HeaderWord4;
    uint32_t m_u32UpdateState;
    uint32_t m_u32FingerPrint;
};

} // namespace testcontent
