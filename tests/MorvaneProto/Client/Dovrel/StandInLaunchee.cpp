// Stands in for an application the launcher starts and for an application's conversion
// program: writes what it was started with to "<its own path>.report" (its process id, command
// line, arguments, current folder, environment, and the lines of any argument that names a
// ".tmp" list file, with that file's raw bytes), then waits and ends as "<its own path>.script"
// says ("sleep=<ms>", "exit=<code>"; without a script: at once, with 0). With "convert=1" in
// the script it first converts as a conversion program would: it appends the line
// "converted=<first argument>-><second argument>" to every file its list names (relative to
// its current folder), making the files that are not there.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string ReadWhole(const char* szPath)
{
    std::string sBytes;
    FILE* pFile = std::fopen(szPath, "rb");
    if (!pFile)
        return sBytes;
    char aBuf[4096];
    size_t uRead;
    while ((uRead = std::fread(aBuf, 1, sizeof aBuf, pFile)) > 0)
        sBytes.append(aBuf, uRead);
    std::fclose(pFile);
    return sBytes;
}

bool EndsWith(const std::string& s, const std::string& sEnd)
{
    return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    char szModule[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szModule, MAX_PATH);
    const std::string sModule = szModule;
    unsigned long ulSleepMs = 0;
    int nExit = 0;
    const std::string sScript = ReadWhole((sModule + ".script").c_str());
    if (const char* p = std::strstr(sScript.c_str(), "sleep="))
        ulSleepMs = std::strtoul(p + 6, nullptr, 10);
    if (const char* p = std::strstr(sScript.c_str(), "exit="))
        nExit = std::atoi(p + 5);
    if (std::strstr(sScript.c_str(), "convert=1") && argc >= 4)
    {
        const std::string sList = ReadWhole(argv[3]);
        size_t uStart = 0;
        while (uStart < sList.size())
        {
            size_t uEnd = sList.find_first_of("\r\n", uStart);
            if (uEnd == std::string::npos)
                uEnd = sList.size();
            const std::string sName = sList.substr(uStart, uEnd - uStart);
            uStart = uEnd + 1;
            if (sName.empty())
                continue;
            if (FILE* pFile = std::fopen(sName.c_str(), "ab"))
            {
                std::fprintf(pFile, "converted=%s->%s\r\n", argv[1], argv[2]);
                std::fclose(pFile);
            }
        }
    }

    std::string sReport = "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
    sReport += "cmdline=" + std::string(::GetCommandLineA()) + "\n";
    for (int i = 1; i < argc; ++i)
    {
        sReport += "arg=" + std::string(argv[i]) + "\n";
        if (EndsWith(argv[i], ".tmp"))
        {
            const std::string sList = ReadWhole(argv[i]);
            std::string sEscaped;
            for (char c : sList)
                sEscaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
            sReport += "listraw=" + sEscaped + "\n";
        }
    }
    char szCurrent[MAX_PATH] = {};
    ::GetCurrentDirectoryA(MAX_PATH, szCurrent);
    sReport += "cwd=" + std::string(szCurrent) + "\n";
    if (LPCH pEnvironment = ::GetEnvironmentStringsA())
    {
        for (const char* p = pEnvironment; *p != '\0'; p += std::strlen(p) + 1)
            sReport += "env=" + std::string(p) + "\n";
        ::FreeEnvironmentStringsA(pEnvironment);
    }
    // Written whole under another name and then renamed, so a reader never sees half.
    const std::string sPartial = sModule + ".report.part";
    FILE* pFile = std::fopen(sPartial.c_str(), "wb");
    if (!pFile)
        return 90;
    std::fwrite(sReport.data(), 1, sReport.size(), pFile);
    std::fclose(pFile);
    if (!::MoveFileExA(sPartial.c_str(), (sModule + ".report").c_str(), MOVEFILE_REPLACE_EXISTING))
        return 91;
    if (ulSleepMs)
        ::Sleep(ulSleepMs);
    return nExit;
}
