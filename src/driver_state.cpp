#include "driver_state.h"

namespace orvand {

// Constant-initialised: nothing runs before the loader's attach notification.
constinit DriverState gDriver;

} // namespace orvand
