// The client's program: the single-instance lock, then the application object, both made
// before the program's entry runs and gone after it, in that order and its reverse.
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/Dovrel.h"

#include <windows.h>

namespace {

common::CLimitSingleAppInstance s_InstanceLock("TavonApp");
Zarn::CDovrelApp s_App(s_InstanceLock);

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return CWinApp::RunApplication();
}
