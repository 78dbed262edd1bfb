/*
 * Builds the process's one log from text settings and keeps it recording until it is destroyed.
 * The first GetInstance turns settings into a path and two modes; the constructor then joins the
 * assertion dispatcher, sets the line layout, makes its own group and contexts and writes the
 * opening lines. RegisterGroup and RegisterContext look up each switch under a setting name
 * composed at run time. The destructor writes the closing lines, flushes, and leaves the
 * dispatcher, which holds a pointer into the log object.
 */
#include "MorvaneProto/Client/Src/ActivityLog.h"

#include "Common/Misc/ConfigDatabase.h"
#include "Common/Misc/NumberText.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Zarn {

namespace {

const char sc_szEnable[] = "enable";
const char sc_szDisable[] = "disable";

// Nothing is cached here: a group's or context's switch is looked up at the moment it is
// registered.
std::string Setting(const std::string& sName)
{
    return common::CMainConfigDatabase::GetInstance()->GetValue(sName.c_str());
}

// A width setting: "disable" or nothing keeps the default, anything else is read as atoi does.
bool ReadWidth(const char* cszName, uint32_t& uWidth)
{
    // Text such as "12 chars" gives 12; text without leading digits gives 0 and still counts as
    // set. When the result is false, uWidth is left untouched.
    const std::string sValue = Setting(cszName);
    if (sValue.empty() || sValue == sc_szDisable)
        return false;
    uWidth = static_cast<uint32_t>(atoi(sValue.c_str()));
    return true;
}

std::string DefaultLogFilePath()
{
    // The log goes beside the executable: "C:\Apps\client.exe" gives "C:\Apps\Tavon.log". A failed
    // call returns 0 and a path too long for the buffer returns its full size; both leave sPath
    // empty, so no separator is found and the bare file name, relative to the current directory,
    // is used.
    char szPath[260] = {};
    const DWORD dwPathLen = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    DEBUG_ASSERT(dwPathLen && dwPathLen < 260);
    const std::string sPath(szPath, dwPathLen < sizeof(szPath) ? dwPathLen : 0);
    const std::string::size_type uLastSep = sPath.rfind('\\');
    return uLastSep == std::string::npos ? std::string("Tavon.log") : sPath.substr(0, uLastSep + 1) + "Tavon.log";
}

// The comment of the program's own version resource; empty when it has none.
std::string ProgramComments()
{
    char szPath[MAX_PATH] = "";
    const DWORD dwLength = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    DWORD dwIgnored = 0;
    // A size of 0 covers three cases alike: the path could not be read, it was cut off at
    // MAX_PATH, or the program has no version resource.
    const DWORD dwSize = dwLength > 0 && dwLength < MAX_PATH ? GetFileVersionInfoSizeA(szPath, &dwIgnored) : 0;
    if (dwSize == 0)
        return std::string();
    std::vector<char> vecBlock(dwSize);
    char* pText = nullptr;
    UINT uLength = 0;
    // VerQueryValueA hands back a pointer into vecBlock, so the text is copied into a string
    // before the block is freed. strnlen stops at the terminating zero and never reads beyond
    // uLength.
    if (!GetFileVersionInfoA(szPath, 0, dwSize, vecBlock.data()) ||
        !VerQueryValueA(vecBlock.data(), "\\StringFileInfo\\040904b0\\Comments", reinterpret_cast<void**>(&pText),
                        &uLength) ||
        pText == nullptr)
        return std::string();
    return std::string(pText, strnlen(pText, uLength));
}

} // namespace

CThreadSafeRefCountedPtr<CActivityLog> CActivityLog::GetInstance()
{
    static CThreadSafeRefCountedPtr<CActivityLog> s_rcpInstance;
    if (s_rcpInstance)
        return s_rcpInstance;

    std::string sFile = Setting("ActivityLogFile");
    if (sFile.empty())
        sFile = DefaultLogFilePath();
    // Comes after the default path so that it overrides a configured and a default name alike. The
    // match is exact: "Enable" or an empty value clears the name, which reaches the constructor as
    // a null pointer and disables the log.
    if (Setting("ActivityLogEnable") != sc_szEnable)
        sFile.clear();
    const uint32_t uCreateMode = Setting("ActivityLogCreateMode") == "append" ? eFileCreateModeAppend : 0;
    const uint32_t uFlushMode = Setting("ActivityLogFlushMode") == "flush" ? eFileLogModeFlush : eFileLogModeNoFlush;

    // Assigned only once the constructor has returned, so an exception leaves the pointer null and
    // the next call starts afresh. The static keeps a reference of its own, so the log outlives
    // callers that drop theirs.
    s_rcpInstance = CThreadSafeRefCountedPtr<CActivityLog>(
        new CActivityLog(sFile.empty() ? nullptr : sFile.c_str(), uCreateMode, uFlushMode));
    return s_rcpInstance;
}

