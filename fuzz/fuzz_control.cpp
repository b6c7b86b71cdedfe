// The control socket's request reader fed arbitrary bytes: a request is
// taken only at its exact size, with the version and an operation the socket
// serves, and an outputs mask within the bits it may change.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "supervisor/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<byte> d(data, data + size); // a block of its own size: a read past it is caught
    VEXOcontrolRequest r{};
    const bool taken = VEXOcontrolRequestRead(d.data(), static_cast<ssize_t>(size), &r);
    if (!taken)
        return 0;
    if (size != sizeof r || r.version != VEXO_CONTROL_VERSION || std::memcmp(&r, data, sizeof r) != 0)
        abort();
    if (r.op < VEXO_CTL_STATUS || r.op > VEXO_CTL_OUTPUTS)
        abort();
    const word mask = r.mask;
    if (r.op == VEXO_CTL_OUTPUTS && (mask & ~VEXO_CONTROL_OUTPUTS) != 0)
        abort();
    VEXOcontrolRequest failed{};
    if (VEXOcontrolRequestRead(d.data(), -1, &failed))
        abort(); // a failed receive is no request
    return 0;
}
