// The words on message-box buttons, in the language the program shows its own texts in
// rather than the system's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Host.h"

namespace ui {

// The language of the button labels, by its English name as the configuration's
// folders name them ("English", "German", "ChineseTW", ...). Set it on the
// user-interface thread before boxes open; an unknown name labels in English.
void SetMessageBoxLanguage(std::wstring_view language);
[[nodiscard]] std::wstring GetMessageBoxLanguage();

// The buttons of a box of these flags (MB_OK ... MB_RETRYCANCEL), in order, labelled in
// the language given.
[[nodiscard]] std::vector<MessageBoxButton> MessageBoxButtons(unsigned flags,
                                                              std::wstring_view language);

}  // namespace ui
