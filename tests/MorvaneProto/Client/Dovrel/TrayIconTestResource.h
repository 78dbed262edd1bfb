// Resources of the tray icon's tests: a menu of the icon's id and three small icons.
#pragma once

#define IDM_TRAY_TEST 7136
#define ID_TRAY_RESTORE 32772
#define ID_TRAY_HIDE 32773
#define ID_TRAY_EXIT 32771

#define IDI_TRAY_TEST_FIRST 7201
#define IDI_TRAY_TEST_SECOND 7202
#define IDI_TRAY_TEST_THIRD 7203
