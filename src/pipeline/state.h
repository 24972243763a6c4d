// The pipeline subsystem's part of DriverState. Each record below holds the fields
// of one area of the subsystem; default member initialisers are the values
// the driver has when it is loaded.
#pragma once

#include "pipeline/acquire.h"
#include "pipeline/line_store.h"
#include "pipeline/scaler.h"

namespace orvand {

struct PipelineState {
    LineStoreState store;
    SampleStoreState samples;
    AcquireState acquire;
    DeliveryState delivery;
    ScalerState scaler;
};

} // namespace orvand
