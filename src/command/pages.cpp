// The vendor page accessors are constexpr in pages.h; this unit pins the
// refusal code of an unusable device information page to the public table.
#include "command/pages.h"

#include "base/result.h"

namespace orvand {

static_assert(kUnusableDeviceInfo == rc::PARAMETER_VALUE_INVALID);
static_assert(kModePageSize <= 0xFF && kDeviceInfoPageSize <= 0xFF && kScanGeometryPageSize <= 0xFF,
              "page lengths travel in one CDB byte");

} // namespace orvand
