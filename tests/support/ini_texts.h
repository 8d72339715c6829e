// SPDX-License-Identifier: MIT
// The SYSTEM.INI the tests' installations start from: set up for DOS, with
// the OS/2 driver parked; and the same file switched for OS/2.
#ifndef ZORVELIN_INI_TEXTS_H
#define ZORVELIN_INI_TEXTS_H

#include <string>

namespace ini_texts {

inline const std::string IniInDos =
    "[boot]\r\ndisplay.drv=vga.drv\r\n[os2]\r\ndisplay.os2=os2vga.drv\r\n";
inline const std::string IniInOs2 =
    "[boot]\r\ndisplay.dos=vga.drv\r\n[os2]\r\ndisplay.drv=os2vga.drv\r\n";

} // namespace ini_texts

#endif
