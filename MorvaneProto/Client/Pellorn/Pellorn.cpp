// The self-update program. The client carries it as a resource, writes it to "temp.exe" in its
// own folder and starts it there with the update host and a channel number; so this program's
// own folder is the client's folder.
#include "MorvaneProto/Client/Pellorn/PellornResource.h"
#include "MorvaneProto/Client/Pellorn/SelfUpdate.h"

#include <windows.h>

#include <exception>

namespace {

class CMessageBoxReporter : public Zarn::IUpdateReporter
{
public:
    void ShowError(const std::string& sText) override
    {
        MessageBoxA(nullptr, sText.c_str(), "Tavon Update", MB_OK | MB_ICONSTOP | MB_SETFOREGROUND);
    }
};

std::string OwnFolder()
{
    char szPath[MAX_PATH] = "";
    const DWORD dwLength = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        throw std::runtime_error("The program's own path cannot be read");
    std::string sPath(szPath, dwLength);
    const size_t uSlash = sPath.find_last_of("\\/");
    if (uSlash == std::string::npos)
        throw std::runtime_error("The program's own path has no folder: " + sPath);
    return sPath.substr(0, uSlash);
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
        settings.sClientFolder = OwnFolder();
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
