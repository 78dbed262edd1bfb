// What the recovery tests of the one-file cache share: an application published in three
// versions by the project's content server (running in the test's own process), a scripted
// workload that drives a cache through every kind of change it makes to its file, and the
// check that a cache file left in any state opens (repairing it) and then serves exactly the
// server's bytes.
//
// The three versions: 1, the base; 2, whose tree is larger by more than a data block (many
// added files with long names) and which changes one file; 3, whose tree is smaller again and
// which changes another file.
#pragma once

#include "CacheFileChecker.h"

#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "Peer/ContentServerPeer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cachetest {

// The application id of this process's tests, so that tests running at once never share the
// cache's named lock; a child process takes its parent's (through the environment).
uint32_t RecoveryAppId();
const uint32_t cuRecoveryBlockSize = 0x2000;

struct TPublishedVersion
{
    uint32_t uVersion = 0;
    std::string sManifest;
    uint32_t u32Fingerprint = 0;
    std::string sChecksumTable;
    std::vector<std::string> vecFiles;          // by file id
    std::vector<std::string> vecPaths;          // by file id
    std::vector<uint32_t> vecPurgeOfPrevious;   // ids of the previous version that changed
    uint32_t uTreeSize = 0;                     // the tree block's size in a cache file
};

// Distinct bytes at every offset, different for each seed.
std::string VersionPattern(uint32_t uSize, uint32_t uSeed);

struct TPublishedFile
{
    std::string sPath;
    std::string sContent;
    uint32_t uFlags;
};
// A version with the given files, as the content builder publishes it (no purge list).
TPublishedVersion PublishVersion(uint32_t uVersion, const std::vector<TPublishedFile>& vecFiles,
                                 uint32_t uUpdateState = 0);

// The three versions, built once per process.
const std::vector<TPublishedVersion>& RecoveryVersions();
const TPublishedVersion& RecoveryVersion(uint32_t uVersion);

// A file's content in a version, by its path.
const std::string& PublishedFile(uint32_t uVersion, const std::string& sPath);
uint32_t PublishedFileId(uint32_t uVersion, const std::string& sPath);

// A cache file size that gives exactly uBlocks data blocks for a version's tree.
uint32_t RecoveryCacheSize(uint32_t uVersion, uint32_t uBlocks);

// The content server of the tests, serving one version at a time, and the environment that
// points a cache at it.
class CRecoveryServer
{
public:
    CRecoveryServer();
    ~CRecoveryServer();
    void Serve(uint32_t uVersion);
    void Serve(const TPublishedVersion& Version);
    uint32_t ServedVersion() const { return m_uVersion; }
    Zarn::CCacheOneFileFixedBlock::TEnvironment Environment(Zarn::ICacheStorage& Storage) const;
    tavonpeer::CContentServerPeer& Peer() { return m_Peer; }

private:
    tavonpeer::CContentServerPeer m_Peer;
    std::string m_sTicket;
    uint32_t m_uVersion;
};

// Records the version a cache held when it was brought to another one.
struct TRollover
{
    uint32_t uCalls = 0;
    uint32_t uPrevious = 0;
    Zarn::CCacheOneFileFixedBlock::TRolloverCallback Callback();
};

// Creates the folder's cache for version 1 and drives it through fills, an append, evictions,
// emptying, a grow and a shrink, an upgrade to version 2 (the tree grows), one to version 3
// (the tree shrinks) and a grow after it, closing the cache after each version. fnClose, when
// given, is called right before (false) and right after (true) each close, so that a caller
// counting writes knows which of them a clean close made.
void RunRecoveryWorkload(CRecoveryServer& Server, Zarn::ICacheStorage& Storage, const std::string& sFolder,
                         const std::function<void(bool bClosed)>& fnClose = nullptr);

// Reads through the cache and returns the bytes delivered; the uncached count when asked.
std::string ReadThrough(Zarn::ICache& Cache, const std::string& sPath, uint32_t uOffset, uint32_t uLen,
                        uint32_t* puUncached = nullptr);

// The checker's options for files of the one-file cache, which links a new extent at the end
// of its file's chain (a file whose later part was cached first has a chain out of order).
TCacheFileCheckOptions RecoveryCheckOptions();

// The checker over a folder's cache file: whole, or (for a file as a crash left it) without
// the size, key, chain and replacement list checks.
TCacheFileReport CheckCacheFolder(Zarn::ICacheStorage& Storage, const std::string& sFolder, bool bWhole = true);

// What reopening a cache file left in some state found.
struct TRecoveryOutcome
{
    bool bOpened = false;          // the existing-cache opening succeeded
    bool bRecreated = false;       // it failed as corrupt and creating anew worked
    std::string sFailure;          // any other failure: the test fails
    uint32_t uVersion = 0;         // the version the file was opened for
    uint32_t uEntriesBefore = 0;   // valid directory entries of the file as it was left
    uint32_t uEntriesAfter = 0;    // valid entries after the opening (before any read)
    uint64_t uCorruptBytes = 0;    // bytes read through the cache that differ from the server's
    uint64_t uBytesCompared = 0;
    uint64_t uBytesFromCache = 0;  // of those, bytes that the cache had kept
    std::vector<std::string> vecCheckerProblems;
};

// Opens the folder's cache file (repairing it when it is dirty) for the version its
// descriptor names (version 1 when that cannot be read), reads every file of that version
// whole through the cache and compares with the server's bytes, closes, and runs the checker
// on the file after each close.
TRecoveryOutcome ReopenAndCompare(CRecoveryServer& Server, Zarn::ICacheStorage& Storage, const std::string& sFolder);

} // namespace cachetest
