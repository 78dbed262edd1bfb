// The file-system tree block: the application's binary manifest, with a search key per node,
// kept inside the cache file so that paths turn into nodes and nodes into cached data without
// asking the content server. The block is the manifest image and nothing else.
//
// The cache stores in each node's search key the index of the node's first directory entry,
// or its own value for none; a tree made from a server image starts with every key 0.
//
// Thread safety: the node operations hold the tree's lock (they share the manifest's one
// iterator and the two remembered lookups); the header accessors and Write take none.
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>
#include <vector>

namespace Zarn {

class CManifestBinElem;

class CCacheFileFixedFsTree
{
public:
    // From a server image; a damaged or unsupported image throws the manifest's
    // CManifestBinException.
    CCacheFileFixedFsTree(const void* pData, uint32_t uLength);
    // From the cache file at the file's position: CCacheCorruptionException for a damaged
    // image, CCacheReadException when the file fails or ends before the image does.
    explicit CCacheFileFixedFsTree(ICacheFile* pFile);
    virtual ~CCacheFileFixedFsTree();

    virtual void Invariant() const;

    // Writes the image with its search keys and a fresh checksum at the file's position.
    void Write(ICacheFile* pFile);
    static uint32_t GetFixedSize() { return 0; }

    uint32_t GetImageSize() const;
    uint32_t GetNumOfNodes() const;
    uint32_t GetCompressionBlkSize() const;
    uint32_t GetManifestFingerPrint() const;
    uint32_t GetUpdateState() const;
    uint32_t GetHeaderWord4() const;

    // Paths are relative to the application's root, shorter than 255 characters, and found
    // whatever their case; the empty path is the root.
    bool GetManifestNode(const char* cszPath, uint32_t* puNode);
    bool GetManifestNode(uint32_t uFileId, uint32_t* puNode);
    bool GetFileId(const char* cszPath, uint32_t* puFileId);
    // False for a node outside the manifest (or one whose path would not fit the element's
    // name); the element is then left as it was.
    bool GetManifestElement(uint32_t uNode, CManifestBinElem& Elem);
    // What a read needs of a node, without building its element's path: whether it is a file
    // and its size. False for a node outside the manifest.
    bool GetNodeSize(uint32_t uNode, bool* pbIsFile, uint32_t* puSize);
    bool SetCacheSearchKey(uint32_t uNode, uint32_t uKey);
    bool GetCacheSearchKey(uint32_t uNode, uint32_t* puKey);
    bool IsUserConfigFile(uint32_t uNode);
    bool IsRequiredForLaunch(uint32_t uNode);
    bool IsLocked(uint32_t uNode);
    void GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes);
    void GetUserConfigFileNodes(std::vector<uint32_t>* pNodes);

private:
    CCacheFileFixedFsTree(const CCacheFileFixedFsTree&) = delete;
    CCacheFileFixedFsTree& operator=(const CCacheFileFixedFsTree&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
