// The one Settings record of the process.
#include "settings.h"

constinit Settings settings{};
