/*
 * Runs one exchange with the board over a serial port. AVRrun puts the port into raw, non-blocking
 * mode, runs _AVRrun, and then restores the saved terminal settings. _AVRrun gets a status, lets
 * the callbacks build and edit a request, sends it, and prints a status. Every receive goes
 * through receiveReply. It reads packets under the file-wide linkRules, which AVRsetMinReply,
 * AVRwaitOutNoise, AVRwhileWaiting and AVRonLinkFailure fill in, so they take effect from the next
 * receive on. Every send first discards pending input and is repeated after rejected replies.
 */
#include "avr/avr.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include <termios.h>

#include "lib/clock.h"
#include "lib/file.h"
#include "lib/serial.h"
#include "lib/term.h"

void AVRrun(const char* ser, void* data, int argc, char** argv, AVRsetupFunc setup, AVRinitFunc init, AVRoptFunc opt,
            AVRprintFunc print, AVRtaskFunc task, AVRcheckFunc callback)
{
    FILE* f = fileOpenOrDie(ser, "r+");
    fileSetBlocking(fileno(f), 0);
    struct termios saved {};
    termConfigRaw(fileno(f), &saved);
    _AVRrun(f, data, argc, argv, setup, init, opt, print, task, callback);
    // This is reached only when _AVRrun returns, because link failures exit the program and leave
    // the port raw.
    tcsetattr(fileno(f), TCSANOW, &saved);
    fileClose(f);
}

void _AVRrun(FILE* f, void* data, int argc, char** argv, AVRsetupFunc setup, AVRinitFunc init, AVRoptFunc opt,
             AVRprintFunc print, AVRtaskFunc task, AVRcheckFunc callback)
{
    std::array<byte, AVR_BUFFER_SIZE> req{};
    std::array<byte, AVR_BUFFER_SIZE> rep{};
    ByteArrayRef bReq = BAR(req.data(), AVR_BUFFER_SIZE);
    // Receives always go through a view of the whole buffer; bRep is the packet.
    const ByteArrayRef repBuf = BAR(rep.data(), AVR_BUFFER_SIZE);
    int loops = 0;

    if (setup != nullptr)
        setup(f, data);
    ByteArrayRef bRep = AVRreplyGet(f, repBuf);
    // init's return value becomes the request's length.
    bReq.len = init(bRep, bReq);
    int todo = opt(f, bReq, data, &loops, argc, argv);
    if ((todo & ~1) != 0)
        todo |= task(f, todo, bReq, bRep, data);
    if ((todo & 1) != 0)
        AVRsendRequest(f, bReq, repBuf, callback);
    // Only the last of the loops fresh replies is printed. For example, loops 3 receives three
    // replies and prints the third.
    if (loops != 0) {
        for (int i = 0; i < loops; i++)
            bRep = AVRreplyGet(f, repBuf);
        print(bRep, data);
    }
}

// How replies are received; see AVRsetMinReply and AVRwaitOutNoise.
struct AVRlinkRules {
    int minReply = 1;
    bool waitOutNoise = false;
    AVRlineFunc lineEvent = nullptr;
    void* data = nullptr;
    bool quiet = false; // a spell without good packets is going on
    AVRfailFunc failed = nullptr;
    void* failedData = nullptr;
    AVRtickFunc tick = nullptr;
    void* tickData = nullptr;
    long long waitSinceMs = 0; // when the wait for the current reply began
    long long tickedMs = 0;    // when tick was last called
};
static AVRlinkRules linkRules;

void AVRsetMinReply(int len) { linkRules.minReply = len; }

void AVRwaitOutNoise(AVRlineFunc fn, void* data)
{
    linkRules.waitOutNoise = true;
    linkRules.lineEvent = fn;
    linkRules.data = data;
}

void AVRwhileWaiting(AVRtickFunc fn, void* data)
{
    linkRules.tick = fn;
    linkRules.tickData = data;
}

void AVRonLinkFailure(AVRfailFunc fn, void* data)
{
    linkRules.failed = fn;
    linkRules.failedData = data;
}

