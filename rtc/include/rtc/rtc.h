/*
 * rtc.h: the flat C interface of the project's data-channel library.
 *
 * The names, enum values, struct fields and size conventions are those of
 * libdatachannel's C interface, for the subset the game's networking layer
 * uses, so that code written against that interface compiles unchanged.
 *
 * Results
 *   Functions that return int give 0 or a non-negative id on success and one
 *   of the negative RTC_ERR_* codes on failure. Nothing ever throws.
 *
 * Ids
 *   WebSockets, WebSocket servers, peer connections and data channels share
 *   one id space. Ids count up from 1 and are never reused in a process,
 *   not even after rtcCleanup, so a stale id can only ever be unknown (-1).
 *
 * Threading contract
 *   - Every callback runs on the library's own thread ("rtc-loop"), one at a
 *     time, and never from inside an API call on the caller's stack.
 *   - API functions may be called from any thread, also from inside
 *     callbacks and while the caller holds a lock of its own (recursive or
 *     not) that its callbacks also take: the library holds no internal lock
 *     while it runs a callback, and an API call only ever waits for a
 *     callback in rtcDelete* and rtcCleanup (see below).
 *   - Once rtcDelete* returns, no callback of that object runs any more. When
 *     called from another thread while a callback of that object is running,
 *     it waits for that callback to return; called from inside that object's
 *     own callback, it does not wait (the callback finishes normally).
 *   - Events that happen before their callback is set are kept (messages up
 *     to a bound) and delivered on the library thread once it is set. Each
 *     kind of event keeps its order. Across kinds the order holds as long as
 *     the callbacks are set before the events happen or, for an object that
 *     may already have events, in the order open, error, message, closed.
 *   - Callbacks get the object's user pointer (rtcSetUserPointer) as their
 *     last argument, NULL when none is set.
 *   - The log callback of rtcInitLogger is the one exception: it runs on
 *     whichever thread writes the log line, possibly while the library
 *     holds its internal lock. It must not call the library, nor wait for
 *     a thread that may be inside a library call.
 *
 * Messages
 *   Message callbacks: size >= 0 is a binary message of that many bytes;
 *   a negative size is a text message of -(size + 1) bytes, followed by a
 *   terminating zero. rtcSendMessage with size >= 0 sends exactly that many
 *   bytes as binary (0 is an empty message); a negative size sends the
 *   zero-terminated text at data.
 */
#ifndef RTC_RTC_H
#define RTC_RTC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTC_ENABLE_WEBSOCKET 1
#define RTC_ENABLE_MEDIA 0

#define RTC_API

#define RTC_ERR_SUCCESS 0
#define RTC_ERR_INVALID -1   /* bad argument or unknown id */
#define RTC_ERR_FAILURE -2   /* runtime failure (not open, queue full, bind failed) */
#define RTC_ERR_NOT_AVAIL -3 /* element not available */
#define RTC_ERR_TOO_SMALL -4 /* buffer too small */

typedef enum {
    RTC_NEW = 0,
    RTC_CONNECTING = 1,
    RTC_CONNECTED = 2,
    RTC_DISCONNECTED = 3,
    RTC_FAILED = 4,
    RTC_CLOSED = 5
} rtcState;

typedef enum {
    RTC_LOG_NONE = 0,
    RTC_LOG_FATAL = 1,
    RTC_LOG_ERROR = 2,
    RTC_LOG_WARNING = 3,
    RTC_LOG_INFO = 4,
    RTC_LOG_DEBUG = 5,
    RTC_LOG_VERBOSE = 6
} rtcLogLevel;

typedef enum {
    RTC_CERTIFICATE_DEFAULT = 0,
    RTC_CERTIFICATE_ECDSA = 1,
    RTC_CERTIFICATE_RSA = 2
} rtcCertificateType;

typedef enum { RTC_TRANSPORT_POLICY_ALL = 0, RTC_TRANSPORT_POLICY_RELAY = 1 } rtcTransportPolicy;

typedef void(RTC_API* rtcLogCallbackFunc)(rtcLogLevel level, const char* message);
typedef void(RTC_API* rtcDescriptionCallbackFunc)(int pc, const char* sdp, const char* type, void* ptr);
typedef void(RTC_API* rtcCandidateCallbackFunc)(int pc, const char* cand, const char* mid, void* ptr);
typedef void(RTC_API* rtcStateChangeCallbackFunc)(int pc, rtcState state, void* ptr);
typedef void(RTC_API* rtcDataChannelCallbackFunc)(int pc, int dc, void* ptr);
typedef void(RTC_API* rtcOpenCallbackFunc)(int id, void* ptr);
typedef void(RTC_API* rtcClosedCallbackFunc)(int id, void* ptr);
typedef void(RTC_API* rtcErrorCallbackFunc)(int id, const char* error, void* ptr);
typedef void(RTC_API* rtcMessageCallbackFunc)(int id, const char* message, int size, void* ptr);
typedef void(RTC_API* rtcWebSocketClientCallbackFunc)(int wsserver, int ws, void* ptr);

