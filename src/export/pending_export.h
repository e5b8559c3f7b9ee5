#pragma once
// One streamed recovery copy that has begun and not yet finished.

namespace halvane {

struct PendingExport {};

}  // namespace halvane
