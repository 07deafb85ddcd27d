// Peer connections and data channels. The transport stack (ICE, DTLS, SCTP)
// is not built yet: creating one reports that it is not available, and every
// call on an id that cannot name one is refused as invalid.
#include "log.h"

#include <rtc/rtc.h>

extern "C" {

int rtcCreatePeerConnection(const rtcConfiguration* config)
{
    if (!config) return RTC_ERR_INVALID;
    LOG_WARNING("peer connections are not available in this build");
    return RTC_ERR_NOT_AVAIL;
}

int rtcDeletePeerConnection(int pc)
{
    (void)pc;
    return RTC_ERR_INVALID;
}

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type)
{
    (void)pc;
    (void)sdp;
    (void)type;
    return RTC_ERR_INVALID;
}

int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid)
{
    (void)pc;
    (void)cand;
    (void)mid;
    return RTC_ERR_INVALID;
}

int rtcCreateDataChannel(int pc, const char* label)
{
    (void)pc;
    (void)label;
    return RTC_ERR_INVALID;
}

int rtcCreateDataChannelEx(int pc, const char* label, const rtcDataChannelInit* init)
{
    (void)pc;
    (void)label;
    (void)init;
    return RTC_ERR_INVALID;
}

int rtcDeleteDataChannel(int dc)
{
    (void)dc;
    return RTC_ERR_INVALID;
}

int rtcGetDataChannelLabel(int dc, char* buffer, int size)
{
    (void)dc;
    (void)buffer;
    (void)size;
    return RTC_ERR_INVALID;
}

} // extern "C"
