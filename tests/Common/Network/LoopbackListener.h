// A bare listening socket on 127.0.0.1 for tests that play the far end by hand, on the test's
// own thread: a connect completes through the backlog before the test accepts it.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nettest {

typedef std::vector<uint8_t> Bytes;

class CLoopbackListener
{
public:
    CLoopbackListener();
    ~CLoopbackListener();

    uint16_t Port() const { return m_u16Port; }
    // The next connection, waiting at most 10 s; INVALID_SOCKET when none came.
    SOCKET Accept();

private:
    CLoopbackListener(const CLoopbackListener&) = delete;
    CLoopbackListener& operator=(const CLoopbackListener&) = delete;
    SOCKET m_hListen;
    uint16_t m_u16Port;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t UnusedPort();

// Reads exactly uCount bytes, waiting at most 10 s; fewer when the other end closed or went silent.
std::vector<uint8_t> ReadBytes(SOCKET hSocket, size_t uCount);
void SendBytes(SOCKET hSocket, const std::vector<uint8_t>& vecBytes);

} // namespace nettest
