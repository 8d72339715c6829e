// SPDX-License-Identifier: MIT
// Every device is a class with pure virtual functions, and a link without
// the C++ runtime (the POSIX program with musl) still needs the function
// their table names. It is never called; where the runtime is linked, its
// own definition takes the place of this weak one.
extern "C" [[gnu::weak]] void __cxa_pure_virtual() // NOLINT(bugprone-reserved-identifier)
{
    for (;;) {
    }
}
