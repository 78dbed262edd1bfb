// For every file id of an application version, the Adler-32 checksums (started from 0) of the
// file's compression blocks, in order, as the content server sends them:
//
//   u32 magic 0x14893721, u32 0, u32 n (ids 0 to n-1), u32 m (checksums), n x {u32 block
//   count, u32 index of the first checksum}, m x u32 checksum; all little-endian.
//
// The parsing side takes over a block from malloc. The building side (a table of fixed size,
// filled once per id) is what a content server uses to make one. Not thread-safe.
#pragma once

#include "Common/Misc/MallocedBlock.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

class CFileIdChecksumTable
{
public:
    class CException : public std::runtime_error
    {
    public:
        explicit CException(const std::string& sMessage) : std::runtime_error(sMessage) {}
    };
    class CCorruptSerializedVersionException : public CException
    {
    public:
        explicit CCorruptSerializedVersionException(const std::string& sMessage) : CException(sMessage) {}
    };

    enum : uint32_t { cuMagic = 0x14893721, cuHeaderSize = 16 };

    // Takes ownership of pSerialized (from malloc) even when it throws
    // CCorruptSerializedVersionException; a size of 0 leaves the block with the caller and
    // throws std::runtime_error.
    CFileIdChecksumTable(void* pSerialized, uint32_t uSize);
    // An empty table for n ids and m checksums, to be filled with AddFileChecksums.
    CFileIdChecksumTable(uint32_t uNumIdEntries, uint32_t uTotalBlockCount);
    virtual ~CFileIdChecksumTable();
    virtual void Invariant() const;

    uint32_t GetNumIdEntries() const { return m_uNumIdEntries; }
    // Appends the id's checksums to vecChecksums, which must be empty. Throws CException
    // "Id does not exist in checksum table" for an id without checksums or beyond the table.
    void GetFileChecksums(uint32_t uFileId, std::vector<uint32_t>& vecChecksums) const;

    // Fills one id, once, after the checksums added so far.
    void AddFileChecksums(uint32_t uFileId, const std::vector<uint32_t>& vecChecksums);
    const void* GetSerializedVersion(uint32_t& uSize) const;

private:
    CFileIdChecksumTable(const CFileIdChecksumTable&) = delete;
    CFileIdChecksumTable& operator=(const CFileIdChecksumTable&) = delete;

    uint32_t EntryWord(uint32_t uFileId, uint32_t uWord) const;

    CMallocedBlock m_Block;
    uint32_t m_uNumIdEntries;
    uint32_t m_uTotalBlockCount;
    uint8_t* m_pSerializedHeader;
    uint8_t* m_pFileEntries;
    uint8_t* m_pu32Checksums;
    uint32_t m_uNumChecksumsAdded;
    uint8_t* m_pu32NextChecksumToAdd;
};

} // namespace Zarn
