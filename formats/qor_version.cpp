// SPDX-License-Identifier: MIT
#include <qor/qor_version.h>

// Gives the version this source was compiled with, whatever header its caller includes.
const char *qor_version(void)
{
    return QOR_VERSION_STRING;
}
