// SPDX-License-Identifier: MIT
// ZORVELIN_MODE, which stands for the machine mode where the host has none
// of its own: read by the POSIX and Windows programs and by the OS/2 runner
// (tools/os2run), each from its own environment.
#ifndef ZORVELIN_MODE_SETTING_H
#define ZORVELIN_MODE_SETTING_H

#include "platform/platform.h"

namespace hosted {

constexpr char ModeVariable[] = "ZORVELIN_MODE";

// The line for a setting that names neither mode.
constexpr char BadModeLine[] = "ZORVELIN_MODE must be dos or os2\n";

// The machine mode a setting names: "dos" real mode (0), "os2" or no
// setting (nullptr) protected mode (1). False for any other text.
inline bool ReadModeSetting(const char* setting, BYTE* mode)
{
    const char* const names[] = {"dos", "os2"};
    if (setting == nullptr) {
        *mode = 1;
        return true;
    }
    for (BYTE named = 0; named < 2; ++named) {
        const char* a = setting;
        const char* b = names[named];
        for (; *a != '\0' && *a == *b; ++a, ++b) {
        }
        if (*a == *b) {
            *mode = named;
            return true;
        }
    }
    return false;
}

} // namespace hosted

#endif
