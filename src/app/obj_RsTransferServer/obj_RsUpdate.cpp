#include "app/obj_RsTransferServer/obj_RsUpdate.h"

namespace {

struct RsUpdate_Run_Stru {
    std::mutex lock;
};
RsUpdate_Run_Stru RsUpdate_Run;

}  // namespace

std::mutex& RsUpdate_Lock(void) { return RsUpdate_Run.lock; }
