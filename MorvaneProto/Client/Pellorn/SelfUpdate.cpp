/*
 * Carries one update from the command line to the running new client. The command line is parsed
 * first, so a malformed one ends the run before the folder or the network is touched. The rest
 * runs under the folder's lock in a fixed order: recovery, reading the installed version,
 * download, package check, channel and version comparison, installation. Each step relies on the
 * ones before it. Failures in that part travel as exceptions to one handler, which reports them
 * and returns eUpdateFailed.
 */
#include "MorvaneProto/Client/Pellorn/SelfUpdate.h"

#include "MorvaneProto/Client/Pellorn/UpdateInstaller.h"
#include "MorvaneProto/Client/Pellorn/UpdatePackage.h"

#include <windows.h>

#include <cctype>
#include <exception>

namespace Zarn {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char* const cszNullCommandLine = "Null command line passed to AutoUpdater";

namespace {

// Splits at runs of blanks and tabs and yields no empty tokens; quotes have no special meaning. "
// host:8080  3 " gives "host:8080" and "3".
std::vector<std::string> Tokens(const std::string& sLine)
{
    std::vector<std::string> vecTokens;
    size_t uPos = 0;
    for (;;)
    {
        while (uPos < sLine.size() && (sLine[uPos] == ' ' || sLine[uPos] == '\t'))
            ++uPos;
        if (uPos >= sLine.size())
            return vecTokens;
        const size_t uEnd = sLine.find_first_of(" \t", uPos);
        vecTokens.push_back(sLine.substr(uPos, uEnd == std::string::npos ? std::string::npos : uEnd - uPos));
        uPos = uEnd == std::string::npos ? sLine.size() : uEnd;
    }
}

// Decimal digits only, at most uMax.
bool ReadDecimal(const std::string& sText, uint32_t uMax, uint32_t& uValue)
{
    // Ten digits are the length of 4294967295, so the 64-bit sum below cannot wrap. Leading zeros
    // count towards the ten.
    if (sText.empty() || sText.size() > 10)
        return false;
    uint64_t u64 = 0;
    for (char ch : sText)
    {
        if (ch < '0' || ch > '9')
            return false;
        u64 = u64 * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (u64 > uMax)
        return false;
    uValue = static_cast<uint32_t>(u64);
    return true;
}

// Letters, digits, '-' and '.' only, so that no slash, '@' or second colon gets into the address.
// 253 is the longest DNS name in text form.
bool IsHostName(const std::string& sHost)
{
    if (sHost.empty() || sHost.size() > 253 || sHost[0] == '-' || sHost[0] == '.')
        return false;
    for (char ch : sHost)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.')
            return false;
    return true;
}

} // namespace

bool ParseUpdateCommandLine(const std::string& sCommandLine, TUpdateSource& source, std::string& sWhy)
{
    const std::vector<std::string> vecTokens = Tokens(sCommandLine);
    if (vecTokens.empty())
    {
        sWhy = cszNullCommandLine;
        return false;
    }
    if (vecTokens.size() > 2)
    {
        sWhy = "Bad command line passed to AutoUpdater: " + sCommandLine;
        return false;
    }
    const std::string& sHostPort = vecTokens[0];
    const size_t uColon = sHostPort.find(':');
    const std::string sHost = sHostPort.substr(0, uColon);
    uint32_t uPort = 80;
    // An empty port ("host:") and a second colon ("host:80:81") both fail in ReadDecimal. Port 0
    // passes its range check and is refused separately.
    if (!IsHostName(sHost) ||
        (uColon != std::string::npos && (!ReadDecimal(sHostPort.substr(uColon + 1), 65535, uPort) || uPort == 0)))
    {
        sWhy = "Bad update host passed to AutoUpdater: " + sHostPort;
        return false;
    }
    uint32_t uChannel = 0;
    if (vecTokens.size() == 2 && !ReadDecimal(vecTokens[1], 0xFFFFFFFFu, uChannel))
    {
        sWhy = "Bad update channel passed to AutoUpdater: " + vecTokens[1];
        return false;
    }
    // Written only after every check has passed: on false, source is as the caller left it. The
    // path is built from the number, so channel "007" asks for /tavon/update/7/.
    source.sHost = sHost;
    source.u16Port = static_cast<uint16_t>(uPort);
    source.sPath = "/tavon/update/" + std::to_string(uChannel) + "/TavonUpdate.tup";
    source.u32Channel = uChannel;
    return true;
}

EUpdateResult RunSelfUpdate(const TSelfUpdateSettings& settings, IUpdateEnv& env, IUpdateReporter& reporter)
{
    TUpdateSource source;
    std::string sWhy;
    if (!ParseUpdateCommandLine(settings.sCommandLine, source, sWhy))
    {
        reporter.ShowError(sWhy);
        return eBadCommandLine;
    }
    try
    {
        // Declared first, so it is released last, after the installer is gone. On an exception it
        // is released before the handler below shows its message.
        CUpdateLock lock(settings.sClientFolder, settings.uLockWaitMs);
        CUpdateInstaller installer(env, settings.sClientFolder);
        // Must come before the version is read: an interrupted swap can leave a client that
        // recovery still replaces.
        installer.Recover();
        const TProgramVersion installed = installer.InstalledVersion();
        const std::vector<uint8_t> vecDownload = DownloadUpdatePackage(source, settings.limits);
        // The download's size was bounded by the limits, far below 4 GiB.
        const CUpdatePackage package = CUpdatePackage::Read(vecDownload.data(), static_cast<uint32_t>(vecDownload.size()),
                                                            settings.vecPublicKey);
        // A package signed for another channel is not one this client asked for.
        if (package.Channel() != source.u32Channel)
            throw CUpdatePackageException("The update package is made for update channel " +
                                          std::to_string(package.Channel()) + ", not for channel " +
                                          std::to_string(source.u32Channel));
        // A signed package can still be an old one played back: only a newer one goes in. One
        // of the installed client's own version goes in only over a folder whose other programs
        // are not all at that version, which it makes whole.
        const int nNewer = CompareProgramVersions(package.Version(), installed);
        if (nNewer < 0 || (nNewer == 0 && installer.HoldsProgramsOf(package)))
            throw CUpdatePackageException("The update package's version " + ProgramVersionText(package.Version()) +
                                          " is not newer than the installed client's " +
                                          ProgramVersionText(installed));
        installer.Install(package);
        return eUpdated;
    }
    catch (const std::exception& e)
    {
        reporter.ShowError(std::string("Tavon could not be updated.\n\n") + e.what());
        return eUpdateFailed;
    }
}

} // namespace Zarn
