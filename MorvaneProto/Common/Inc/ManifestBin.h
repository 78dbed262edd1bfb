// The binary manifest: the file tree of one version of one application as the content servers
// publish it, held as one image (header, node records, name table, hash index, the
// minimum-footprint and user-configuration lists, and a search key per node for the cache).
//
// The object owns its image, which is always held with the search-key table; an image in the
// server's form gets a zeroed table appended when it is read. Every count and index of an image
// is checked when it is read, so walks, lookups and the lists never leave the image, no walk
// can go round in a circle, and no node name can reach outside the application's folder when
// it is joined to it. A damaged image never makes an object.
//
// Thread safety: none. The node iterator is one selection per object; callers that share an
// object serialise their use of it.
#pragma once

#include "MorvaneProto/Common/Inc/ContentException.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Zarn {

class CManifestBin
{
public:
    // Where an image is read from or written to. Both calls return the bytes moved; fewer than
    // asked means the stream failed or ended. The FILE* forms use this over fread and fwrite.
    class IByteStream
    {
    public:
        virtual ~IByteStream() {}
        virtual uint32_t Read(void* pBuffer, uint32_t uSize) = 0;
        virtual uint32_t Write(const void* pData, uint32_t uSize) = 0;
    };

    enum { cuFormatVersion = 3, cuHeaderSize = 56, cuNodeSize = 28 };
    enum : uint32_t { cuEmptyBucket = 0xFFFFFFFF, cuLastInChain = 0x80000000 };
    // Node flag bits.
    enum : uint32_t
    {
        cuFlagUserConfigFile = 1u << 0,
        cuFlagRequiredForLaunch = 1u << 1,
        cuFlagLocked = 1u << 3,
        cuFlagFile = 1u << 14
    };

    // Copies the image; uLength must be exactly the image's size. Throws CManifestBinException.
    CManifestBin(bool bImageHasSearchKeys, const void* pData, uint32_t uLength);
    // Reads one image at the stream's position. Throws CManifestBinException; a server-form
    // image read this way has no checksum check (its table of search keys is not there yet).
    CManifestBin(bool bImageHasSearchKeys, FILE* pFile);
    CManifestBin(bool bImageHasSearchKeys, IByteStream& stream);
    virtual ~CManifestBin();

    // Stores the checksum of the chosen form in the image, then writes that form. False when
    // not every byte was written.
    bool Write(bool bWithSearchKeys, FILE* pFile);
    bool Write(bool bWithSearchKeys, IByteStream& stream);
    uint32_t GetImageSize(bool bWithSearchKeys) const;

    uint32_t GetNumOfNodes() const { return Word(3); }
    uint32_t GetHeaderWord4() const { return Word(4); }
    uint32_t GetCompressionBlkSize() const { return Word(5); }
    uint32_t GetUpdateState() const { return Word(11); }
    uint32_t GetManifestFingerPrint() const { return Word(12); }

    void GetMinimumFootprintNodes(std::vector<uint32_t>& vecNodes) const;
    void GetUserConfigFileNodes(std::vector<uint32_t>& vecNodes) const;

    // Node iterator. The Get...Node calls leave the selection alone; the Move...To calls select
    // what they find. All answer false when there is nothing (the root has no parent).
    bool SetCurrentNode(uint32_t uNode);
    void First() { m_uCurrentNode = 0; }
    bool GetCurrentNode(uint32_t& uNode) const;
    bool GetParentNode(uint32_t& uNode) const;
    bool GetNextSiblingNode(uint32_t& uNode) const;
    bool GetChildNode(uint32_t& uNode) const;
    bool MoveToParentNode();
    bool MoveToNextSiblingNode();
    bool MoveToChildNode();

    // Of the selected node.
    uint32_t GetFileId() const { return NodeWord(m_uCurrentNode, 2); }
    const char* GetName() const;
    uint32_t GetSize() const { return NodeWord(m_uCurrentNode, 1); }
    bool IsFile() const { return (Flags() & cuFlagFile) != 0; }
    bool IsDir() const { return !IsFile(); }
    bool IsUserConfigFile() const { return (Flags() & cuFlagUserConfigFile) != 0; }
    bool IsRequiredForLaunch() const { return (Flags() & cuFlagRequiredForLaunch) != 0; }
    bool IsLocked() const { return (Flags() & cuFlagLocked) != 0; }
    uint32_t GetSearchKey() const;
    void SetSearchKey(uint32_t uKey);

    // The first node, in index order, with that file id.
    bool FindNodeByFileId(uint32_t uFileId, uint32_t& uNode) const;
    // A path relative to the application's root with "\" between components (a leading "\"
    // anchors it at the root; trailing ones are ignored). Names compare byte for byte; the
    // cache lower-cases paths first because the manifest's names are lower case. May move the
    // selection when the path holds "..".
    bool FindNodeByPath(const std::string& sPath, uint32_t& uNode);

    // Bob Jenkins' 1996 lookup2 over the bytes, the hash of the manifest's index.
    static uint32_t Lookup2(const void* pData, uint32_t uLength, uint32_t uInitialValue);

private:
    CManifestBin(const CManifestBin&) = delete;
    CManifestBin& operator=(const CManifestBin&) = delete;

    void ReadFromStream(bool bImageHasSearchKeys, IByteStream& stream);
    void SetUpTables();
    void CheckStructure() const;
    uint32_t ComputeChecksum(bool bWithSearchKeys);

    uint32_t Word(uint32_t uIndex) const;
    void SetWord(uint32_t uIndex, uint32_t uValue);
    uint32_t NodeWord(uint32_t uNode, uint32_t uWord) const;
    uint32_t Flags() const { return NodeWord(m_uCurrentNode, 3); }
    uint32_t Parent(uint32_t uNode) const { return NodeWord(uNode, 4); }
    uint32_t Sibling(uint32_t uNode) const { return NodeWord(uNode, 5); }
    uint32_t Child(uint32_t uNode) const { return NodeWord(uNode, 6); }
    const char* StoredName(uint32_t uNode) const;
    bool NameEquals(uint32_t uNode, const char* pName, size_t uLength) const;
    bool MatchAncestry(uint32_t uNode, const std::vector<std::string>& vecDirParts);
    bool WalkFromRoot(const std::vector<std::string>& vecDirParts, size_t uCount);

    std::unique_ptr<uint8_t[]> m_pImage;
    uint32_t m_uImageSize;   // with search keys
    const uint8_t* m_pNodes;
    const char* m_pNames;
    const uint8_t* m_pHash;
    const uint8_t* m_pMinimumFootprint;
    const uint8_t* m_pUserConfig;
    uint8_t* m_pSearchKeys;
    uint32_t m_uCurrentNode;
};

} // namespace Zarn
