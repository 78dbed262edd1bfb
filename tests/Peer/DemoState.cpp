/*
 * Turns the demo service's state into line-based text and back, and keeps that text in a file.
 * Saving runs from CaptureDemoState, which filters the peer's store, through DemoStateText to
 * CDemoStateFile::Save. Loading runs from ReadWholeFile through ParseDemoState and ParseRecord,
 * after which RestoreDemoState puts the records into a peer. The writer and the parser share one
 * field order and one set of encodings, so a change to either needs the same change in the other.
 * Load and Save also share the last known file text, guarded by a mutex, which lets Save skip a
 * write that would change nothing.
 */
#include "Peer/DemoState.h"

#include "Peer/ContentServerPeer.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tavonpeer {

namespace {

// Compared whole with the first line, so text written under any other header is refused before a
// record is parsed.
const char* const cszHeader = "tavon-demo-state 1";
// Far beyond what a demo gathers; a larger file is not one of ours.
const uint32_t cuMaxFileSize = 16u * 1024 * 1024;

// Lower-case hex, two digits a byte: 0x0A 0xFF becomes "0aff". Empty input becomes "-", because
// fields are split at whitespace and an empty one would vanish and shift those after it.
std::string Hex(const Bytes& vec)
{
    if (vec.empty())
        return "-";
    static const char s_acDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(vec.size() * 2);
    for (uint8_t u8 : vec)
    {
        s += s_acDigits[u8 >> 4];
        s += s_acDigits[u8 & 15];
    }
    return s;
}

// Names pass through hex too, so a space or line break inside one cannot split a field or a
// record.
std::string Hex(const std::string& s) { return Hex(Bytes(s.begin(), s.end())); }

// Accepts only the lower-case digits that Hex writes; 'A' gives -1 like any other foreign
// character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reverses Hex: "3f" gives 3 * 16 + 15 = 63. After a failure the output may hold the bytes decoded
// before the bad pair.
bool FromHex(const std::string& s, Bytes* pvec)
{
    pvec->clear();
    if (s == "-")
        return true;
    // An empty value is written as "-", so an empty string here is an error, as is half a byte.
    if (s.empty() || s.size() % 2 != 0)
        return false;
    for (size_t u = 0; u < s.size(); u += 2)
    {
        const int nHigh = HexDigit(s[u]);
        const int nLow = HexDigit(s[u + 1]);
        if (nHigh < 0 || nLow < 0)
            return false;
        pvec->push_back(static_cast<uint8_t>(nHigh * 16 + nLow));
    }
    return true;
}

// Decodes into a local first, so the caller's string is unchanged on failure.
bool FromHex(const std::string& s, std::string* ps)
{
    Bytes vec;
    if (!FromHex(s, &vec))
        return false;
    ps->assign(vec.begin(), vec.end());
    return true;
}

// Decimal digits only, at most uMax.
bool Number(const std::string& s, uint64_t uMax, uint64_t* pu)
{
    // The digit check comes before strtoull, which would otherwise accept leading blanks and signs
    // and turn "-1" into a huge value. Twenty digits is the length of the largest 64-bit number,
    // 18446744073709551615.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno but does not reset it on success, so a stale value
    // would reject good input. 99999999999999999999 passes the length check and is caught this
    // way.
    errno = 0;
    const unsigned long long ull = strtoull(s.c_str(), nullptr, 10);
    if (errno != 0 || ull > uMax)
        return false;
    *pu = ull;
    return true;
}

// Takes the limit from the target type by inverting zero, which works for unsigned types only: for
// uint16_t it is 65535, so a port of "65536" is refused, not truncated.
template <typename T>
bool Number(const std::string& s, T* p)
{
    uint64_t u = 0;
    if (!Number(s, static_cast<T>(~static_cast<T>(0)), &u))
        return false;
    *p = static_cast<T>(u);
    return true;
}

// A run of whitespace counts as one separator, so a blank line yields no words at all.
std::vector<std::string> Words(const std::string& sLine)
{
    std::vector<std::string> vecWords;
    std::istringstream in(sLine);
    std::string sWord;
    while (in >> sWord)
        vecWords.push_back(sWord);
    return vecWords;
}

// The set iterates in ascending order, so equal sets give equal text, such as "5,7"; Save's
// comparison with the last written text relies on this.
std::string Subscriptions(const std::set<uint32_t>& set)
{
    if (set.empty())
        return "-";
    std::string s;
    for (uint32_t u32 : set)
        s += (s.empty() ? "" : ",") + std::to_string(u32);
    return s;
}

// An empty piece fails in Number, so "7,,9" and "7," are both refused. A repeated number is merged
// by the set without an error.
bool ParseSubscriptions(const std::string& s, std::set<uint32_t>* pset)
{
    pset->clear();
    if (s == "-")
        return true;
    std::string::size_type uAt = 0;
    for (;;)
    {
        const std::string::size_type uComma = s.find(',', uAt);
        uint32_t u32 = 0;
        if (!Number(s.substr(uAt, uComma == std::string::npos ? std::string::npos : uComma - uAt), &u32))
            return false;
        pset->insert(u32);
        if (uComma == std::string::npos)
            return true;
        uAt = uComma + 1;
    }
}

// Lets a caller record the reason and fail in one return statement.
bool Bad(std::string* psWhy, const std::string& sWhy)
{
    *psWhy = sWhy;
    return false;
}

// One record line into the state; false with what is wrong.
bool ParseRecord(const std::vector<std::string>& w, SDemoState* pState, std::string* psWhy)
{
    // Needs at least one word; ParseDemoState refuses empty lines before calling.
    const std::string& sKind = w[0];
    if (sKind == "ports")
    {
        if (w.size() != 3 || !Number(w[1], &pState->u16AuthenticationPort) || !Number(w[2], &pState->u16ContentPort))
            return Bad(psWhy, "bad ports");
        return true;
    }
    if (sKind == "account")
    {
        SPeerAccount account;
        // The word count includes the record kind and is tested first, so the indexes after it
        // stay in range. The salt must be 8 bytes and the digest 20, which is 16 and 40 hex
        // digits.
        if (w.size() != 7 || !FromHex(w[1], &account.sName) || account.sName.empty() ||
            !FromHex(w[2], &account.vecSalt) || account.vecSalt.size() != 8 || !FromHex(w[3], &account.vecDigest) ||
            account.vecDigest.size() != 20 || !Number(w[4], &account.u64CreationTime) ||
            !Number(w[5], &account.u16UserType) || !ParseSubscriptions(w[6], &account.setSubscriptions))
            return Bad(psWhy, "bad account");
        // emplace leaves an existing entry alone and returns false in second, so a repeated name
        // is an error, not a silent replacement.
        if (!pState->mapAccounts.emplace(account.sName, account).second)
            return Bad(psWhy, "account named twice");
        return true;
    }
    if (sKind == "session")
    {
        Bytes vecPart;
        SPeerSession session;
        // Only the key has a fixed length, 16 bytes; the account, the user and the part used as
        // map key may each be "-".
        if (w.size() != 8 || !FromHex(w[1], &vecPart) || !FromHex(w[2], &session.sAccount) ||
            !FromHex(w[3], &session.sUser) || !FromHex(w[4], &session.vecSessionKey) ||
            session.vecSessionKey.size() != 16 || !Number(w[5], &session.u32ExternalAddr) ||
            !Number(w[6], &session.u32LocalAddr) || !Number(w[7], &session.u64ValidUntil))
            return Bad(psWhy, "bad session");
        if (!pState->mapSessions.emplace(vecPart, session).second)
            return Bad(psWhy, "session named twice");
        return true;
    }
    if (sKind == "content-ticket")
    {
        SIssuedContentTicket ticket;
        if (w.size() != 12 || !Number(w[1], &ticket.u32AppId) || !FromHex(w[2], &ticket.sAccountName) ||
            !FromHex(w[3], &ticket.sUserName) || !Number(w[4], &ticket.u32ClientExternalIPAddr) ||
            !Number(w[5], &ticket.u32ClientLocalIPAddr) || !FromHex(w[6], &ticket.vecSessionKey) ||
            ticket.vecSessionKey.size() != 16 || !FromHex(w[7], &ticket.vecServerPart) ||
            !Number(w[8], &ticket.u64CreationTime) || !Number(w[9], &ticket.u64ValidUntilTime) ||
            !Number(w[10], &ticket.server.u32Addr) || !Number(w[11], &ticket.server.u16Port))
            return Bad(psWhy, "bad content ticket");
        // Tickets keep their file order, and equal ones are not refused as accounts and sessions
        // are.
        pState->vecContentTickets.push_back(ticket);
        return true;
    }
    // The cut to 40 characters keeps the message short when the line is arbitrary data.
    return Bad(psWhy, "unknown record \"" + sKind.substr(0, 40) + "\"");
}

// Reports a missing file apart from other failures, since Load starts afresh on the first but sets
// the file aside on the rest.
bool ReadWholeFile(const std::string& sPath, std::string* psText, bool* pbMissing, std::string* psWhy)
{
    *pbMissing = false;
    HANDLE hFile = ::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        // Read at once, before the string work below can change the thread's last error.
        const DWORD dwError = ::GetLastError();
        *pbMissing = dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
        *psWhy = "cannot open it (error " + std::to_string(dwError) + ")";
        return false;
    }
    LARGE_INTEGER size = {};
    bool bRead = ::GetFileSizeEx(hFile, &size) != FALSE;
    // Checked before the buffer is allocated; it also guarantees that the size fits the DWORD
    // passed to ReadFile. Exactly 16777216 bytes still passes.
    if (bRead && size.QuadPart > static_cast<LONGLONG>(cuMaxFileSize))
    {
        *psWhy = "it is larger than " + std::to_string(cuMaxFileSize) + " bytes";
        bRead = false;
    }
    else if (bRead)
    {
        psText->assign(static_cast<size_t>(size.QuadPart), '\0');
        DWORD dwRead = 0;
        // An empty file counts as read and is refused later by ParseDemoState for lacking its end
        // line. A short read is a failure.
        bRead = psText->empty() || (::ReadFile(hFile, &(*psText)[0], static_cast<DWORD>(psText->size()), &dwRead,
                                               nullptr) != FALSE &&
                                    dwRead == psText->size());
        if (!bRead)
            *psWhy = "cannot read it (error " + std::to_string(::GetLastError()) + ")";
    }
    ::CloseHandle(hFile);
    return bRead;
}

} // namespace

