// Resource ids of the Subscriptions page's template.
#pragma once

#define IDD_SUBSCRIPTIONS_PAGE 107
