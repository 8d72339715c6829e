// SPDX-License-Identifier: MIT
// Every line the program prints about a disk image, in one place.
//
// The disk module prints nothing: its calls return a code, and for
// disk::ERROR_IMAGE_DAMAGED a disk::Problem saying what is wrong. The
// files inside an image and each host's attach hand what they met to one
// of the calls below. Each writes one line that starts with the image as
// the user's path reached it, and returns ERROR_ALREADY_REPORTED: the
// switcher adds no line of its own for that code, and ends with status 1
// on the way to SYSTEM.INI or leaves the one file alone later.
//
//   ReportImage       <image>: <what>
//   ReportFile        <image>: <path inside>: <what>
//   ReportUnreadable  <image>: cannot be read - <code> (nothing for a code
//                     already reported: a disk served by another program)
//   ReportInUse       <image> is in use
//   ReportLockRefused <image> is in use, or <image>: cannot be locked
//   ReportToConvert   <image>: a disk image in <format> format[ with
//                     <feature>]; convert it first: qemu-img convert -O raw
//                     <image> <image>.img
//   ReportNamedFile   <image>: refused: its <what>[ "<name>"] is another
//                     file (no advice to convert: a conversion would open
//                     that file)
//   ReportLostClusters  <image>: <path inside>: replaced, but the <n>
//                     clusters of its old copy are lost; fsck.fat -a
//                     recovers them (not a failure: the file was replaced)
//
// <what> is a short text in lower case without a full stop, as the disk
// module's problems are: "a GPT disk", "bad boot sector: root entries".
//
// Inline, in this header alone: the object that calls a line then needs the
// host's WriteStandardOutput itself, which the host's library serves in
// the order the static link reads it.
#ifndef ZORVELIN_IMAGE_LINES_H
#define ZORVELIN_IMAGE_LINES_H

#include "disk/named_file.h"
#include "disk/problem.h"
#include "platform/platform.h"

namespace hosted {

inline USHORT ReportImage(const char* image, const char* what);
// path: the file inside the image, as the run named it; nullptr when the
// line is about the image as a whole (then as ReportImage).
inline USHORT ReportFile(const char* image, const char* path, const char* what);
// The image's structures (its table, a boot sector, a folder) could not be
// read: code is the failure the host's read gave.
inline USHORT ReportUnreadable(const char* image, USHORT code);
// Another program (an emulator) holds the image.
inline USHORT ReportInUse(const char* image);
// The image's lock could not be had: another program holds it when inUse,
// else the lock itself failed.
inline USHORT ReportLockRefused(const char* image, bool inUse);
// A format this program does not read, or a feature of one it reads ("a
// backing file"), and no way to have it served.
inline USHORT ReportToConvert(const char* image, const char* format, const char* feature = nullptr);
// An image that names another file (a backing file, a parent), which
// nothing started for this run may open.
inline USHORT ReportNamedFile(const char* image, const disk::NamedFile& named);
// A file replaced whose old chain could not be freed after its entry was
// written; the call that closed it succeeds.
inline void ReportLostClusters(const char* image, const char* path, ULONG clusters);

// The line for what a disk module call returned: the problem for
// ERROR_IMAGE_DAMAGED (about path inside, or the image when nullptr), and
// ERROR_ALREADY_REPORTED; any other code is returned as it is, unsaid.
inline USHORT ReportDamage(const char* image, const char* path, USHORT code,
                           const disk::Problem& problem);

// --- The lines ----------------------------------------------------------------

namespace image_lines {

// One piece of a line: a name or a short text, written whole.
inline void Put(const char* text)
{
    const char* end = text;
    while (*end != '\0' && end - text < 0xFFFF)
        ++end;
    WriteStandardOutput(text, static_cast<USHORT>(end - text));
}

inline void PutNumber(ULONG number)
{
    char digits[11];
    char* at = digits + sizeof digits;
    *--at = '\0';
    do {
        *--at = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    Put(at);
}

} // namespace image_lines

inline USHORT ReportImage(const char* image, const char* what)
{
    return ReportFile(image, nullptr, what);
}

inline USHORT ReportFile(const char* image, const char* path, const char* what)
{
    image_lines::Put(image);
    image_lines::Put(": ");
    if (path != nullptr) {
        image_lines::Put(path);
        image_lines::Put(": ");
    }
    image_lines::Put(what);
    image_lines::Put("\n");
    return ERROR_ALREADY_REPORTED;
}

inline USHORT ReportUnreadable(const char* image, USHORT code)
{
    if (code == ERROR_ALREADY_REPORTED)
        return code; // the disk's server said what broke, in a line of its own
    image_lines::Put(image);
    image_lines::Put(": cannot be read - ");
    image_lines::PutNumber(code);
    image_lines::Put("\n");
    return ERROR_ALREADY_REPORTED;
}

inline USHORT ReportInUse(const char* image)
{
    image_lines::Put(image);
    image_lines::Put(" is in use\n");
    return ERROR_ALREADY_REPORTED;
}

inline USHORT ReportLockRefused(const char* image, bool inUse)
{
    return inUse ? ReportInUse(image) : ReportImage(image, "cannot be locked");
}

inline USHORT ReportToConvert(const char* image, const char* format, const char* feature)
{
    image_lines::Put(image);
    image_lines::Put(": a disk image in ");
    image_lines::Put(format);
    image_lines::Put(" format");
    if (feature != nullptr) {
        image_lines::Put(" with ");
        image_lines::Put(feature);
    }
    image_lines::Put("; convert it first: qemu-img convert -O raw ");
    image_lines::Put(image);
    image_lines::Put(" ");
    image_lines::Put(image);
    image_lines::Put(".img\n");
    return ERROR_ALREADY_REPORTED;
}

inline USHORT ReportNamedFile(const char* image, const disk::NamedFile& named)
{
    image_lines::Put(image);
    image_lines::Put(": refused: its ");
    image_lines::Put(named.what);
    if (named.name[0] != '\0') {
        image_lines::Put(" \"");
        image_lines::Put(named.name);
        image_lines::Put("\"");
    }
    image_lines::Put(" is another file\n");
    return ERROR_ALREADY_REPORTED;
}

inline void ReportLostClusters(const char* image, const char* path, ULONG clusters)
{
    image_lines::Put(image);
    image_lines::Put(": ");
    image_lines::Put(path);
    image_lines::Put(": replaced, but the ");
    image_lines::PutNumber(clusters);
    image_lines::Put(clusters == 1
                         ? " cluster of its old copy is lost; fsck.fat -a recovers it\n"
                         : " clusters of its old copy are lost; fsck.fat -a recovers them\n");
}

inline USHORT ReportDamage(const char* image, const char* path, USHORT code,
                           const disk::Problem& problem)
{
    if (code != disk::ERROR_IMAGE_DAMAGED)
        return code;
    return ReportFile(image, path, problem.what);
}

} // namespace hosted

#endif