// Maps are written in key order, so equal states give identical text. A default state gives three
// lines: the header, "ports 0 0" and "end".
std::string DemoStateText(const SDemoState& state)
{
    std::string s = std::string(cszHeader) + "\n";
    s += "ports " + std::to_string(state.u16AuthenticationPort) + " " + std::to_string(state.u16ContentPort) + "\n";
    for (const auto& entry : state.mapAccounts)
    {
        const SPeerAccount& a = entry.second;
        s += "account " + Hex(a.sName) + " " + Hex(a.vecSalt) + " " + Hex(a.vecDigest) + " " +
             std::to_string(a.u64CreationTime) + " " + std::to_string(a.u16UserType) + " " +
             Subscriptions(a.setSubscriptions) + "\n";
    }
    for (const auto& entry : state.mapSessions)
    {
        const SPeerSession& session = entry.second;
        s += "session " + Hex(entry.first) + " " + Hex(session.sAccount) + " " + Hex(session.sUser) + " " +
             Hex(session.vecSessionKey) + " " + std::to_string(session.u32ExternalAddr) + " " +
             std::to_string(session.u32LocalAddr) + " " + std::to_string(session.u64ValidUntil) + "\n";
    }
    for (const SIssuedContentTicket& t : state.vecContentTickets)
    {
        s += "content-ticket " + std::to_string(t.u32AppId) + " " + Hex(t.sAccountName) + " " + Hex(t.sUserName) + " " +
             std::to_string(t.u32ClientExternalIPAddr) + " " + std::to_string(t.u32ClientLocalIPAddr) + " " +
             Hex(t.vecSessionKey) + " " + Hex(t.vecServerPart) + " " + std::to_string(t.u64CreationTime) + " " +
             std::to_string(t.u64ValidUntilTime) + " " + std::to_string(t.server.u32Addr) + " " +
             std::to_string(t.server.u16Port) + "\n";
    }
    return s + "end\n";
}

