// The connection side that every server of the peer shares: it listens on 127.0.0.1, serves
// each connection on a thread of its own with the next script of a queue (none left: a
// default-made script, which serves), and keeps one record per connection, handed out once the
// connection has ended.
//
// A server supplies the session (what it says on one connection) and which scripts end their
// connection with a reset. A session's exception becomes a deviation on its record.
//
// TRecord needs `uIndex` and `vecDeviations`. Records cleared by Clear while a session runs
// belong to an earlier test case: that session's record is dropped when it ends.
//
// A send to a client gives up after the session time limit.
//
// Thread safety: every public member may be called from any thread while the listener runs.
#pragma once

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavonpeer {

// How often the listener and the sessions look at the stop flag while they wait.
const uint32_t cuPeerPollMs = 50;

// Starts Windows Sockets and listens on 127.0.0.1 (port 0: the system picks). Returns the
// socket and the port; throws std::runtime_error with the server's name in front.
SOCKET ListenOnLoopback(const std::string& sName, uint16_t u16Port, uint16_t* pu16BoundPort);
// Stops listening and ends this server's use of Windows Sockets.
void StopListening(SOCKET hListen);
// A connection waiting on the listener, or INVALID_SOCKET after one poll interval.
SOCKET AcceptWithinPoll(SOCKET hListen);
// Sets up an accepted connection: each send bounded, each receive back within a poll interval.
void PrepareAccepted(SOCKET hSocket, uint32_t uSendTimeoutMs);
// Closes a connection, with a reset when asked (a zero linger time).
void CloseConnection(SOCKET hSocket, bool bReset);

enum EPeerRead
{
    ePeerReadDone,
    ePeerReadStopped, // the server is stopping
    ePeerReadSilent,  // the time limit passed first
    ePeerReadClosed,  // the client closed its end
    ePeerReadFailed
};
// Reads exactly uCount bytes into vecOut within uTimeoutMs, looking at the stop flag at least
// every poll interval (the socket set up by PrepareAccepted); every byte read is appended to
// vecRecorded as well. With uAtMost above uCount, bytes that have arrived beyond uCount are
// taken too, up to uAtMost in all.
EPeerRead ReadExactlyWithin(SOCKET hSocket, uint32_t uCount, uint32_t uTimeoutMs, const std::atomic<bool>& bStopping,
                            std::vector<uint8_t>& vecOut, std::vector<uint8_t>& vecRecorded, uint32_t uAtMost = 0);

// The same for a session: the bytes are recorded on its record (`vecReceived`), a silent client
// is a deviation and a closing one is marked (`bClientClosed`). False unless all arrived.
template <class TRecord>
bool ReadForSession(SOCKET hSocket, uint32_t uCount, uint32_t uTimeoutMs, const std::atomic<bool>& bStopping,
                    std::vector<uint8_t>& vecOut, TRecord& record, uint32_t uAtMost = 0)
{
    switch (ReadExactlyWithin(hSocket, uCount, uTimeoutMs, bStopping, vecOut, record.vecReceived, uAtMost))
    {
    case ePeerReadDone:
        return true;
    case ePeerReadSilent:
        record.vecDeviations.push_back("the client went silent while the peer waited for " + std::to_string(uCount) +
                                       " bytes");
        return false;
    case ePeerReadClosed:
        record.bClientClosed = true;
        return false;
    default:
        return false;
    }
}

template <class TScript, class TRecord>
class CPeerListener
{
public:
    typedef std::function<void(SOCKET hSocket, const TScript& script, TRecord& record)> PFNSession;
    typedef std::function<bool(const TScript& script)> PFNResets;

    CPeerListener(const std::string& sName, PFNSession fnSession, PFNResets fnResets)
        : m_sName(sName), m_fnSession(fnSession), m_fnResets(fnResets), m_hListen(INVALID_SOCKET), m_u16Port(0),
          m_bStopping(false), m_uSessionTimeoutMs(20000), m_uGeneration(0)
    {
    }
    ~CPeerListener() { Stop(); }

    void Start(uint16_t u16Port)
    {
        m_hListen = ListenOnLoopback(m_sName, u16Port, &m_u16Port);
        m_bStopping = false;
        m_Listener = std::thread([this] { ListenLoop(); });
    }

    void Stop()
    {
        m_bStopping = true;
        if (m_Listener.joinable())
            m_Listener.join();
        std::vector<std::thread> vecSessions;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            vecSessions.swap(m_vecSessions);
        }
        for (std::thread& session : vecSessions)
            session.join();
        if (m_hListen != INVALID_SOCKET)
        {
            StopListening(m_hListen);
            m_hListen = INVALID_SOCKET;
        }
    }

    uint16_t GetPort() const { return m_u16Port; }
    bool IsStopping() const { return m_bStopping; }
    const std::atomic<bool>& StopFlag() const { return m_bStopping; }
    void SetSessionTimeoutMs(uint32_t uMs) { m_uSessionTimeoutMs = uMs; }
    uint32_t GetSessionTimeoutMs() const { return m_uSessionTimeoutMs; }

    // Called with each finished connection's record, on the session's thread.
    void SetObserver(std::function<void(const TRecord&)> fnObserver)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_fnObserver = fnObserver;
    }

    void PushScript(const TScript& script)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecScripts.push_back(script);
    }

    // What a connection does once the queue is empty (at first: the default-made script).
    void SetDefaultScript(const TScript& script)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DefaultScript = script;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecScripts.clear();
        m_DefaultScript = TScript();
        m_vecRecords.clear();
        m_vecDone.clear();
        ++m_uGeneration;
    }

    bool WaitForFinished(size_t uCount, uint32_t uTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Finished.wait_for(lock, std::chrono::milliseconds(uTimeoutMs), [&] {
            return static_cast<size_t>(std::count(m_vecDone.begin(), m_vecDone.end(), true)) >= uCount;
        });
    }

    // A connection still running shows as a default-made record.
    std::vector<TRecord> Records() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<TRecord> vecRecords;
        for (size_t u = 0; u < m_vecRecords.size(); ++u)
            vecRecords.push_back(m_vecDone[u] ? *m_vecRecords[u] : TRecord());
        return vecRecords;
    }

    size_t NumConnections() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_vecRecords.size();
    }

