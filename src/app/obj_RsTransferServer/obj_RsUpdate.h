// The resource-update side's record lock. Applying resources and the table requests hold it,
// so that two pushes of lists never interleave their rows on the co-processor.
#pragma once

#include <mutex>

// the lock of the resource-update record (RsUpdate_Run.lock)
std::mutex& RsUpdate_Lock(void);
