/*
 * Moves values between controls and variables: m_bSaveAndValidate true reads the control, false
 * writes it. Controls are looked up through PrepareCtrl, whose exception stops the exchange
 * midway, so transfers already made stay in place.
 */
#include "Framework/DataExchange.h"

#include "Framework/Window.h"

HWND CDataExchange::PrepareCtrl(int nIDC) const
{
    HWND hCtrl = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    if (!hCtrl)
        throw CFailure{ nIDC };
    return hCtrl;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (rControl.m_hWnd)
        return;
    if (!rControl.SubclassWindow(pDX->PrepareCtrl(nIDC)))
        throw CDataExchange::CFailure{ nIDC };
}

void DDX_Text(CDataExchange* pDX, int nIDC, std::string& rValue)
{
    HWND hCtrl = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
    {
        const int nLength = ::GetWindowTextLengthA(hCtrl);
        // The extra character holds the terminator: "abc" needs 4, of which 3 are reported as
        // copied. The resize then drops the terminator and any excess, and gives an empty string
        // when nothing was copied.
        std::string sText(static_cast<size_t>(nLength) + 1, '\0');
        const int nCopied = ::GetWindowTextA(hCtrl, &sText[0], nLength + 1);
        sText.resize(nCopied > 0 ? static_cast<size_t>(nCopied) : 0);
        rValue = sText;
    }
    else
    {
        ::SetWindowTextA(hCtrl, rValue.c_str());
    }
}

void DDX_Check(CDataExchange* pDX, int nIDC, int& rValue)
{
    HWND hCtrl = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate)
        rValue = static_cast<int>(::SendMessageA(hCtrl, BM_GETCHECK, 0, 0));
    else
        ::SendMessageA(hCtrl, BM_SETCHECK, static_cast<WPARAM>(rValue), 0);
}
