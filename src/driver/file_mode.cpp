#include "driver/modes.h"
#include "output/stream.h"

namespace listener {

void transcribeFile(const std::string& path, Prepared&, Platform&) {
  fail(messages::couldntRead(path, "Audio files are not supported yet."));
}

}  // namespace listener
