// The stand-in program (StandInLaunchee.cpp) that tests start in place of an application or a
// browser: its path, and what it reports of its start in "<own path>.report", lines
// "key=value" (pid, cmdline, arg, cwd, env, ...).
#pragma once

#include <string>
#include <vector>

namespace launcheetest {

// A path of the build ("/x/y", as CMake names the program) as Wine's "Z:\x\y".
inline std::string WindowsPath(std::string sPath)
{
    for (char& ch : sPath)
        if (ch == '/')
            ch = '\\';
    return sPath.size() > 1 && sPath[0] == '\\' ? "Z:" + sPath : sPath;
}

// The values of one key of the report, in order.
inline std::vector<std::string> ReportValues(const std::string& sReport, const std::string& sKey)
{
    std::vector<std::string> vecValues;
    size_t uStart = 0;
    while (uStart < sReport.size())
    {
        size_t uEnd = sReport.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = sReport.size();
        const std::string sLine = sReport.substr(uStart, uEnd - uStart);
        if (sLine.compare(0, sKey.size() + 1, sKey + "=") == 0)
            vecValues.push_back(sLine.substr(sKey.size() + 1));
        uStart = uEnd + 1;
    }
    return vecValues;
}

} // namespace launcheetest
