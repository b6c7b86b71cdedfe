// The simulated board's handle: its life, and copies of what it has seen.
#include <algorithm>

#include <unistd.h>

#include "sim/server_impl.h"

SimServer* simServerNew(const SimConfig& cfg)
{
    auto* s = new SimServer;
    s->cfg = cfg;
    simBoardInit(&s->board, cfg.board);
    // The clock starts here so that simServerNow works before simServerStart; simServerStart sets
    // it again once the pseudo-terminal is open.
    s->start = std::chrono::steady_clock::now();
    return s;
}

SimServer* simServerRef(SimServer* s)
{
    std::lock_guard<std::mutex> lock(s->mu);
    s->refs++;
    return s;
}

void simServerUnref(SimServer* s)
{
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(s->mu);
        // The count drops under the lock, but the stop and delete run after it is released,
        // because simServerStop joins the serving thread, which itself takes mu.
        if (--s->refs > 0)
            return;
    }
    simServerStop(s);
    delete s;
}

double simServerNow(const SimServer* s)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - s->start).count();
}

bool simServerStart(SimServer* s)
{
    // A second start changes nothing and still reports success.
    if (s->running)
        return true;
    if (!simOpenPty(s))
        return false;
    // The clock restarts here, so the --onbatt-at and --line-at times and every pace time count
    // from when serving begins.
    s->start = std::chrono::steady_clock::now();
    s->running = true;
    s->thread = std::thread(simServe, s);
    return true;
}

void simServerStop(SimServer* s)
{
    // The exchange lets only the first stop join. Clearing running ends simServe's loop within
    // about 50 ms, since its poll wait is capped there; the descriptors close only after the join,
    // so the thread never reads a closed master.
    if (s->running.exchange(false) && s->thread.joinable())
        s->thread.join();
    if (s->master >= 0)
        close(s->master);
    if (s->slave >= 0)
        close(s->slave);
    // Setting both to -1 lets a later stop, such as the one inside simServerUnref, skip the close
    // calls.
    s->master = s->slave = -1;
}

// A copy of one member, taken under the lock.
template <typename T> static T copied(const SimServer* s, T SimServer::*member)
{
    std::lock_guard<std::mutex> lock(s->mu);
    return s->*member;
}

std::string simServerSlavePath(const SimServer* s) { return s->slavePath; }

int simServerSlaveFd(const SimServer* s) { return s->slave; }

SimFaults simServerFaults(const SimServer* s) { return copied(s, &SimServer::faults); }

std::vector<SimRequest> simRequests(const SimServer* s) { return copied(s, &SimServer::requests); }

std::vector<SimRequest> simRequestsSince(const SimServer* s, long* seen)
{
    std::lock_guard<std::mutex> lock(s->mu);
    const long held = static_cast<long>(s->requests.size());
    // Example: requestsTotal 1000 with 300 held gives first 700. A caller at 650 gets all 300, and
    // one at 950 gets the last 50. Requests trimmed before they were read are skipped without
    // notice.
    const long first = s->requestsTotal - held; // sequence number of requests[0]
    const long from = std::min(std::max(*seen, first), s->requestsTotal) - first;
    *seen = s->requestsTotal;
    return std::vector<SimRequest>(s->requests.begin() + from, s->requests.end());
}

long simRequestsTotal(const SimServer* s) { return copied(s, &SimServer::requestsTotal); }

void simClearRequests(SimServer* s)
{
    std::lock_guard<std::mutex> lock(s->mu);
    s->requests.clear();
}

long simHostBytes(const SimServer* s) { return copied(s, &SimServer::hostBytes); }

std::vector<double> simReplyEnds(const SimServer* s) { return copied(s, &SimServer::replyEnds); }

std::vector<SimPace> simPacesSince(const SimServer* s, long* seen)
{
    std::lock_guard<std::mutex> lock(s->mu);
    const long held = static_cast<long>(s->paces.size());
    const long first = s->pacesTotal - held;
    // Clamping *seen to [first, total] keeps the start index inside paces, even for a stale or
    // too-large count.
    const long from = std::min(std::max(*seen, first), s->pacesTotal) - first;
    *seen = s->pacesTotal;
    return std::vector<SimPace>(s->paces.begin() + from, s->paces.end());
}

double simLateMaxMs(const SimServer* s) { return copied(s, &SimServer::lateMaxMs); }

long simBytesLost(const SimServer* s) { return copied(s, &SimServer::bytesLost); }

long simRepliesSent(const SimServer* s) { return copied(s, &SimServer::repliesSent); }

SimBoard simBoardSnapshot(const SimServer* s) { return copied(s, &SimServer::board); }

bool simWaitRequests(SimServer* s, int timeoutMs, bool (*pred)(const std::vector<SimRequest>&, void*), void* data)
{
    std::unique_lock<std::mutex> lock(s->mu);
    // The predicate runs under the lock on each notify_all from nextOutput; at the timeout its
    // last result is returned.
    return s->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(s->requests, data); });
}

long simEepromFailures(const SimServer* s, int* lastErrno)
{
    std::lock_guard<std::mutex> lock(s->mu);
    *lastErrno = s->board.eepromWriteErrno;
    // The errno belongs to the latest failed write; the count covers every failure since the
    // start.
    return s->board.eepromWriteFailures;
}

bool simWaitRequestsTotal(SimServer* s, long total, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(s->mu);
    return s->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s->requestsTotal >= total; });
}

bool simWaitRepliesSent(SimServer* s, long total, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(s->mu);
    return s->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s->repliesSent >= total; });
}
