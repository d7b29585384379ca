#include "kernel/ops/FastPath.h"

namespace KERNEL::ops {

cFastPaths& fastPaths() {
    static cFastPaths paths;
    return paths;
}

}  // namespace KERNEL::ops
