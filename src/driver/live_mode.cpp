#include "driver/modes.h"
#include "output/stream.h"

namespace listener {

void transcribeLive(Prepared&, Platform&) { fail(std::string(messages::kNoMicrophone)); }

}  // namespace listener
