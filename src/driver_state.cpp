#include "driver_state.h"

namespace orvand {

DriverState gDriver;

} // namespace orvand
