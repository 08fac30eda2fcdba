// Every message box of the host goes through here: caption "Mirovane Editor", error icon, no owner.
#pragma once

#include <string_view>

namespace qk::host::win {

using MessageBoxHandler = void (*)(std::u16string_view text);

void ShowHostError(std::u16string_view text);
// Replaces the box (tests); null restores it. Returns the previous handler.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace qk::host::win
