// The last error a library reported before it gave up.
//
// PocketSphinx ends the process with exit() on a model it cannot read and
// when memory runs out, after logging why. Its log is caught here rather than
// written anywhere, so that the process can still say why it ends. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace listener {

void recordLibraryError(std::string_view text);

// The last text recorded, or empty.
std::string lastLibraryError();

}  // namespace listener
