// The scan page's files (server/page/), compiled into the server.
#pragma once

#include "escl_service.h"

#include <vector>

namespace orvand::serve {

std::vector<PageFile> PageFiles();

} // namespace orvand::serve