CActivityLog::CActivityLog(const char* cszFileName, uint32_t uCreateMode, uint32_t uFlushMode)
    : common::CLogFile(cszFileName, uCreateMode, uFlushMode),
      m_pBuiltInGroup(nullptr),
      m_pStartContext(nullptr),
      m_pStopContext(nullptr),
      m_AssertObserver(this),
      m_pObserverRegistration(&m_AssertObserver)
{
    // Joined before the settings are applied, so that assertions failing in the rest of the
    // constructor also reach the observer.
    common::CAssertDispatcher::GetInstance().AddObserver(m_pObserverRegistration);
    if (cszFileName != nullptr)
        Enable();
    else
        Disable();

    // The layout switches default to shown and only an exact "disable" hides a column; the file,
    // group and context switches work the other way round and need an exact "enable".
    if (Setting("ActivityLogGroup") == sc_szDisable)
        HideGroupName();
    else
        ShowGroupName();
    if (Setting("ActivityLogContext") == sc_szDisable)
        HideContextName();
    else
        ShowContextName();
    if (Setting("ActivityLogDate") == sc_szDisable)
        HideDate();
    else
        ShowDate();
    if (Setting("ActivityLogTimestamp") == sc_szDisable)
        HideTimestamp();
    else
        ShowTimestamp();
    if (Setting("ActivityLogElapsedTime") == sc_szDisable)
        HideElapsedTime();
    else
        ShowElapsedTime();

    uint32_t uWidth = 0;
    if (ReadWidth("ActivityLogGroupNameWidth", uWidth))
        SetGroupNameWidth(uWidth);
    if (ReadWidth("ActivityLogContextNameWidth", uWidth))
        SetContextNameWidth(uWidth);

    // The group comes first because RegisterContext returns null for a null group. The switches
    // read here are "ActivityLogGroupBuiltIn", "ActivityLogContextBuiltInStart" and
    // "ActivityLogContextBuiltInStop".
    m_pBuiltInGroup = RegisterGroup("BuiltIn");
    m_pStartContext = RegisterContext("Start", m_pBuiltInGroup);
    m_pStopContext = RegisterContext("Stop", m_pBuiltInGroup);

    // A build that trusts a test key says so in its version resource's comment; whatever the
    // settings, that is the log's first line, the first thing a packager reads.
    const std::string sComments = ProgramComments();
    // Created directly instead of registered, which bypasses the group and context settings. The
    // "%s" keeps percent signs in the text from being taken as format directives.
    if (!sComments.empty())
        CreateGroup("Build", true)->CreateContext("Keys", true)->LogFormat("%s", sComments.c_str());
    m_pStartContext->LogFormat("");
    m_pStartContext->LogFormat("Logging started");
    m_pStartContext->LogFormat("");
    Invariant();
}

CActivityLog::~CActivityLog()
{
    Invariant();
    if (m_pStopContext != nullptr)
    {
        m_pStopContext->LogFormat("");
        m_pStopContext->LogFormat("Logging stopped");
    }
    Flush();
    m_pBuiltInGroup = nullptr;
    m_pStartContext = nullptr;
    m_pStopContext = nullptr;
    // Members are destroyed after this body ends, so the dispatcher must drop its pointer to
    // m_AssertObserver here. Doing it after the closing lines lets assertions that fail while they
    // are written still be recorded.
    common::CAssertDispatcher::GetInstance().RemoveObserver(m_pObserverRegistration);
    m_pObserverRegistration = nullptr;
}

void CActivityLog::Invariant() const
{
    common::CLogFile::Invariant();
}

common::CLogGroup* CActivityLog::RegisterGroup(const char* cszDesc)
{
    ASSERT_PRE_CONDITION("NonNullDescPtr", cszDesc);
    // A null name yields a null group, which RegisterContext in turn answers with a null context.
    if (cszDesc == nullptr)
        return nullptr;
    ASSERT_PRE_CONDITION("NonNullDesc", strlen(cszDesc));
    const bool bEnabled = Setting(std::string("ActivityLogGroup") + cszDesc) == sc_szEnable;
    return CreateGroup(cszDesc, bEnabled);
}

common::CLogContext* CActivityLog::RegisterContext(const char* cszDesc, common::CLogGroup* pGroup)
{
    ASSERT_PRE_CONDITION("NonNullDescPtr", cszDesc);
    ASSERT_PRE_CONDITION("NonNullGroupPtr", pGroup);
    if (cszDesc == nullptr || pGroup == nullptr)
        return nullptr;
    ASSERT_PRE_CONDITION("NonNullDesc", strlen(cszDesc));
    // The group's name is part of the key, so equal context names in different groups have
    // separate switches: context "Send" in group "Net" reads "ActivityLogContextNetSend".
    const bool bEnabled =
        Setting(std::string("ActivityLogContext") + pGroup->GetDescription() + cszDesc) == sc_szEnable;
    return pGroup->CreateContext(cszDesc, bEnabled);
}

// Runs under the assertion dispatcher's lock. The block is written whole under the log's
// mutex, so it never falls between the pieces of another thread's line; nothing in the log
// raises an assertion while holding that mutex, so waiting for it here cannot deadlock.
void CActivityLog::CAssertObserver::OnAssertFailed(const char* szEntryPoint, const char* szAssertionName,
                                                   const char* szExpression, const char* szFile, uint32_t u32Line)
{
    // Null texts become empty strings, since building a std::string from a null pointer is
    // undefined. The leading and trailing line breaks set the block apart from a line already
    // begun.
    const std::string sText = std::string("\n") + (szEntryPoint ? szEntryPoint : "") + ", Name: " +
                              (szAssertionName ? szAssertionName : "") + ", Line: " + ToDecimalString(u32Line) +
                              ", Expr: " + (szExpression ? szExpression : "") + ", File: " + (szFile ? szFile : "") +
                              "\n\n";
    m_pLog->WriteFlushedWithoutReport(sText.c_str());
}

} // namespace Zarn
