// Data exchange between a dialog's members and its controls.
//
// A dialog's DoDataExchange lists its controls once with the DDX_ functions; UpdateData
// runs it towards the controls (initialisation) or towards the members (OK). DDX_Control
// binds a control object to its control the first time and does nothing afterwards.
// A control that the template lacks ends the exchange: UpdateData then answers false.
#pragma once

#include <windows.h>

#include <string>

class CWnd;

class CDataExchange
{
public:
    struct CFailure
    {
        int nIDC;
    };

    CDataExchange(CWnd* pDlgWnd, bool bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

    // The control's window; throws CFailure when the dialog has none of that id.
    HWND PrepareCtrl(int nIDC) const;

    const bool m_bSaveAndValidate;
    CWnd* const m_pDlgWnd;
};

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
void DDX_Text(CDataExchange* pDX, int nIDC, std::string& rValue);
// A check box's state: BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE.
void DDX_Check(CDataExchange* pDX, int nIDC, int& rValue);
