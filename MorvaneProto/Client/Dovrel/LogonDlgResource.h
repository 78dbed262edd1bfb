// Resource ids of the logon dialog's template and controls. Its bitmaps are the client's
// artwork (ClientArtworkResource.h; Exit shows the error box's large Cancel images).
#pragma once

#define IDD_LOGON_DLG 112

#define IDC_LOGON_USER_NAME 1020
#define IDC_LOGON_PASSPHRASE 1043
#define IDC_LOGON_PUBLIC_PC 1117
#define IDC_LOGON_REMEMBER 1118
#define IDC_LOGON_NEW_ACCOUNT 1108
// The fields' labels.
#define IDC_LOGON_USER_NAME_LABEL 1200
#define IDC_LOGON_PASSPHRASE_LABEL 1201
