// Times a registry file of realistic size (a few hundred keys, as the client keeps for its
// users and applications): opening it, changing one value, writing it back, and reading one
// value; beside reading and writing the same bytes as a plain file, measured in the same run,
// and prints the ratios.
//
//   RegistryBenchmark [--adds N] [users ...]
//       users: default 10 20 40 118: 173, 343, 683 and 2,009 keys; each user has 10
//       application keys, and there are 5 shared application keys per user.
//       --adds N: first, N keys added one by one below one key, every key object kept (as the
//       registry keeps them while the file is loaded): the time per key in each fifth of the
//       run, and of the 100 keys around the 100th beside the last 100 (the mean and the median
//       of each 100), which shows how a key's cost grows with the tree (default 2000 when no
//       users are named, else none).
#include "Common/Registry/BlobRegistry.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

double Now()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::string ReadWhole(const std::string& sPath)
{
    HANDLE h = CreateFileA(sPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string sBytes;
    if (h == INVALID_HANDLE_VALUE)
        return sBytes;
    sBytes.resize(GetFileSize(h, nullptr));
    DWORD dwRead = 0;
    ReadFile(h, &sBytes[0], static_cast<DWORD>(sBytes.size()), &dwRead, nullptr);
    CloseHandle(h);
    return sBytes;
}

void WriteWhole(const std::string& sPath, const std::string& sBytes)
{
    HANDLE h = CreateFileA(sPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD dwWritten = 0;
    WriteFile(h, sBytes.data(), static_cast<DWORD>(sBytes.size()), &dwWritten, nullptr);
    FlushFileBuffers(h);
    CloseHandle(h);
}

// The client's tree: per user a ticket, a passphrase and 10 application keys of 4 values;
// 5 shared application keys per user with their content tickets.
unsigned Fill(const std::string& sPath, int nUsers)
{
    unsigned uKeys = 3;
    registry::CBlobRegistry registry(sPath, false, 5000);
    registry::KeyHandle rcpClient = registry.CreateKey("Client", false);
    rcpClient->SetStringValue("RootDir", "C:\\Program Files\\Tavon\\Caches");
    for (int u = 0; u < nUsers; ++u)
    {
        registry::KeyHandle rcpUser = rcpClient->CreateSubKey("_Users\\user" + std::to_string(u), false);
        std::vector<uint8_t> ticket(600, static_cast<uint8_t>(u));
        rcpUser->SetBinaryValue("Key", ticket.data(), static_cast<uint32_t>(ticket.size()));
        rcpUser->SetStringValue("Phrase", std::string(64, 'p'));
        uKeys += 2;
        for (int a = 0; a < 10; ++a)
        {
            registry::KeyHandle rcpApp = rcpUser->CreateSubKey("_Apps\\" + std::to_string(a * 10 + 1), false);
            rcpApp->SetStringValue("CacheDir", "C:\\Games\\Cache" + std::to_string(a));
            rcpApp->SetUnsignedNumberValue("EnableCacheLoading", 1);
            rcpApp->SetUnsignedNumberValue("RunOnFirstLaunch", 0);
            rcpApp->SetUnsignedNumberValue("OldVersion", 3);
            ++uKeys;
        }
    }
    for (int a = 0; a < 5 * nUsers; ++a)
    {
        std::vector<uint8_t> tickets(200, static_cast<uint8_t>(a));
        rcpClient->CreateSubKey("_Apps\\" + std::to_string(a), false)
            ->SetBinaryValue("Key", tickets.data(), static_cast<uint32_t>(tickets.size()));
        ++uKeys;
    }
    return uKeys;
}

bool AddMany(const std::string& sPath, int nKeys)
{
    DeleteFileA(sPath.c_str());
    try
    {
        registry::CBlobRegistry registry(sPath, false, 5000);
        registry::KeyHandle rcpApps = registry.CreateKey("Users\\u3\\Apps", false);
        double adFifth[5] = {};
        // The keys around the 100th (the 50th to the 149th) and the last 100.
        double dNear100th = 0, dLast = 0;
        // Each key's own time as well: on a loaded machine a few keys that waited for the
        // processor make most of a mean of 100, and the median of each 100 is what a key costs.
        std::vector<double> vecKeys;
        vecKeys.reserve(static_cast<size_t>(nKeys));
        const double dStart = Now();
        for (int i = 0; i < nKeys; ++i)
        {
            const double t0 = Now();
            rcpApps->CreateSubKey("App" + std::to_string(i), false);
            const double dKey = Now() - t0;
            vecKeys.push_back(dKey);
            adFifth[static_cast<int64_t>(i) * 5 / nKeys] += dKey;
            if (i >= 49 && i < 149)
                dNear100th += dKey;
            if (i >= nKeys - 100)
                dLast += dKey;
        }
        const double dAll = Now() - dStart;
        const double dPerFifth = nKeys / 5.0;
        std::printf("%d keys added below one key: %.1f ms; ms per key in each fifth: %.3f %.3f %.3f %.3f %.3f\n", nKeys,
                    dAll, adFifth[0] / dPerFifth, adFifth[1] / dPerFifth, adFifth[2] / dPerFifth,
                    adFifth[3] / dPerFifth, adFifth[4] / dPerFifth);
        if (nKeys >= 300)
        {
            auto Median = [&vecKeys](size_t uFrom) {
                std::vector<double> vecSome(vecKeys.begin() + static_cast<std::ptrdiff_t>(uFrom),
                                            vecKeys.begin() + static_cast<std::ptrdiff_t>(uFrom + 100));
                std::nth_element(vecSome.begin(), vecSome.begin() + 50, vecSome.end());
                return vecSome[50];
            };
            const double dMedianNear100th = Median(49);
            const double dMedianLast = Median(static_cast<size_t>(nKeys) - 100);
            std::printf("  ms per key around the 100th %.3f, of the last 100 %.3f: last / 100th %.2f (aim: at most 2)\n",
                        dNear100th / 100, dLast / 100, dLast / dNear100th);
            std::printf("  median ms per key around the 100th %.3f, of the last 100 %.3f: last / 100th %.2f (aim: at most 2)\n",
                        dMedianNear100th, dMedianLast, dMedianLast / dMedianNear100th);
        }
    }
    catch (const std::exception& e)
    {
        std::printf("failed: %s\n", e.what());
        return false;
    }
    DeleteFileA(sPath.c_str());
    return true;
}

bool Run(const std::string& sPath, const std::string& sPlain, int nUsers)
{
    // TAVON_BENCH_ROUNDS gives more rounds, for a profiler to see the open more than the fill.
    const char* szRounds = std::getenv("TAVON_BENCH_ROUNDS");
    const int nRounds = szRounds && std::atoi(szRounds) > 0 ? std::atoi(szRounds) : 5;
    DeleteFileA(sPath.c_str());
    try
    {
        const unsigned uKeys = Fill(sPath, nUsers);
        const std::string sBytes = ReadWhole(sPath);

        const std::string sAppKey = "Client\\_Users\\user" + std::to_string(nUsers / 3) + "\\_Apps\\31";
        // A read is short beside the noise of a loaded machine: several per round, each
        // beside a plain read of the file, alternating.
        const int nReadsPerRound = 10;
        double dOpen = 0, dChange = 0, dRead = 0, dWrite = 0, dValueRead = 0, dPlainRead = 0;
        // The best of each as well: on a loaded machine the mean of reads this short is mostly
        // the other programs' noise.
        double dBestValueRead = 1e300, dBestPlainRead = 1e300;
        for (int i = 0; i < nRounds; ++i)
        {
            double t0 = Now();
            registry::CBlobRegistry registry(sPath, true, 5000); // reads, checks the tree, lets go
            double t1 = Now();
            registry.SetUnsignedNumberValue(sAppKey, "OldVersion", static_cast<uint32_t>(i)); // reads, changes, writes back
            double t2 = Now();
            dOpen += t1 - t0;
            dChange += t2 - t1;

            for (int r = 0; r < nReadsPerRound; ++r)
            {
                uint32_t u32Version = 0;
                t0 = Now();
                registry.GetUnsignedNumberValue(sAppKey, "OldVersion", &u32Version); // reads, lets go
                t1 = Now();
                const std::string sPlainRead = ReadWhole(sPath);
                t2 = Now();
                if (u32Version != static_cast<uint32_t>(i) || sPlainRead.empty())
                    throw std::runtime_error("the value read is not the one written");
                dValueRead += t1 - t0;
                dPlainRead += t2 - t1;
                dBestValueRead = std::min(dBestValueRead, t1 - t0);
                dBestPlainRead = std::min(dBestPlainRead, t2 - t1);
            }

            t0 = Now();
            const std::string sCopy = ReadWhole(sPath);
            t1 = Now();
            WriteWhole(sPlain, sCopy);
            t2 = Now();
            dRead += t1 - t0;
            dWrite += t2 - t1;
        }
        const double dPlain = (dRead + dWrite) / nRounds;
        std::printf("registry file: %u bytes, %u keys; mean of %d rounds\n", static_cast<unsigned>(sBytes.size()), uKeys,
                    nRounds);
        std::printf("  open (read, verify every key and value, let go):     %8.3f ms\n", dOpen / nRounds);
        std::printf("  change one value (read, change, write back):         %8.3f ms\n", dChange / nRounds);
        std::printf("  read one value (read, let go):                       %8.3f ms\n", dValueRead / nRounds / nReadsPerRound);
        std::printf("  plain read + write of the same bytes (with flush):   %8.3f ms (read %.3f, write %.3f)\n", dPlain,
                    dRead / nRounds, dWrite / nRounds);
        std::printf("  plain read of the same bytes, beside each value read: %7.3f ms\n", dPlainRead / nRounds / nReadsPerRound);
        std::printf("  best value read %.3f ms, best plain read %.3f ms: best read / best plain read %.2f\n",
                    dBestValueRead, dBestPlainRead, dBestValueRead / dBestPlainRead);
        std::printf("  open / plain %.2f, change / plain %.2f, read / plain read %.2f (aims: at most 3, 2 and 1.5)\n",
                    dOpen / nRounds / dPlain, dChange / nRounds / dPlain, dValueRead / dPlainRead);
    }
    catch (const std::exception& e)
    {
        std::printf("failed: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    char szTemp[MAX_PATH];
    GetTempPathA(MAX_PATH, szTemp);
    const std::string sPath = std::string(szTemp) + "RegistryBenchmark" + std::to_string(GetCurrentProcessId()) + ".blob";
    const std::string sPlain = sPath + ".plain";
    std::vector<int> vecUsers;
    int nAdds = -1;
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) == "--adds" && i + 1 < argc)
            nAdds = std::atoi(argv[++i]);
        else
            vecUsers.push_back(std::atoi(argv[i]) > 0 ? std::atoi(argv[i]) : 1);
    }
    if (nAdds < 0)
        nAdds = vecUsers.empty() ? 2000 : 0;
    if (vecUsers.empty())
        vecUsers = {10, 20, 40, 118};
    bool bGood = true;
    if (nAdds >= 5)
        bGood = AddMany(sPath, nAdds);
    for (int nUsers : vecUsers)
        bGood = Run(sPath, sPlain, nUsers) && bGood;
    DeleteFileA(sPath.c_str());
    DeleteFileA(sPlain.c_str());
    return bGood ? 0 : 1;
}
