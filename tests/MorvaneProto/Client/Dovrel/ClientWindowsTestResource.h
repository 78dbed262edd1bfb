// Page templates of the sheet tests.
#pragma once

#define IDD_TEST_PAGE_0 9201
#define IDD_TEST_PAGE_1 9202
#define IDD_TEST_PAGE_2 9203
#define IDD_TEST_PAGE_3 9204
#define IDC_TEST_PAGE_LABEL 9210
#define IDC_TEST_PAGE_EDIT 9211
