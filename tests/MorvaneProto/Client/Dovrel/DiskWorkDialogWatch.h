// For the tests of what the disk work's progress dialog shows: a driver thread that finds each
// dialog the disk work of one thread brings up, reads it as the user would see it (its status,
// the room the status has in the dialog's font, where its controls lie) and saves a picture
// of it. Under slowdisktest::CSlowDisk each slow step waits, in place of its delay, until the
// driver has looked at the dialog then up, so every dialog is read however loaded the machine:
// none comes and goes between two looks of the driver, and none lasts longer than its look.
//
// Threads: the test's thread, whose windows the dialogs are, makes the watch, reads its looks
// and drops it; the driver's thread looks at the dialogs and notes what it saw (under the
// mutex); the hold before a slow step runs on the disk work's thread and reads only which
// dialog and status the driver looked at last (under the mutex).
#pragma once

#include "SlowDiskSupport.h"
#include "TextFitSupport.h"

#include "MorvaneProto/Client/Dovrel/DiskWork.h"
#include "MorvaneProto/Client/Dovrel/InstallDlgResource.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace slowdisktest {

// One dialog as the driver found it.
struct SDiskWorkLook
{
    std::string sTitle;
    std::string sStatus;
    // The status control's client area, and what its text needs there: broken into lines at
    // that width as the control breaks them, in the control's own font.
    int nRoomWidth = 0;
    int nRoomHeight = 0;
    SIZE Needed = {};
    // What else shows, and whether the status's place stays clear of it.
    bool bCancelShows = false;
    bool bBarShows = false;
    bool bStatusOverlapsAnother = false;
    // How many colours the status's part of the picture holds: one is a status not drawn.
    size_t uStatusColours = 0;

    bool Fits() const { return Needed.cx <= nRoomWidth && Needed.cy <= nRoomHeight; }
};

class CDiskWorkDialogWatch
{
public:
    // Watches the disk work dialogs of the thread dwUiThreadId; each is saved as
    // <sShotPrefix>-<n>.bmp where the environment asks for pictures.
    CDiskWorkDialogWatch(DWORD dwUiThreadId, const std::string& sShotPrefix)
        : m_dwUiThreadId(dwUiThreadId), m_sShotPrefix(sShotPrefix), m_bStop(false),
          m_fnHold([this] { HoldStepUntilLooked(); }), m_hLooked(nullptr)
    {
        SlowStepWait().store(&m_fnHold);
        m_Driver = std::thread([this] { Drive(); });
    }
    ~CDiskWorkDialogWatch()
    {
        SlowStepWait().store(nullptr);
        m_bStop = true;
        m_Driver.join();
    }

    // The looks so far, in the order the dialogs came.
    std::vector<SDiskWorkLook> Looks()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_vecLooks;
    }

