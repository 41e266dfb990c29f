// A function that releases one thing when the service stops (the job
// worker's close, say). Clients close in their destructors instead.
#pragma once

#include <functional>

namespace app {

using CleanupFunc = std::function<void()>;

}  // namespace app
