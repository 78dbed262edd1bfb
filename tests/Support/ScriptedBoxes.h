// The client's error boxes and questions answered from a script while an object of this
// class lives, so that a flow under test needs no display: each box is recorded (text,
// style, thread) and answered with the next queued answer, else by fnDefault, else as Enter
// would answer it (OK or Yes). Boxes may come from any thread. The test program removes a
// script that outlives its test, so no test inherits another's.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct SBoxRecord
{
    std::string sText;
    uint32_t u32Flags;
    INT_PTR nAnswer;
    DWORD dwThreadId;
};

class CScriptedBoxes
{
public:
    CScriptedBoxes();
    ~CScriptedBoxes();

    // Queues answers for the next boxes, in order.
    void Answer(INT_PTR nAnswer);
    // Answers the boxes that find no queued answer.
    void AnswerWith(std::function<INT_PTR(const std::string& sText, uint32_t u32Flags)> fnDefault);

    size_t Count() const;
    std::vector<SBoxRecord> Records() const;
    // The texts of the boxes in the order they were answered.
    std::vector<std::string> Texts() const;
    // Waits until at least nCount boxes were answered; false after the time-out.
    bool WaitForCount(size_t nCount, DWORD dwTimeoutMs = 15000) const;

    // What Enter answers in a box of the given style: IDYES where Yes is offered, else IDOK.
    static INT_PTR EnterAnswer(uint32_t u32Flags);

private:
    CScriptedBoxes(const CScriptedBoxes&) = delete;
    CScriptedBoxes& operator=(const CScriptedBoxes&) = delete;

    class CScript;
    std::shared_ptr<CScript> m_pScript;
};

// Removes whatever script is installed; the test program calls it after every test.
void RemoveBoxScript();

} // namespace testsupport
