// Which characters print as themselves in quoted texts.
#pragma once

namespace vqx::core {

// True for the ASCII space and for letters, marks, numbers, punctuation and
// symbols; false for controls, format characters, other spaces, line and
// paragraph separators, private use, surrogates and unassigned code points.
bool isPrintableRune(char32_t c);

}  // namespace vqx::core