bool ParseDemoState(const std::string& sText, SDemoState* pState, std::string* psWhy)
{
    // Filled locally and copied out only after the end line was seen, so a failed parse leaves the
    // caller's state as it was.
    SDemoState state;
    std::istringstream in(sText);
    std::string sLine;
    unsigned uLine = 0;
    bool bEnded = false;
    bool bPorts = false;
    while (std::getline(in, sLine))
    {
        ++uLine;
        // Accepts files whose line ends became CR LF in an editor.
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        std::string sWhy;
        // The order of these tests matters: anything after "end" is refused, even a blank line,
        // and the first line must be the header, so "end" alone is not a valid file.
        if (bEnded)
            sWhy = "text after the end";
        else if (uLine == 1)
            sWhy = sLine == cszHeader ? "" : "not a demo state file of this version";
        else if (sLine == "end")
            bEnded = true;
        else
        {
            const std::vector<std::string> vecWords = Words(sLine);
            if (vecWords.empty())
                sWhy = "empty line";
            else if (vecWords[0] == "ports" && bPorts)
                sWhy = "ports given twice";
            else if (ParseRecord(vecWords, &state, &sWhy))
                bPorts = bPorts || vecWords[0] == "ports";
        }
        // A non-empty reason is the only failure signal here, so each failing path in ParseRecord
        // has to set one.
        if (!sWhy.empty())
        {
            *psWhy = "line " + std::to_string(uLine) + ": " + sWhy;
            return false;
        }
    }
    if (!bEnded)
    {
        *psWhy = "it ends before its last line (cut short?)";
        return false;
    }
    *pState = state;
    return true;
}