/* Log level 0 (none) to 6 (verbose); 3 is warnings. A NULL callback writes
 * the lines to the standard output. May be called again at any time. */
void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb);

/* The pointer handed to every callback of the object; an unknown id is
 * ignored by the setter and gives NULL from the getter. */
void rtcSetUserPointer(int id, void* ptr);
void* rtcGetUserPointer(int id);

/* ---- Peer connection ---------------------------------------------------- */

/* Only what the game uses is accepted; rtcCreatePeerConnection refuses any
 * other setting. iceServers ("stun:", "turn:" or "turns:" URLs) are checked and
 * accepted but not used: the agent gathers host candidates only, so the remote
 * must offer candidates this host reaches directly. Ports: all automatic, or
 * enableIceUdpMux with portRangeBegin == portRangeEnd for one shared UDP port.
 * mtu and maxMessageSize must be 0. */
typedef struct {
    const char** iceServers;
    int iceServersCount;
    const char* proxyServer;
    const char* bindAddress;
    rtcCertificateType certificateType;
    rtcTransportPolicy iceTransportPolicy;
    bool enableIceTcp;
    bool enableIceUdpMux; /* with portRangeBegin == portRangeEnd: one shared UDP port */
    bool disableAutoNegotiation;
    bool forceMediaTransport;
    uint16_t portRangeBegin; /* 0 means automatic */
    uint16_t portRangeEnd;   /* 0 means automatic */
    int mtu;                 /* <= 0 means automatic */
    int maxMessageSize;      /* <= 0 means default */
} rtcConfiguration;

int rtcCreatePeerConnection(const rtcConfiguration* config);
int rtcDeletePeerConnection(int pc);

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb);

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type);
int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid);

/* ---- Data channel ------------------------------------------------------- */

typedef struct {
    bool unordered;
    bool unreliable;
    unsigned int maxPacketLifeTime; /* ignored if reliable */
    unsigned int maxRetransmits;    /* ignored if reliable */
} rtcReliability;

typedef struct {
    rtcReliability reliability;
    const char* protocol; /* empty if NULL */
    bool negotiated;
    bool manualStream;
    uint16_t stream; /* ignored unless manualStream */
} rtcDataChannelInit;

int rtcCreateDataChannel(int pc, const char* label);
int rtcCreateDataChannelEx(int pc, const char* label, const rtcDataChannelInit* init);
int rtcDeleteDataChannel(int dc);
/* Copies the label with its terminating zero and returns strlen + 1, or
 * RTC_ERR_TOO_SMALL (buffer untouched) when size cannot hold it. */
int rtcGetDataChannelLabel(int dc, char* buffer, int size);

/* ---- Common to data channels and WebSockets ----------------------------- */

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb);
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb);
/* 0 when queued; RTC_ERR_INVALID for an unknown id, NULL data or a message
 * above the maximum size; RTC_ERR_FAILURE when not open or the queue is full. */
int rtcSendMessage(int id, const char* data, int size);
bool rtcIsOpen(int id);

/* ---- WebSocket ---------------------------------------------------------- */

/* "ws://host[:port][/path]" or "wss://…"; no scheme means ws. The URL is
 * checked at once (RTC_ERR_INVALID); the connection is made in the
 * background and ends in the open callback, or in the error callback
 * followed by the closed callback. */
int rtcCreateWebSocket(const char* url);
int rtcDeleteWebSocket(int ws);
/* The address of the WebSocket's peer, "a.b.c.d:port" or "[v6]:port" (an
 * IPv4 peer of a dual-stack server shows as IPv4): copies it with its
 * terminating zero and returns strlen + 1; RTC_ERR_TOO_SMALL (buffer
 * untouched) when size cannot hold it, RTC_ERR_NOT_AVAIL before a client's
 * TCP connection is up. */
int rtcGetWebSocketRemoteAddress(int ws, char* buffer, int size);

typedef struct {
    uint16_t port;  /* 0 means an ephemeral port, see rtcGetWebSocketServerPort */
    bool enableTls; /* not supported: RTC_ERR_INVALID */
    /* The fields below are not used: the server listens at every address
	 * with the library's own time-outs and its 256 KiB message limit. */
    const char* certificatePemFile;
    const char* keyPemFile;
    const char* keyPemPass;
    const char* bindAddress;
    int connectionTimeoutMs;
    int maxMessageSize;
} rtcWsServerConfiguration;

/* Listens on the port at every address. The client callback runs once a
 * client's HTTP upgrade is done, so the new WebSocket is open and can be
 * sent to at once. RTC_ERR_FAILURE when the port cannot be bound. */
int rtcCreateWebSocketServer(const rtcWsServerConfiguration* config, rtcWebSocketClientCallbackFunc cb);
/* Stops listening; WebSockets already handed to the client callback live on. */
int rtcDeleteWebSocketServer(int wsserver);
int rtcGetWebSocketServerPort(int wsserver);

/* Deletes every object still alive and stops the library thread, waiting at
 * most 10 s. The library starts again on the next create call. */
void rtcCleanup(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RTC_RTC_H */
