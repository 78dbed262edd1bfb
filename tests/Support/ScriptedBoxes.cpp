/*
 * Answers error boxes from a script and records each one, so that tests can run without a person
 * at the screen. The constructor hands a shared CScript to CErrorDlg; box calls arrive in its
 * Answer, while the test queues answers and reads records through CScriptedBoxes. One mutex in
 * CScript guards the queue, the default function and the records.
 */
#include "Support/ScriptedBoxes.h"

#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "Support/WindowDriver.h"

#include <deque>
#include <mutex>

namespace testsupport {

class CScriptedBoxes::CScript : public IErrorDlgScript
{
public:
    // A queued answer wins over the default function, which wins over EnterAnswer.
    INT_PTR Answer(const char* szMessage, uint32_t u32Flags) override
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        INT_PTR nAnswer;
        if (!m_dqAnswers.empty())
        {
            nAnswer = m_dqAnswers.front();
            m_dqAnswers.pop_front();
        }
        else if (m_fnDefault)
        {
            // Called unlocked: it may itself look at the records.
            auto fnDefault = m_fnDefault;
            // The copy made above keeps the function alive if AnswerWith replaces it during the
            // call.
            lock.unlock();
            nAnswer = fnDefault(szMessage ? szMessage : "", u32Flags);
            lock.lock();
        }
        else
        {
            nAnswer = EnterAnswer(u32Flags);
        }
        // Recorded after the answer is known, so a box still inside the default function is not
        // yet counted.
        m_vecRecords.push_back(SBoxRecord{ szMessage ? szMessage : "", u32Flags, nAnswer, ::GetCurrentThreadId() });
        return nAnswer;
    }

    mutable std::mutex m_Mutex;
    std::deque<INT_PTR> m_dqAnswers;
    std::function<INT_PTR(const std::string&, uint32_t)> m_fnDefault;
    std::vector<SBoxRecord> m_vecRecords;
};

CScriptedBoxes::CScriptedBoxes() : m_pScript(std::make_shared<CScript>())
{
    CErrorDlg::SetScript(m_pScript);
}

CScriptedBoxes::~CScriptedBoxes()
{
    CErrorDlg::RemoveScript(m_pScript.get());
}

void CScriptedBoxes::Answer(INT_PTR nAnswer)
{
    std::lock_guard<std::mutex> lock(m_pScript->m_Mutex);
    m_pScript->m_dqAnswers.push_back(nAnswer);
}

// Passing an empty function brings EnterAnswer back.
void CScriptedBoxes::AnswerWith(std::function<INT_PTR(const std::string& sText, uint32_t u32Flags)> fnDefault)
{
    std::lock_guard<std::mutex> lock(m_pScript->m_Mutex);
    m_pScript->m_fnDefault = std::move(fnDefault);
}

size_t CScriptedBoxes::Count() const
{
    std::lock_guard<std::mutex> lock(m_pScript->m_Mutex);
    return m_pScript->m_vecRecords.size();
}

std::vector<SBoxRecord> CScriptedBoxes::Records() const
{
    std::lock_guard<std::mutex> lock(m_pScript->m_Mutex);
    return m_pScript->m_vecRecords;
}

std::vector<std::string> CScriptedBoxes::Texts() const
{
    std::vector<std::string> vecTexts;
    // Records takes the lock and returns a copy, so the loop runs unlocked.
    for (const SBoxRecord& rRecord : Records())
        vecTexts.push_back(rRecord.sText);
    return vecTexts;
}

bool CScriptedBoxes::WaitForCount(size_t nCount, DWORD dwTimeoutMs) const
{
    return WaitUntil([&] { return Count() >= nCount; }, dwTimeoutMs);
}

// The low four bits select the buttons: MB_YESNO | MB_ICONQUESTION is 0x24, masked to 4, giving
// IDYES.
INT_PTR CScriptedBoxes::EnterAnswer(uint32_t u32Flags)
{
    const uint32_t u32Buttons = u32Flags & 0x0F;
    return u32Buttons == MB_YESNO || u32Buttons == MB_YESNOCANCEL ? IDYES : IDOK;
}

void RemoveBoxScript()
{
    CErrorDlg::SetScript(nullptr);
}

} // namespace testsupport
