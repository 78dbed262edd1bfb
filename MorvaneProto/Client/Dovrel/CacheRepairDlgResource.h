// Resource ids of the cache repair notice. It shares the error box's background, OK
// images and question heading.
#pragma once

#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"

#define IDD_CACHE_REPAIR_DLG 150

#define IDC_REPAIR_TEXT 1066
#define IDC_REPAIR_ICON 1142

#define IDB_LARGE_OK_DISABLED 448