SDemoState CaptureDemoState(CPeer& peer, const CContentServerPeer& contentServer, uint64_t u64Now)
{
    SDemoState state;
    state.u16AuthenticationPort = peer.GetPort();
    state.u16ContentPort = contentServer.GetPort();
    // Accounts are copied whole, while sessions and tickets are filtered by expiry. With u64Now at
    // 1000, one valid until 1000 is kept and one valid until 999 is dropped.
    WithAccounts(peer, [&](SAccountStore& store) {
        state.mapAccounts = store.mapAccounts;
        for (const auto& entry : store.mapSessions)
        {
            if (entry.second.u64ValidUntil >= u64Now)
                state.mapSessions.insert(entry);
        }
        for (const SIssuedContentTicket& ticket : store.vecIssuedContentTickets)
        {
            if (ticket.u64ValidUntilTime >= u64Now)
                state.vecContentTickets.push_back(ticket);
        }
    });
    return state;
}

// Replaces the store's three collections instead of merging, so whatever they held before is lost.
// The ports in the state are not applied here, and expiry is not checked again.
void RestoreDemoState(CPeer& peer, const SDemoState& state)
{
    WithAccounts(peer, [&](SAccountStore& store) {
        store.mapAccounts = state.mapAccounts;
        store.mapSessions = state.mapSessions;
        store.vecIssuedContentTickets = state.vecContentTickets;
    });
}

SDemoState CDemoStateFile::Load(std::string* psReport)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    psReport->clear();
    // Cleared first, so unless a whole file is read below, the next Save finds a difference and
    // writes.
    m_sWritten.clear();
    std::string sText;
    std::string sWhy;
    bool bMissing = false;
    SDemoState state;
    if (ReadWholeFile(m_sPath, &sText, &bMissing, &sWhy) && ParseDemoState(sText, &state, &sWhy))
    {
        // Holds the raw file text, so a file with CR LF line ends differs from DemoStateText's
        // output and is rewritten by the next Save.
        m_sWritten = sText;
        return state;
    }
    if (bMissing)
        return SDemoState();
    // Set aside, not overwritten: what it held may still be wanted.
    const std::string sAside = m_sPath + ".damaged";
    // Failing to move the file stops the start with an exception, because going on would let a
    // later Save replace it.
    if (!::MoveFileExA(m_sPath.c_str(), sAside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw std::runtime_error("the demo state " + m_sPath + " cannot be read (" + sWhy +
                                 ") and cannot be set aside (error " + std::to_string(::GetLastError()) +
                                 "); move it away and start again");
    *psReport = "the demo state " + m_sPath + " cannot be read (" + sWhy + "); it is kept as " + sAside +
                " and the demo starts afresh";
    return SDemoState();
}

bool CDemoStateFile::Save(const std::function<SDemoState()>& fnCapture, std::string* psError)
{
    // Held while fnCapture runs, so the callback must not call Load or Save on this object:
    // std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string sText = DemoStateText(fnCapture());
    if (sText == m_sWritten)
        return true;
    const std::string sTemporary = m_sPath + ".new";
    // CREATE_ALWAYS empties a temporary file left behind by an interrupted run.
    HANDLE hFile = ::CreateFileA(sTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        *psError = "cannot create " + sTemporary + " (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    DWORD dwWritten = 0;
    // Flushed before the rename, so the new name does not come to refer to data that has not
    // reached the disk.
    const bool bWritten = ::WriteFile(hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten, nullptr) &&
                          dwWritten == sText.size() && ::FlushFileBuffers(hFile);
    // Taken before CloseHandle, which may change the last error.
    const DWORD dwWriteError = ::GetLastError();
    ::CloseHandle(hFile);
    // The handle must be closed by now, since it was opened without sharing and would block the
    // rename. A failed write skips the rename, leaving the old file in place.
    if (!bWritten ||
        !::MoveFileExA(sTemporary.c_str(), m_sPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        *psError = "cannot write " + m_sPath + " (error " +
                   std::to_string(bWritten ? ::GetLastError() : dwWriteError) + ")";
        ::DeleteFileA(sTemporary.c_str());
        return false;
    }
    // Updated only after the rename succeeded, so a failed save is tried again next time even if
    // the state has not changed.
    m_sWritten = sText;
    return true;
}

} // namespace tavonpeer
