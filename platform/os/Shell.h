// Opening a URL or document in the desktop's handler, in place of ShellExecute "Open".
#pragma once

#include <string>

namespace shell {

// Starts `xdg-open target` (found on PATH), as the desktop user when elevated, since
// browsers refuse to run as root. Returns 33 when it started (ShellExecute's success
// values are above 32) and 2 (file not found) when it could not be started. The child
// is reaped in the background.
int OpenUrl(const std::wstring& target);

}  // namespace shell
