// CCachePropertiesDialog: the size of an application's cache file chosen with a slider,
// with what that size does to the free space of the cache folder's drive (three figures and
// a pie chart), and, for an existing cache, buttons that flush it, repair it and start the
// cache-analysis tool on it.
//
// Two uses, both modal on the user-interface thread:
// - settings of an existing cache: with the cache manager, the current size in MB and both
//   mode flags clear; the caller resizes when the user confirms another size;
// - creation of a new cache: without a manager, size 0 (the slider starts at the application's
//   default size, TApp::GetDefaultCacheFileSizeMB) and both mode flags set; the caller also
//   asks HasEnoughDiskSpace while the user picks a folder, and after OK reads the size and the
//   "start loading" check box.
//
// The limits come from the application, clamped (TApp), and must be multiples of 8 that are
// more than 8 MB apart: the slider has eight equal steps from the lower to the upper one.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Dialog.h"
#include "Framework/Gdi.h"
#include "Framework/SliderCtrl.h"
#include "Framework/Static.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Zarn {

class CCacheManager;

class CCachePropertiesDialog : public CDialog
{
public:
    // Total and caller-available bytes of the drive whose root is given ("C:\"); false when
    // the drive cannot be measured. The default asks the system.
    typedef std::function<bool(const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free)> TDiskSpaceSource;

    CCachePropertiesDialog(CCacheManager* pManager, const TApp& App, const std::string& sCacheDir, uint32_t uSizeMB,
                           bool bNewCache, bool bNoCancel, CWnd* pParentWnd = nullptr);
    ~CCachePropertiesDialog() override;

    uint32_t GetSelectedSizeMB() const;
    uint32_t GetSelectedSizeInBytes() const;
    bool GetStartLoadingImmediately() const { return m_bStartLoading != 0; }
    // The folder whose drive is measured from now on; nothing is measured or redrawn.
    void SetCacheFolder(const std::string& sCacheDir) { m_sCacheDir = sCacheDir; }
    // Measure the drive again: is there room for the whole selected size?
    bool HasEnoughDiskSpace();
    bool HasEnoughDiskSpaceForSelection() { return HasEnoughDiskSpace(); }
    // The figures of the last measurement, in whole MB.
    int32_t GetDiskFreeMB() const { return m_nDiskFreeMB; }
    int32_t GetDiskCapacityMB() const { return m_nDiskCapacityMB; }
    void SetDiskSpaceSource(const TDiskSpaceSource& fnSource) { m_fnDiskSpace = fnSource; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    int OnCreate(CREATESTRUCTA* pCreateStruct) override;
    void OnDestroy() override;
    void OnPaint() override;
    BOOL OnEraseBkgnd(HDC hDC) override;
    void OnHScroll(UINT nSBCode, UINT nPos, HWND hScrollBar) override;
    void OnLButtonDown(UINT nFlags, POINT point) override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    void OnFlushCache();
    void OnRepairCache();
    void OnDetails();
    // Runs a flush or a repair: its failure, or sDone once it is over, is shown.
    void RunCacheCommand(const std::function<void()>& fnCommand, const std::string& sDone);

    CBitmapButton m_Repair;
    CBitmapButton m_Flush;
    CBitmapButton m_Details;
    CStatic m_SizeText;
    CBitmapButton m_cancel;
    CBitmapButton m_ok;
    CStatic m_Chart;
    CStatic m_FolderText;
    CButton m_DriveGroup;
    CStatic m_UsedText;
    CStatic m_FreeText;
    CStatic m_CapacityText;
    CSliderCtrl m_SizeSlider;
    std::string m_sDescription;
    std::string m_sUpperLimit;
    std::string m_sLowerLimit;
    int m_bStartLoading;
    uint32_t m_uMinSizeMB;
    uint32_t m_uMaxSizeMB;
    const TApp& m_App;
    bool m_bNewCache;
    bool m_bNoCancel;
    uint32_t m_uOriginalSizeMB;
    uint32_t m_uSelectedSizeMB;
    uint32_t m_uStepMB;
    RECT m_rcUsedKey;
    RECT m_rcFreeKey;
    RECT m_rcChart;
    CBrush m_brUsed;
    CBrush m_brFree;
    CBrush m_brFull;
    int32_t m_nDiskCapacityMB;
    int32_t m_nDiskFreeMB;
    POINT m_ptSliceStart;
    POINT m_ptSliceEnd;
    std::string m_sCacheDir;
    bool m_bDiskFull;
    CCacheManager* m_pManager;
    std::string m_sModuleDir;
    const std::string m_sQuandelExe;
    const std::string m_sClientExe;
    const std::string m_sCacheName;

    HBITMAP hBackground;
    HGDIOBJ hBackBuffer;
    HDC hMemDC;
    BITMAP BitmapInfo;

private:
    void MeasureDrive();
    void UpdateTexts();
    void ComputeSlice();
    // On the window's own context, after a slider move, and on the painting context.
    void DrawChart();
    void DrawChart(HDC hDC);
    void PlaceButton(CBitmapButton& rButton, UINT nUp, UINT nDown, UINT nDisabled, int x, int y);

    TDiskSpaceSource m_fnDiskSpace;
    // The panel's colour under the controls, taken from the background.
    COLORREF m_crPanel;
    CBrush m_brPanel;
};

} // namespace Zarn
