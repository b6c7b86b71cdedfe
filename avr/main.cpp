// vexo: status, outputs, EEPROM and charging supervision of the battery
// back-up board. Here the program is put together: the run driver with the
// board's callbacks, the supervisor behind --charge, and the hand-over to a
// running supervisor when the device is held.
#include "lib/Process.h"
#include "lib/file.h"
#include "avr/avr.h"
#include "avr/vexo.h"
#include "avr/vexo_control.h"
#include "avr/vexo_options.h"
#include "supervisor/supervisor.h"

// The device cannot be opened: a supervisor that holds it does the work;
// else --help and --version print their texts before the failure.
static void openFailed(const char* device, int err, void* data)
{
    VEXOcontrolHandOver(device, err, data);
    const auto* args = static_cast<const VEXOcontrolArgs*>(data);
    VEXOprintHelpAndVersion(args->argc, args->argv);
}

int main(int argc, char** argv)
{
    // Started with a standard stream closed, the port would become that
    // descriptor: the report would go down the line, and the supervisor
    // would lose the port when it detaches.
    processOpenStandardStreams();
    if (const int bad = VEXOcheckOptions(argc, argv); bad != 0)
        return bad;
    AVRsetMinReply(VEXO_REPLY_LEN);
    // A supervisor that starts on a noisy line waits it out, as it does
    // once it runs; only silence or a line that has gone ends it.
    if (VEXOstartsSupervisor())
        AVRwaitOutNoise(nullptr, nullptr);
    VEXOonCharge(VEXOsupervise, nullptr);
    VEXOcontrolArgs args{argc, argv};
    fileOnOpenFailure(openFailed, &args);
    AVRrun(VEXOdevicePath(), nullptr, argc, argv, nullptr, VEXOrequestInitFromReply, VEXOprocessOptions,
           VEXOreplyPacket_Print, VEXOtask2Do, VEXOcallback);
    return 0;
}
