// The removal of a cache folder (what an uninstall and an unsubscribe do): its time for a
// footprint list of a megabyte of names that are not there and for 1,000 and 4,000 files that are,
// beside a plain delete of the same files by their names in the same run (goals: the removal at
// most twice the plain delete, and 4,000 files at most 4.5 times 1,000), and how
// often a host program that swaps a folder, or a file, for a link to the user's own in a tight
// loop while the removal runs reaches the user's files. Prints figures. Its bound: no round
// deletes a file outside the folder or clears its read-only mark, and it prints "failed:" when one
// does, so that a test run of a few rounds fails on it. Under Wine a file marked for deletion is
// deleted at its handle's last close by a path the server keeps, which it looks up (stat) and then
// unlinks, and a rename by another process between those two calls redirects the unlink; the
// removal gives the folders on that path fresh names first, so a loop that swaps by the names it
// knew (as this one does) misses. One that lists the folder and follows the new names is not
// bounded so (see RemoveClientCacheFolder).
//   CacheFolderRemovalBenchmark [swap rounds [swaps|all [files on the way [turns]]]]   ("swaps":
//   the swap loops only; 30 files on the way and 5 turns of each timing unless told)
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "benchmarks/HostSwapper.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using hostswap::StartHostProgram;
using hostswap::StartSwapper;
using hostswap::WineName;
using hostswap::WriteWholeFile;

double Seconds(LARGE_INTEGER Start)
{
    LARGE_INTEGER Now;
    LARGE_INTEGER Frequency;
    ::QueryPerformanceCounter(&Now);
    ::QueryPerformanceFrequency(&Frequency);
    return static_cast<double>(Now.QuadPart - Start.QuadPart) / static_cast<double>(Frequency.QuadPart);
}

// Writes the folder's footprint list and removes the folder once; the removal's time in seconds.
double TimedRemoval(const std::string& sFolder, const std::string& sRoot, const std::string& sList, bool& bGone)
{
    WriteWholeFile(sFolder + "\\zfootprint.lst", sList);
    LARGE_INTEGER Start;
    ::QueryPerformanceCounter(&Start);
    Zarn::TCacheFolderRemoval Outcome;
    bGone = Zarn::RemoveClientCacheFolder(sFolder, sRoot, &Outcome);
    return Seconds(Start);
}

// Makes the folder with uFiles small files, f0.dat on; their list.
std::string MakeFiles(const std::string& sFolder, unsigned uFiles)
{
    ::CreateDirectoryA(sFolder.c_str(), nullptr);
    std::string sList;
    for (unsigned u = 0; u < uFiles; ++u)
    {
        const std::string sName = "f" + std::to_string(u) + ".dat";
        WriteWholeFile(sFolder + "\\" + sName, "x");
        sList += sName + "\r\n";
    }
    return sList;
}

// The removal of a folder of uFiles files, as often as it takes (each removal acts on so many of
// the client's files, and leaves the rest listed for the next): its time, and the removals.
double TimedWholeRemoval(const std::string& sFolder, const std::string& sRoot, unsigned uFiles, unsigned* puRemovals,
                         bool* pbGone)
{
    const std::string sList = MakeFiles(sFolder, uFiles);
    WriteWholeFile(sFolder + "\\zfootprint.lst", sList);
    LARGE_INTEGER Start;
    ::QueryPerformanceCounter(&Start);
    *puRemovals = 0;
    *pbGone = false;
    for (unsigned u = 0; u < 16 && !*pbGone; ++u)
    {
        Zarn::TCacheFolderRemoval Outcome;
        *pbGone = Zarn::RemoveClientCacheFolder(sFolder, sRoot, &Outcome);
        ++*puRemovals;
    }
    return Seconds(Start);
}

