#include "setup/pipeline_config.h"

namespace orvand {

bool ConfigurePipeline(ScanSettings &) {
    return false;
}

} // namespace orvand
