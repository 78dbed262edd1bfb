// Resource id of the master public key (type "BINDATA"); shared by code and resource script.
#pragma once

#define IDR_TAVON_MASTER_PUBLIC_KEY 316
