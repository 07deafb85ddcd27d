// Peer connections and data channels: the glue between the public API, the
// registry and the transport stack (UDP sockets -> ICE -> DTLS -> SCTP ->
// DCEP). Everything here runs with rtc_lock held, on the loop thread or on
// the thread of an API call; user code only ever sees events that go
// through the registry's queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct PeerConnection;
struct DataChannel;

// The registry calls these when the object is deleted: they tear the
// transports down (close_notify, SCTP abort) and free the record later on
// the loop thread.
void pc_release(PeerConnection* pc);
void dc_release(DataChannel* dc);

// The ids of every data-channel object of the connection that is not yet
// deleted, its own and the remote's, closed ones too: they go with it.
void pc_channel_ids(const PeerConnection* pc, std::vector<int>& ids);

// rtcSendMessage and rtcIsOpen for a data channel.
int dc_send_message(DataChannel* dc, bool text, const uint8_t* data, size_t size);
bool dc_is_open(const DataChannel* dc);

// After rtcCleanup has deleted every object: lets usrsctp finish, retrying
// until deadline_ms while closed sockets linger. Drops the lock while it
// waits; from the loop thread it tries once and does not wait.
void pc_cleanup_transport(std::unique_lock<std::mutex>& lock, uint64_t deadline_ms);

// How a data channel was set up, for diagnostics and tests: its DCEP channel
// type and reliability parameter, and its SCTP stream id (-1 until known).
// False for an unknown id or a channel no longer on a connection.
struct DataChannelInfo {
    uint8_t channel_type;
    uint32_t reliability_parameter;
    int stream;
};
bool dc_info(int dc, DataChannelInfo* out);
