/*
 * Keeps one shared pointer to the latest problem text, uncopied.
 */
#include "platform/hosted/volume/block_device.h"

namespace volume {
static const char* text = "";
const char* Problem()
{
    return text;
}
void SetProblem(const char* t)
{
    text = t;
}
} // namespace volume
