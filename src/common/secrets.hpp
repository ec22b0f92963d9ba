// Keeping secrets (the bridge key, the page's token) out of every text that leaves the program: the status, the
// log, the reports. Whoever takes in a text that may quote one (the service's answers) hides it there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr std::string_view hidden_mark = "[hidden]";

// A secret this long is hidden wherever it stands. A shorter one (a key from a hand-edited file: the program takes
// none under 8 characters) is hidden only where it stands as a token of its own, with no letter, digit, '-' or '_'
// beside it: a one-letter key is in every word, and hiding it there would only garble the line.
inline constexpr std::size_t secret_hidden_anywhere = 8;

// `text` with each occurrence of a secret, as it is and as escape_for_log writes it, replaced by `hidden_mark`. One
// pass over `text`: what a mark replaced is never looked at again. When `text` was cut, a start of a secret at its
// end goes too.
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets, bool cut = false);

}  // namespace tolvane