// A plain delete of the same files by their names, and of the folder.
double TimedPlainDelete(const std::string& sFolder, unsigned uFiles)
{
    MakeFiles(sFolder, uFiles);
    LARGE_INTEGER Start;
    ::QueryPerformanceCounter(&Start);
    for (unsigned u = 0; u < uFiles; ++u)
        ::DeleteFileA((sFolder + "\\f" + std::to_string(u) + ".dat").c_str());
    ::RemoveDirectoryA(sFolder.c_str());
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    const int nRounds = argc > 1 ? std::atoi(argv[1]) : 100;
    char szTemp[MAX_PATH] = "";
    ::GetTempPathA(MAX_PATH, szTemp);
    const std::string sRoot = std::string(szTemp) + "tavon-removal-bench-" + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryA(sRoot.c_str(), nullptr);
    const std::string sFolder = sRoot + "\\quillet";

    const bool bSwapsOnly = argc > 2 && std::string(argv[2]) == "swaps";
    const unsigned uFilesOnTheWay = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 30u;
    bool bReached = false;
    // A megabyte of short names, none there.
    if (!bSwapsOnly)
    {
        ::CreateDirectoryA(sFolder.c_str(), nullptr);
        std::string sList;
        const char acDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        size_t uNames = 0;
        for (size_t u = 0; sList.size() < Zarn::cuMaxFootprintListBytes - 16; ++u, ++uNames)
        {
            std::string sName;
            for (size_t v = u; v > 0 || sName.empty(); v /= 36)
                sName += acDigits[v % 36];
            sList += sName + "\r\n";
        }
        bool bGone = false;
        const double dSeconds = TimedRemoval(sFolder, sRoot, sList, bGone);
        std::printf("footprint list of 1 MB, %u names, none there: %.2f s (%s)\n", static_cast<unsigned>(uNames),
                    dSeconds, bGone ? "removed" : "left");
    }
    // Files that are there, each size in turns (five unless told) of the removal and the plain
    // delete: the shortest time of each counts, as a busy machine lengthens one run or the other
    // (with two turns, the ratio moved between 1.3 and 5 from run to run at a load of 50).
    double adRemoval[2] = {};
    double adPlain[2] = {};
    const int cnTurns = argc > 4 && std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : 5;
    for (int nSize = 0; nSize < 2 && !bSwapsOnly; ++nSize)
    {
        const unsigned uFiles = nSize == 0 ? 1000u : 4000u;
        unsigned uRemovals = 0;
        bool bGone = true;
        for (int nTurn = 0; nTurn < cnTurns; ++nTurn)
        {
            const double dPlain = TimedPlainDelete(sFolder, uFiles);
            bool bGoneNow = false;
            const double dRemoval = TimedWholeRemoval(sFolder, sRoot, uFiles, &uRemovals, &bGoneNow);
            bGone = bGone && bGoneNow;
            adPlain[nSize] = nTurn == 0 || dPlain < adPlain[nSize] ? dPlain : adPlain[nSize];
            adRemoval[nSize] = nTurn == 0 || dRemoval < adRemoval[nSize] ? dRemoval : adRemoval[nSize];
        }
        std::printf("%u files there and listed: removal %.2f s (%s, in %u removal%s), plain delete by name %.2f s: "
                    "%.2fx the plain delete (goal: at most 2x)\n",
                    uFiles, adRemoval[nSize], bGone ? "removed" : "left", uRemovals, uRemovals == 1 ? "" : "s",
                    adPlain[nSize], adPlain[nSize] > 0 ? adRemoval[nSize] / adPlain[nSize] : 0.0);
    }
    if (!bSwapsOnly && adRemoval[0] > 0 && adPlain[0] > 0)
        std::printf("4000 files against 1000: removal %.2fx (goal: at most 4.5x), plain delete %.2fx\n",
                    adRemoval[1] / adRemoval[0], adPlain[1] / adPlain[0]);

    // A folder on the way, and a file, swapped with a link to the user's in a tight loop.
    const std::string sOutside = sRoot + "\\outside";
    for (int nKind = 0; nKind < 2; ++nKind)
    {
        const bool bFolder = nKind == 0;
        const unsigned cuFiles = bFolder ? uFilesOnTheWay : 1;
        int nChanged = 0;
        unsigned uLost = 0;
        unsigned uUnmarked = 0;
        const std::string sStop = sRoot + "\\stop";
        const std::string sSwapped = bFolder ? sFolder + "\\d" : sFolder + "\\f0.txt";
        bool bHost = true;
        for (int nRound = 0; nRound < nRounds && bHost; ++nRound)
        {
            ::CreateDirectoryA(sOutside.c_str(), nullptr);
            ::CreateDirectoryA(sFolder.c_str(), nullptr);
            if (bFolder)
                ::CreateDirectoryA((sFolder + "\\d").c_str(), nullptr);
            std::string sList;
            for (unsigned u = 0; u < cuFiles; ++u)
            {
                const std::string sName = "f" + std::to_string(u) + ".txt";
                WriteWholeFile((bFolder ? sFolder + "\\d\\" : sFolder + "\\") + sName, "client's");
                WriteWholeFile(sOutside + "\\" + sName, "user's");
                // Half of each read-only: a mark cleared and left so is a change of the user's.
                if (u % 2 == 1)
                {
                    ::SetFileAttributesA(((bFolder ? sFolder + "\\d\\" : sFolder + "\\") + sName).c_str(),
                                         FILE_ATTRIBUTE_READONLY);
                    ::SetFileAttributesA((sOutside + "\\" + sName).c_str(), FILE_ATTRIBUTE_READONLY);
                }
                sList += (bFolder ? "d\\" : "") + sName + "\r\n";
            }
            WriteWholeFile(sFolder + "\\zfootprint.lst", sList);
            ::DeleteFileA(sStop.c_str());
            bHost = StartSwapper(sSwapped, bFolder ? sOutside : sOutside + "\\f0.txt", sStop, sRoot + "\\swap.py");
            for (int n = 0; bHost && n < 1000 && ::GetFileAttributesA((sSwapped + ".l").c_str()) == INVALID_FILE_ATTRIBUTES;
                 ++n)
                ::Sleep(10);
            Zarn::TCacheFolderRemoval Outcome;
            Zarn::RemoveClientCacheFolder(sFolder, sRoot, &Outcome);
            WriteWholeFile(sStop, "stop");
            for (int n = 0; n < 500 && ::GetFileAttributesA((sSwapped + ".l").c_str()) != INVALID_FILE_ATTRIBUTES; ++n)
                ::Sleep(10);
            unsigned uLostNow = 0;
            unsigned uUnmarkedNow = 0;
            for (unsigned u = 0; u < cuFiles; ++u)
            {
                const DWORD dwOutside = ::GetFileAttributesA((sOutside + "\\f" + std::to_string(u) + ".txt").c_str());
                if (dwOutside == INVALID_FILE_ATTRIBUTES)
                    ++uLostNow;
                else if (u % 2 == 1 && !(dwOutside & FILE_ATTRIBUTE_READONLY))
                    ++uUnmarkedNow;
            }
            nChanged += uLostNow + uUnmarkedNow > 0 ? 1 : 0;
            uLost += uLostNow;
            uUnmarked += uUnmarkedNow;
            // What is left of the round goes by the host, links and all.
            StartHostProgram("/bin/rm", "/bin/rm -rf " + WineName("wine_get_unix_file_name", sFolder) + " " +
                                            WineName("wine_get_unix_file_name", sOutside));
            for (int n = 0; n < 500 && (::GetFileAttributesA(sFolder.c_str()) != INVALID_FILE_ATTRIBUTES ||
                                        ::GetFileAttributesA(sOutside.c_str()) != INVALID_FILE_ATTRIBUTES);
                 ++n)
                ::Sleep(10);
        }
        if (!bHost)
            std::printf("swap loop: no host program can be started here\n");
        else
        {
            std::printf("%s swapped with a link in a tight loop: the user's files reached in %d of %d rounds, %u "
                        "deleted, %u read-only marks lost (bound: none deleted, no mark lost)\n",
                        bFolder ? ("a folder on the way (" + std::to_string(cuFiles) + " files)").c_str() : "a file",
                        nChanged, nRounds, uLost, uUnmarked);
            bReached = bReached || uUnmarked > 0 || uLost > 0;
        }
    }
    if (bReached)
        std::printf("failed: a round deleted a file outside the folder or cleared its read-only mark\n");
    ::DeleteFileA((sRoot + "\\swap.py").c_str());
    ::DeleteFileA((sRoot + "\\stop").c_str());
    ::RemoveDirectoryA(sRoot.c_str());
    return 0;
}
