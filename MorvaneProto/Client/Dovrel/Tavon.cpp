#include "Common/Network/WinSockHelperFunctions.h"

#include <windows.h>

#include <exception>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    try
    {
        // Windows Sockets stays started until the program ends; the destructor is the exit
        // processing's clean-up.
        common::CWinSockStartup winSock;
    }
    catch (const std::exception&)
    {
        return 1;
    }
    return 0;
}