private:
    CPeerListener(const CPeerListener&) = delete;
    CPeerListener& operator=(const CPeerListener&) = delete;

    // A thread that waits to serve the next connection. Starting a thread under Wine takes many
    // milliseconds, which each client would otherwise wait through before its first answer;
    // so the thread for a connection is started while the one before is being served.
    struct TStandby
    {
        std::mutex Mutex;
        std::condition_variable Given;
        bool bGiven = false;
        SOCKET hSocket = INVALID_SOCKET;
        size_t uIndex = 0;
        uint32_t uGeneration = 0;
        TScript script;
    };

    std::shared_ptr<TStandby> StartStandby()
    {
        std::shared_ptr<TStandby> pStandby = std::make_shared<TStandby>();
        std::thread standby([this, pStandby] {
            {
                std::unique_lock<std::mutex> lock(pStandby->Mutex);
                // The listener always hands over, a socket or none when it stops; the poll
                // bounds each wait.
                while (!pStandby->bGiven)
                    pStandby->Given.wait_for(lock, std::chrono::milliseconds(cuPeerPollMs));
            }
            if (pStandby->hSocket != INVALID_SOCKET)
                Serve(pStandby->hSocket, pStandby->uIndex, pStandby->uGeneration, pStandby->script);
        });
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_vecSessions.push_back(std::move(standby));
        return pStandby;
    }

    static void HandOver(TStandby& standby, SOCKET hSocket, size_t uIndex, uint32_t uGeneration, const TScript& script)
    {
        {
            std::lock_guard<std::mutex> lock(standby.Mutex);
            standby.hSocket = hSocket;
            standby.uIndex = uIndex;
            standby.uGeneration = uGeneration;
            standby.script = script;
            standby.bGiven = true;
        }
        standby.Given.notify_one();
    }

    void ListenLoop()
    {
        std::shared_ptr<TStandby> pStandby = StartStandby();
        while (!m_bStopping)
        {
            SOCKET hSocket = AcceptWithinPoll(m_hListen);
            if (hSocket == INVALID_SOCKET)
                continue;
            TScript script;
            size_t uIndex = 0;
            uint32_t uGeneration = 0;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                script = m_DefaultScript;
                if (!m_vecScripts.empty())
                {
                    script = m_vecScripts.front();
                    m_vecScripts.erase(m_vecScripts.begin());
                }
                uIndex = m_vecRecords.size();
                m_vecRecords.push_back(std::unique_ptr<TRecord>(new TRecord));
                m_vecDone.push_back(false);
                uGeneration = m_uGeneration;
            }
            HandOver(*pStandby, hSocket, uIndex, uGeneration, script);
            pStandby = StartStandby();
        }
        HandOver(*pStandby, INVALID_SOCKET, 0, 0, TScript());
    }

    void Serve(SOCKET hSocket, size_t uIndex, uint32_t uGeneration, const TScript& script)
    {
        TRecord record;
        record.uIndex = static_cast<uint32_t>(uIndex);
        PrepareAccepted(hSocket, m_uSessionTimeoutMs);
        try
        {
            m_fnSession(hSocket, script, record);
        }
        catch (const std::exception& e)
        {
            record.vecDeviations.push_back(std::string("peer failure: ") + e.what());
        }
        CloseConnection(hSocket, m_fnResets(script));

        std::function<void(const TRecord&)> fnObserver;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (uGeneration == m_uGeneration && uIndex < m_vecRecords.size())
            {
                *m_vecRecords[uIndex] = record;
                m_vecDone[uIndex] = true;
            }
            fnObserver = m_fnObserver;
        }
        m_Finished.notify_all();
        if (fnObserver)
            fnObserver(record);
    }

    const std::string m_sName;
    const PFNSession m_fnSession;
    const PFNResets m_fnResets;
    SOCKET m_hListen;
    uint16_t m_u16Port;
    std::atomic<bool> m_bStopping;
    std::atomic<uint32_t> m_uSessionTimeoutMs;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Finished;
    std::vector<TScript> m_vecScripts;
    TScript m_DefaultScript;
    std::vector<std::unique_ptr<TRecord>> m_vecRecords;
    std::vector<bool> m_vecDone;
    uint32_t m_uGeneration; // raised by Clear, so a late session cannot write into a new case's records
    std::function<void(const TRecord&)> m_fnObserver;
    std::thread m_Listener;
    std::vector<std::thread> m_vecSessions;
};

} // namespace tavonpeer
