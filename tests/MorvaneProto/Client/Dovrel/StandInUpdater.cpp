// Stands in for the self-update program in the start-up tests: writes what it was started
// with (its command line, its own path and its current folder, one per line) to the file
// named by TAVON_TEST_UPDATER_RECORD, and ends.
#include <windows.h>

#include <cstdio>

int main()
{
    char szRecord[MAX_PATH] = {};
    if (!::GetEnvironmentVariableA("TAVON_TEST_UPDATER_RECORD", szRecord, MAX_PATH))
        return 2;
    char szModule[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    char szCurrent[MAX_PATH] = {};
    ::GetCurrentDirectoryA(MAX_PATH, szCurrent);
    // Written whole under a temporary name and then renamed, so a reader never sees half.
    char szPartial[MAX_PATH + 8] = {};
    std::snprintf(szPartial, sizeof szPartial, "%s.part", szRecord);
    FILE* pFile = std::fopen(szPartial, "wb");
    if (!pFile)
        return 3;
    std::fprintf(pFile, "%s\n%s\n%s\n", ::GetCommandLineA(), szModule, szCurrent);
    std::fclose(pFile);
    return ::MoveFileA(szPartial, szRecord) ? 0 : 4;
}
