// The self-update program. The client carries it as a resource, writes it to "temp.exe" and
// starts it with the update host and a channel number, with the client's folder as its current
// folder: that folder, and never this program's own, is the one it updates. The client's next
// start deletes "temp.exe", which cannot delete itself while it runs.
#include "MorvaneProto/Client/Pellorn/PellornResource.h"
#include "MorvaneProto/Client/Pellorn/SelfUpdate.h"

#include <windows.h>

#include <exception>
#include <stdexcept>

namespace {

class CMessageBoxReporter : public Zarn::IUpdateReporter
{
public:
    void ShowError(const std::string& sText) override
    {
        MessageBoxA(nullptr, sText.c_str(), "Tavon Update", MB_OK | MB_ICONSTOP | MB_SETFOREGROUND);
    }
};

std::string ClientFolder()
{
    char szPath[MAX_PATH] = "";
    const DWORD dwLength = GetCurrentDirectoryA(MAX_PATH, szPath);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        throw std::runtime_error("The current folder, which is the client's folder, cannot be read");
    std::string sPath(szPath, dwLength);
    // A drive's root comes with its backslash; the update's paths add their own.
    if (sPath.size() > 1 && (sPath.back() == '\\' || sPath.back() == '/'))
        sPath.pop_back();
    return sPath;
}

std::vector<uint8_t> UpdatePublicKey()
{
    HMODULE hModule = GetModuleHandleA(nullptr);
    HRSRC hInfo = FindResourceA(hModule, MAKEINTRESOURCEA(IDR_PELLORN_UPDATE_PUBLIC_KEY), "BINDATA");
    HGLOBAL hData = hInfo != nullptr ? LoadResource(hModule, hInfo) : nullptr;
    const uint8_t* pKey = hData != nullptr ? static_cast<const uint8_t*>(LockResource(hData)) : nullptr;
    if (pKey == nullptr)
        throw std::runtime_error("The update key is missing from this program");
    return std::vector<uint8_t>(pKey, pKey + SizeofResource(hModule, hInfo));
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR lpCmdLine, int)
{
    CMessageBoxReporter reporter;
    try
    {
        Zarn::TSelfUpdateSettings settings;
        settings.sCommandLine = lpCmdLine != nullptr ? lpCmdLine : "";
        settings.sClientFolder = ClientFolder();
        settings.vecPublicKey = UpdatePublicKey();
        Zarn::CWindowsUpdateEnv env;
        return Zarn::RunSelfUpdate(settings, env, reporter);
    }
    catch (const std::exception& e)
    {
        reporter.ShowError(e.what());
        return Zarn::eUpdateFailed;
    }
}
