// Everything the update does to the client's folder and its processes goes through this
// narrow interface, so that tests can fail any step of a replacement and look at what is left.
// CWindowsUpdateEnv is the real one. Every call throws std::runtime_error on failure, with a text
// that says which file and why.
#pragma once

#include "MorvaneProto/Client/Pellorn/ProgramVersion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

class IUpdateEnv
{
public:
    virtual ~IUpdateEnv() {}

    virtual bool FileExists(const std::string& sPath) = 0;
    // The names of the files in the folder (not of its folders), in no order.
    virtual std::vector<std::string> FileNames(const std::string& sFolder) = 0;
    virtual std::vector<uint8_t> ReadWholeFile(const std::string& sPath) = 0;
    // Creates or empties the file, writes the bytes and flushes them to the disk before it
    // returns.
    virtual void WriteFlushed(const std::string& sPath, const std::vector<uint8_t>& vecBytes) = 0;
    // Puts sFrom in the place of sTo in one step (a rename over it, written through); sFrom is
    // gone afterwards. Waits a bounded time while sTo is in use (a client that is still ending).
    virtual void Replace(const std::string& sFrom, const std::string& sTo) = 0;
    // Deletes the file; a missing file is no error.
    virtual void Delete(const std::string& sPath) = 0;
    // The file version of the program's version resource; false when it has none.
    virtual bool ReadFileVersion(const std::string& sPath, TProgramVersion& version) = 0;
    // Starts the program (full path as the application name, quoted on its command line, the
    // folder as current folder) and waits a bounded time until it is ready for input. Returns
    // an empty text when it started, otherwise why not: it could not be created, or it ended
    // at once with an exit code other than 0.
    virtual std::string StartProgram(const std::string& sPath, const std::string& sFolder) = 0;
};

class CWindowsUpdateEnv : public IUpdateEnv
{
public:
    // uInUseWaitMs bounds Replace's wait for a file in use, uStartWaitMs StartProgram's wait.
    explicit CWindowsUpdateEnv(uint32_t uInUseWaitMs = 30000, uint32_t uStartWaitMs = 20000);

    bool FileExists(const std::string& sPath) override;
    std::vector<std::string> FileNames(const std::string& sFolder) override;
    std::vector<uint8_t> ReadWholeFile(const std::string& sPath) override;
    void WriteFlushed(const std::string& sPath, const std::vector<uint8_t>& vecBytes) override;
    void Replace(const std::string& sFrom, const std::string& sTo) override;
    void Delete(const std::string& sPath) override;
    bool ReadFileVersion(const std::string& sPath, TProgramVersion& version) override;
    std::string StartProgram(const std::string& sPath, const std::string& sFolder) override;

private:
    uint32_t m_uInUseWaitMs;
    uint32_t m_uStartWaitMs;
};

// The text of a Windows error code, as ", Win32 Error 5 "Access denied."".
std::string Win32ErrorSuffix(uint32_t u32Error);

} // namespace Zarn