private:
    CDiskWorkDialogWatch(const CDiskWorkDialogWatch&) = delete;
    CDiskWorkDialogWatch& operator=(const CDiskWorkDialogWatch&) = delete;

    // The longest a step waits for the driver's look: far beyond the dialog's quiet time and a
    // look on a loaded machine. A step that waits this long found no dialog (a step on the
    // window's own thread brings none up), and the test hears of it through the looks.
    static const DWORD cdwLookWaitMs = 30000;

    testsupport::CWindowQuery DialogQuery() const
    {
        return testsupport::CWindowQuery().Title(Zarn::g_szDiskWorkDialogName).Thread(m_dwUiThreadId);
    }

    // On the disk work's thread: the dialog up now, saying what it says now (the work's own
    // status, set before the work started), is what the driver has looked at.
    void HoldStepUntilLooked()
    {
        testsupport::WaitUntil(
            [this] {
                const HWND hShown = testsupport::FindTopWindow(DialogQuery());
                std::string sStatus;
                if (!hShown || !testsupport::ReadWindowText(::GetDlgItem(hShown, IDC_INSTALL_STATUS), sStatus, 1000))
                    return false;
                std::lock_guard<std::mutex> lock(m_Mutex);
                return hShown == m_hLooked && sStatus == m_sLookedStatus;
            },
            cdwLookWaitMs);
    }

    // A dialog is looked at anew whenever it says something else: an action's waits share one
    // window, which says each wait's status in turn.
    void Drive()
    {
        while (!m_bStop)
        {
            const HWND hDlg = testsupport::WaitForWindow(DialogQuery(), 100);
            std::string sStatus;
            if (!hDlg || !testsupport::ReadWindowText(::GetDlgItem(hDlg, IDC_INSTALL_STATUS), sStatus, 1000))
                continue;
            bool bLooked = false;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                bLooked = hDlg == m_hLooked && sStatus == m_sLookedStatus;
            }
            if (bLooked)
            {
                testsupport::WaitForWindowGone(hDlg, 50);
                continue;
            }
            const SDiskWorkLook Look = LookAt(hDlg);
            // The action's next wait (one for the server) may have taken the window over since
            // it was found: that is not the disk work's.
            if (Look.sTitle != Zarn::g_szDiskWorkDialogName)
                continue;
            std::string sShot;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_vecLooks.push_back(Look);
                sShot = m_sShotPrefix + "-" + std::to_string(m_vecLooks.size());
            }
            testsupport::SaveWindowShot(hDlg, sShot);
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_hLooked = hDlg;
            m_sLookedStatus = Look.sStatus;
        }
    }

    static SDiskWorkLook LookAt(HWND hDlg)
    {
        SDiskWorkLook Look;
        const HWND hStatus = ::GetDlgItem(hDlg, IDC_INSTALL_STATUS);
        // The title after the status: a window still titled so said the disk work's status.
        Look.sStatus = testsupport::ControlText(hDlg, IDC_INSTALL_STATUS);
        Look.sTitle = testsupport::WindowText(hDlg);
        RECT rcRoom = {};
        ::GetClientRect(hStatus, &rcRoom);
        Look.nRoomWidth = rcRoom.right - rcRoom.left;
        Look.nRoomHeight = rcRoom.bottom - rcRoom.top;
        Look.Needed = textfit::TextExtentIn(hStatus, Look.sStatus, Look.nRoomWidth, DT_EDITCONTROL | DT_NOPREFIX);
        const testsupport::SControlState Cancel = testsupport::ReadControl(hDlg, IDCANCEL);
        const testsupport::SControlState Bar = testsupport::ReadControl(hDlg, IDC_INSTALL_PROGRESS);
        const testsupport::SControlState Banner = testsupport::ReadControl(hDlg, IDC_INSTALL_BANNER);
        const testsupport::SControlState Status = testsupport::ReadControl(hDlg, IDC_INSTALL_STATUS);
        Look.bCancelShows = Cancel.bVisible;
        Look.bBarShows = Bar.bVisible;
        for (const testsupport::SControlState* pOther : {&Cancel, &Bar, &Banner})
            if (pOther->bVisible && textfit::Overlap(Status.rc, pOther->rc))
                Look.bStatusOverlapsAnother = true;
        const testsupport::SPicture Part = testsupport::CaptureChild(hStatus);
        std::set<COLORREF> setColours;
        for (int y = 0; y < Part.nHeight; ++y)
            for (int x = 0; x < Part.nWidth; ++x)
                setColours.insert(Part.Pixel(x, y));
        Look.uStatusColours = setColours.size();
        return Look;
    }

    const DWORD m_dwUiThreadId;
    const std::string m_sShotPrefix;
    std::atomic<bool> m_bStop;
    const std::function<void()> m_fnHold;
    std::mutex m_Mutex;
    std::vector<SDiskWorkLook> m_vecLooks;
    // The dialog the driver has looked at last, and what it said: a step waits until the
    // dialog up says that.
    HWND m_hLooked;
    std::string m_sLookedStatus;
    std::thread m_Driver;
};

// The dialogs came with the statuses expected, in that order, each whole: its status in the
// room the dialog gives it, clear of the other controls, and drawn.
inline void ExpectDialogsShowWhole(const std::vector<std::string>& vecStatuses, const std::vector<SDiskWorkLook>& vecLooks)
{
    std::vector<std::string> vecSeen;
    for (const SDiskWorkLook& Look : vecLooks)
        vecSeen.push_back(Look.sStatus);
    EXPECT_EQ(vecStatuses, vecSeen);
    for (const SDiskWorkLook& Look : vecLooks)
    {
        SCOPED_TRACE(Look.sStatus);
        EXPECT_TRUE(Look.Fits()) << "the status needs " << Look.Needed.cx << " x " << Look.Needed.cy
                                 << " pixels; its control has " << Look.nRoomWidth << " x " << Look.nRoomHeight;
        EXPECT_FALSE(Look.bStatusOverlapsAnother);
        EXPECT_TRUE(Look.bCancelShows);
        EXPECT_TRUE(Look.bBarShows);
        EXPECT_GT(Look.uStatusColours, 1u) << "the status was not drawn";
    }
}

} // namespace slowdisktest