// Ends the program on a dead link; msg ends in a line end.
[[noreturn]] static void linkFailed(const char* msg)
{
    printf("%s", msg);
    if (linkRules.failed != nullptr) {
        char text[64];
        // The text is msg up to its first line end, cut to at most 63 characters by the 64-byte
        // buffer.
        snprintf(text, sizeof text, "%.*s", static_cast<int>(strcspn(msg, "\n")), msg);
        linkRules.failed(text, linkRules.failedData);
    }
    exit(AVR_EXIT_LINK);
}

static void lineQuiet(bool quiet)
{
    // Repeats of the current state are ignored, so lineEvent hears only transitions.
    if (linkRules.quiet == quiet)
        return;
    linkRules.quiet = quiet;
    if (linkRules.lineEvent != nullptr)
        linkRules.lineEvent(quiet ? 1 : 0, linkRules.data);
}

// The receiver's idle moments: the tick, once a wait has gone on without a
// good packet for AVR_STALL_MS.
static void waitIdle(void*)
{
    const long long now = clockNowMs();
    // For example, a wait that began at 1000 ms gives 600 at 1600 ms, which passes the 500 ms
    // stall. A tick at 1400 ms is only 200 ms back, which is under 250, so no tick runs.
    if (now - linkRules.waitSinceMs < AVR_STALL_MS || now - linkRules.tickedMs < AVR_TICK_MS)
        return;
    linkRules.tickedMs = now;
    linkRules.tick(linkRules.tickData);
}

// The next good reply, or the end of the program.
static ByteArrayRef receiveReply(FILE* f, ByteArrayRef buf)
{
    FileRxRules rules{linkRules.minReply, FILE_NO_PACKET_MS};
    // The idle hook is installed only when noise is waited out and a tick is set. The stall clock
    // restarts with each receive.
    if (linkRules.waitOutNoise && linkRules.tick != nullptr) {
        rules.idle = waitIdle;
        linkRules.waitSinceMs = clockNowMs();
    }
    for (;;) {
        FileRxEnd why;
        const ByteArrayRef b = filePacketReceive(f, buf, rules, &why);
        if (b.arr != nullptr) {
            lineQuiet(false);
            return b;
        }
        // Only FILE_RX_NO_PACKET while noise is waited out keeps the loop going, and it marks the
        // line quiet.
        if (why != FILE_RX_NO_PACKET || !linkRules.waitOutNoise)
            linkFailed("Failed to communicate with AVR\n");
        lineQuiet(true);
    }
}

ByteArrayRef AVRreplyGet(FILE* f, ByteArrayRef pReply) { return receiveReply(f, pReply); }

ByteArrayRef AVRreplyGetFresh(FILE* f, ByteArrayRef pReply)
{
    const ByteArrayRef b = receiveReply(f, pReply);
    // Input queued behind the reply shows that the reply is old.
    if (fileInputHeld(f) == 0)
        return b;
    fileFlushInput(f);
    return receiveReply(f, pReply);
}

// A record already waiting cannot show a request about to go out.
static void sendFresh(FILE* f, ByteArrayRef req)
{
    fileFlushInput(f);
    serialFramedSend(f, req);
}

ByteArrayRef AVRsendRequestTry(FILE* f, ByteArrayRef req, ByteArrayRef ret, AVRcheckFunc callback)
{
    ByteArrayRef_Seal(req);
    sendFresh(f, req);
    int retries = AVR_RETRIES;
    int replies_till_retry = AVR_REPLIES_TILL_RETRY;
    // With 5 retries and resends every 2, the request goes out again after the 2nd and 4th
    // rejections. The 5th rejection returns the empty view.
    while (retries-- != 0) {
        const ByteArrayRef b = receiveReply(f, ret);
        const int retry = callback(req, ret);
        if (retry == 0)
            return b;
        if (--replies_till_retry == 0) {
            sendFresh(f, req);
            replies_till_retry = AVR_REPLIES_TILL_RETRY;
        }
    }
    return BAR(nullptr, 0);
}

ByteArrayRef AVRsendRequest(FILE* f, ByteArrayRef req, ByteArrayRef ret, AVRcheckFunc callback)
{
    const ByteArrayRef b = AVRsendRequestTry(f, req, ret, callback);
    // An empty view means all retries were rejected.
    if (b.arr == nullptr)
        linkFailed("Failed to change AVR state\n");
    return b;
}
