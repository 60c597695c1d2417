// The one Settings record of the process.
#include "session/settings.h"

namespace session {

constinit Settings settings{};

}  // namespace session
