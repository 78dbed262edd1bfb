// Resource ids of the loading-progress dialog. Its Cancel button shares the error box's
// small Cancel images.
#pragma once

#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"

#define IDD_INSTALL_DLG 145

#define IDC_INSTALL_PROGRESS 1059
#define IDC_INSTALL_STATUS 1060
#define IDC_INSTALL_BANNER 1112

#define IDB_INSTALL_BACKGROUND 236

#define IDB_BANNER_LOADING 259
#define IDB_BANNER_UPDATING 261
#define IDB_BANNER_BUILDING 262
#define IDB_BANNER_DOWNLOADING 263
#define IDB_BANNER_INSTALLING 265
