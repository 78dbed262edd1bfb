// Resource ids of the My Games page's template.
#pragma once

#define IDD_APPS_PAGE 108
