// CConverter: recognises an installation of one of the maker's games that was made from a
// retail disc, outside the client, and can copy its files into the application's cache file
// so that they need not be downloaded again. The retail installer recorded its folder under
// the publisher's key of the local machine's registry; some of the game's files lie loose in
// that folder, others inside pack archives (".pak") whose directory this class reads.
//
// The client itself uses only the two look-ups (the cache manager asks them after it has
// created a cache file); Convert is there for whoever wants to run it.
//
// Threads: the look-ups and ReadPackDirectory may run on any thread. Convert belongs to the
// user-interface thread: it runs the progress dialog modally while one worker thread copies;
// the worker uses the open cache only while the user-interface thread waits for it.
#pragma once

#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include <cstdint>
#include <map>
#include <string>

namespace registry {
class IRegistry;
}

namespace Zarn {

class CCacheManager;
class ICacheAccount;

// Where one file's bytes lie inside a pack archive.
struct TPackEntry
{
    uint32_t uOffset;
    uint32_t uLength;
};

// A pack archive's directory: a file's path relative to the retail folder, in lower case with
// "\" separators, mapped to its place in the archive.
typedef std::map<std::string, TPackEntry> TPackDirectory;

// The bytes of a pack archive, read from the start or from a position.
class IPackSource
{
public:
    virtual ~IPackSource() {}
    // False when the position cannot be reached.
    virtual bool Seek(uint32_t uOffset) = 0;
    // Exactly uBytes at the current position, or false.
    virtual bool Read(uint8_t* pu8Buf, uint32_t uBytes) = 0;
};

class CConverter
{
public:
    // Pack archives with more directory entries than this are not read.
    static const uint32_t cuMaxPackEntries = 4096;

    virtual ~CConverter();
    virtual void Invariant() const {}

    // Whether a retail installation of the application exists, by the local machine's
    // registry. Registry failures propagate as registry exceptions.
    static bool FindRetailInstall(const TApp& App);
    // The installation folder; empty when none is found.
    static void GetRetailInstallDir(const TApp& App, std::string& sDir);
    // The same over a given registry, whose top key stands for the local machine's.
    static bool FindRetailInstall(const TApp& App, registry::IRegistry& Registry);
    static void GetRetailInstallDir(const TApp& App, std::string& sDir, registry::IRegistry& Registry);

    // Copies the files of the retail installation in sLocalDir that the application's cache
    // in sTavonDir lacks into that cache, under the progress dialog, then has the cache
    // manager repair the cache. Throws std::runtime_error (or the cache's exceptions) on
    // failure. The environment says how the cache reaches its files and content server.
    static void Convert(ICacheAccount* pAccount, CCacheManager* pCacheManager, const TApp& App,
                        const std::string& sTavonDir, const std::string& sLocalDir,
                        const CCacheOneFileFixedBlock::TEnvironment& Env = CCacheOneFileFixedBlock::TEnvironment());

    // Whether the manifest path sRelative names something that exists inside the retail folder
    // sFolder: false for a path whose names leave it ("..", a drive, a root, a stream, a device
    // name) or that passes a link (a junction, a symbolic link) on the way.
    static bool IsLooseFileInsideFolder(const std::string& sFolder, const std::string& sRelative);

    // Reads a pack archive's directory into Directory, with sPackFolder (the archive's folder
    // relative to the retail folder, empty or ending in "\") before each name. False, with
    // the directory left as it was, for a source that is not read: a short header, another
    // magic, more than cuMaxPackEntries entries or a directory that cannot be reached.
    // std::runtime_error "Error reading pack file" for a short entry and "Failed to make pack
    // directory map" for a name met twice.
    static bool ReadPackDirectory(IPackSource& Source, const std::string& sPackFolder, TPackDirectory& Directory);
    static bool ReadPackDirectory(const uint8_t* pu8Bytes, uint32_t uBytes, const std::string& sPackFolder,
                                  TPackDirectory& Directory);

    class CImpl;

private:
    CConverter(ICacheAccount* pAccount, CCacheManager* pCacheManager, const TApp& App, const std::string& sTavonDir,
               const std::string& sLocalDir, const CCacheOneFileFixedBlock::TEnvironment& Env);
    CConverter(const CConverter&) = delete;
    CConverter& operator=(const CConverter&) = delete;

    CImpl* m_pImpl;
};

} // namespace Zarn
