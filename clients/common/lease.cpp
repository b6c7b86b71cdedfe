/*
 * Drives the state machine of MonLease. monLeaseTick turns the time into MON_SEND_ bits to send,
 * and monLeaseAnswer turns supervisor replies into state changes and further bits. Asking sends
 * SUBSCRIBE up to MON_LEASE_ASKS times, MON_LEASE_ANSWER_MS apart, then falls back to Legacy with
 * command 1. Leased renews at a third of the grant, and the embedded MonSubscription times
 * telemetry silences in Leased and Legacy. Bits raised in monLeaseAnswer wait in pending until the
 * next tick returns them.
 */
#include "clients/common/lease.h"

#include <algorithm>
#include <cstring>

void monLeaseStart(MonLease* s, long long now)
{
    *s = MonLease{};
    monSubscriptionStart(&s->legacy, now);
    s->nextAskMs = now;
}

void monLeaseHeard(MonLease* s, long long now) { monSubscriptionHeard(&s->legacy, now); }

bool monLeaseAnswer(MonLease* s, const unsigned char* data, size_t len, long long now, MonLeaseEvent* event)
{
    *event = MonLeaseEvent::None;
    VEXOleaseReply r;
    // Only a datagram exactly the size of VEXOleaseReply can be an answer; anything else returns
    // false for the caller to treat as telemetry or ignore.
    if (len != sizeof r)
        return false;
    std::memcpy(&r, data, sizeof r);
    if (r.command == VEXO_CMD_SUBSCRIBE) {
        // A cookie: confirm it at once. Until the lease is granted the
        // command-1 telemetry, if any, goes on.
        s->cookie = r.cookie;
        s->haveCookie = true;
        // The RENEW echoing the new cookie goes out with the next tick, through pending.
        s->pending |= MON_SEND_RENEW;
        if (s->state == MonLeaseState::Legacy)
            s->state = MonLeaseState::Asking;
        s->asks = 0;
        // The unanswered count restarts, and the next SUBSCRIBE waits two answer times, leaving
        // room for the RENEW to be answered.
        s->nextAskMs = now + 2LL * MON_LEASE_ANSWER_MS;
        return true;
    }
    if (r.command != VEXO_CMD_RENEW)
        return false;
    s->cookie = r.cookie;
    s->asks = 0;
    if (r.lease <= 0) {
        if (s->state == MonLeaseState::Leased) // lost on a restart, say: ask at once
            s->waitMs = 0;
        s->state = MonLeaseState::Asking;
        s->refused = true;
        s->nextAskMs = now + s->waitMs;
        // Example: a refusal while already leased sets waitMs to 0, so the next ask is due now and
        // waitMs becomes MON_REASK_FIRST_MS; a second refusal waits that long and doubles it,
        // capped at MON_REASK_MAX_MS.
        s->waitMs = std::min(std::max(2 * s->waitMs, MON_REASK_FIRST_MS), MON_REASK_MAX_MS);
        *event = MonLeaseEvent::Refused;
        return true;
    }
    // The Leased event fires only when a lease follows command 1 or a refusal, not on every
    // renewal.
    if (s->usedOn || s->refused)
        *event = MonLeaseEvent::Leased;
    if (s->usedOn)
        s->pending |= MON_SEND_OFF;
    s->usedOn = false;
    s->refused = false;
    s->waitMs = MON_REASK_FIRST_MS;
    s->state = MonLeaseState::Leased;
    s->grantedS = r.lease;
    // Example: a 30 s grant ends 30000 ms from now, and the next RENEW is due at 10000 ms.
    s->leaseEndMs = now + 1000LL * r.lease;
    s->renewAtMs = now + 1000LL * r.lease / 3;
    // Moving lastAskMs up to now makes monSubscriptionDue count silence from the grant rather than
    // from an older ask.
    s->legacy.lastAskMs = std::max(s->legacy.lastAskMs, now); // silence counts from here
    return true;
}

unsigned monLeaseTick(MonLease* s, long long now, MonLeaseEvent* event)
{
    *event = MonLeaseEvent::None;
    unsigned send = s->pending;
    s->pending = 0;
    // The expiry is checked before the switch, so the Asking case can send SUBSCRIBE in this same
    // tick, because nextAskMs is now.
    if (s->state == MonLeaseState::Leased && now >= s->leaseEndMs) {
        // No RENEW answered for a whole lease: the supervisor is gone or changed.
        s->state = MonLeaseState::Asking;
        s->haveCookie = false;
        s->nextAskMs = now;
    }
    switch (s->state) {
    case MonLeaseState::Asking:
        if (now < s->nextAskMs)
            break;
        // With a 1000 ms answer time, SUBSCRIBEs go out at t, t+1000 and t+2000, and the fallback
        // to command 1 comes at t+3000.
        if (s->asks >= MON_LEASE_ASKS) {
            s->state = MonLeaseState::Legacy;
            s->haveCookie = false;
            s->usedOn = true;
            monSubscriptionStart(&s->legacy, now);
            *event = MonLeaseEvent::Fallback;
            send |= MON_SEND_ON;
            break;
        }
        s->asks++;
        s->nextAskMs = now + MON_LEASE_ANSWER_MS;
        send |= MON_SEND_SUBSCRIBE;
        break;
    case MonLeaseState::Leased:
        // A telemetry silence forces an immediate RENEW; either branch schedules the next RENEW
        // two answer times later, so it repeats until answered or until leaseEndMs passes.
        if (monSubscriptionDue(&s->legacy, now, &s->silentMs)) {
            *event = MonLeaseEvent::Silent;
            send |= MON_SEND_RENEW;
            s->renewAtMs = now + 2LL * MON_LEASE_ANSWER_MS;
        } else if (now >= s->renewAtMs) {
            send |= MON_SEND_RENEW;
            s->renewAtMs = now + 2LL * MON_LEASE_ANSWER_MS; // again unless answered
        }
        break;
    case MonLeaseState::Legacy:
        if (monSubscriptionDue(&s->legacy, now, &s->silentMs)) {
            *event = MonLeaseEvent::Silent;
            send |= MON_SEND_ON | MON_SEND_SUBSCRIBE; // a supervisor with leases may have taken its place
            s->usedOn = true;
        }
        break;
    }
    return send;
}

unsigned monLeaseEnd(const MonLease* s)
{
    return (s->haveCookie ? MON_SEND_UNSUBSCRIBE : 0u) | (s->usedOn ? MON_SEND_OFF : 0u);
}

VEXOUDPcommand monLeaseCommand(const MonLease* s, unsigned bit, int port)
{
    VEXOUDPcommand cmd;
    std::memset(&cmd, 0, sizeof cmd);
    switch (bit) {
    case MON_SEND_SUBSCRIBE: cmd.command = VEXO_CMD_SUBSCRIBE; break;
    case MON_SEND_RENEW: cmd.command = VEXO_CMD_RENEW; break;
    case MON_SEND_UNSUBSCRIBE: cmd.command = VEXO_CMD_UNSUBSCRIBE; break;
    case MON_SEND_ON: return monCommand(VEXO_CMD_TELEMETRY_ON, port);
    // Every other bit, MON_SEND_OFF included, yields command 2.
    default: return monCommand(VEXO_CMD_TELEMETRY_OFF);
    }
    // UNSUBSCRIBE asks for a lease of 0; the others ask for MON_LEASE_S, echoing the cookie held
    // (0 before any is received).
    cmd.lease = commandLease{port, bit == MON_SEND_UNSUBSCRIBE ? 0 : MON_LEASE_S, s->cookie};
    return cmd;
}
