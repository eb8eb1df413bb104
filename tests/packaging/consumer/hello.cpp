// A C++ user of the installed library: a C++ interface (std::string across the library's
// boundary) beside the C core.
#include <iostream>

#include <vorlixane/BuildPath.h>
#include <vorlixane/aError.h>
#include <vorlixane/aVersion.h>

int main() {
    std::cout << aVersion_GetString() << ' ' << BuildPath("store", "0012AB34", ".settings") << ' '
              << aError_GetErrorText(aErrIO) << '\n';
    return aVersion_IsAtLeast(aVERSION_MAJOR, 0, 0) ? 0 : 1;
}
