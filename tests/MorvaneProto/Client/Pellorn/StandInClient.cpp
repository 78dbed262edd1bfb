// A stand-in for the client in the self-update tests: it notes its version in "started.txt"
// beside itself (one line per start), reaches its message loop and ends. Built as an old, a new
// and a broken client (which ends at once with exit code 3).
#include <windows.h>

#include <string>

#define STANDIN_TEXT2(x) #x
#define STANDIN_TEXT(x) STANDIN_TEXT2(x)

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
#ifdef STANDIN_BROKEN
    return 3;
#else
    char szPath[MAX_PATH] = "";
    const DWORD dwLength = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string sFolder(szPath, dwLength);
    sFolder.resize(sFolder.find_last_of('\\') + 1);
    const std::string sLine = STANDIN_TEXT(STANDIN_MAJOR) "." STANDIN_TEXT(STANDIN_MINOR) ".0.0\r\n";
    HANDLE hFile = CreateFileA((sFolder + "started.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 4;
    DWORD dwWritten = 0;
    WriteFile(hFile, sLine.data(), static_cast<DWORD>(sLine.size()), &dwWritten, nullptr);
    CloseHandle(hFile);
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    return 0;
#endif
}
