// Our peer connections against headless Chromium's, over 127.0.0.1, with
// the game's signaling texts on a WebSocket from the page to our WebSocket
// server:
// - the page offers "reliable" and "fast" to our server (one shared UDP
//   port), with its host addresses hidden behind mDNS names (so our side
//   finds it through its checks) and shown;
// - the page answers our client's offer, which makes Chromium the DTLS
//   client against our DTLS server.
// Messages of several sizes echo both ways. The page reports over the same
// WebSocket with "report <text>" lines.
#include <rtc/rtc.h>

#include "dcep.h"
#include "peerconnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Sizes both sides send; the page builds the same bytes (pattern below).
const char* PAGE = R"(<!doctype html><meta charset="utf-8"><script>
const ws = new WebSocket('ws://127.0.0.1:@PORT@/');
const mode = '@MODE@';
const report = (text) => ws.send('report ' + text);
const sizes = [0, 1, 1172, 65536, 262144];
const pattern = (size, seed) => {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + seed + (i >> 8)) & 255;
  return bytes;
};
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const pc = new RTCPeerConnection();
pc.onicecandidate = (e) => {
  if (e.candidate && e.candidate.candidate)
    ws.send('candidate ' + (e.candidate.sdpMid || '0') + '\n' + e.candidate.candidate);
};
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
const echo = (dc) => {
  dc.binaryType = 'arraybuffer';
  dc.onopen = () => report('open ' + dc.label + ' ' + dc.id + ' ' + dc.ordered + ' ' + dc.maxRetransmits);
  dc.onmessage = (m) => dc.send(m.data);
};
let reliable = null;
let fast = null;
if (mode === 'offer') {
  reliable = pc.createDataChannel('reliable');
  fast = pc.createDataChannel('fast', {ordered: false, maxRetransmits: 0});
  reliable.binaryType = 'arraybuffer';
  fast.binaryType = 'arraybuffer';
  let opened = 0;
  let echoed = 0;
  let fastDone = false;
  const sendFast = () => {
    if (fastDone) return;
    fast.send(pattern(100, 99));
    setTimeout(sendFast, 100);
  };
  const onOpen = () => {
    if (++opened < 2) return;
    report('open reliable ' + reliable.id + ' ' + reliable.ordered + ' ' + reliable.maxRetransmits);
    report('open fast ' + fast.id + ' ' + fast.ordered + ' ' + fast.maxRetransmits);
    sizes.forEach((size, i) => reliable.send(pattern(size, i)));
    reliable.send('hello');
  };
  reliable.onopen = onOpen;
  fast.onopen = onOpen;
  reliable.onmessage = (m) => {
    const i = echoed++;
    const ok = i < sizes.length ? m.data instanceof ArrayBuffer && same(new Uint8Array(m.data), pattern(sizes[i], i))
                                : m.data === 'hello';
    report('echo ' + i + ' ' + (ok ? 'ok' : 'bad'));
    if (echoed === sizes.length + 1) sendFast();
  };
  fast.onmessage = (m) => {
    if (fastDone) return;
    fastDone = true;
    report('fast ' + (same(new Uint8Array(m.data), pattern(100, 99)) ? 'ok' : 'bad'));
  };
  ws.onopen = async () => {
    await pc.setLocalDescription(await pc.createOffer());
    ws.send('offer\n' + pc.localDescription.sdp);
  };
} else {
  pc.ondatachannel = (e) => echo(e.channel);
}
ws.onmessage = async (m) => {
  const text = m.data;
  const newline = text.indexOf('\n');
  if (newline < 0) return;
  const body = text.slice(newline + 1);
  try {
    if (text.startsWith('offer\n')) {
      await pc.setRemoteDescription({type: 'offer', sdp: body});
      await pc.setLocalDescription(await pc.createAnswer());
      ws.send('answer\n' + pc.localDescription.sdp);
    } else if (text.startsWith('answer\n')) {
      await pc.setRemoteDescription({type: 'answer', sdp: body});
    } else if (text.startsWith('candidate ')) {
      const mid = text.slice(10, newline).trim() || '0';
      await pc.addIceCandidate({candidate: body, sdpMid: mid});
    }
  } catch (e) {
    report('error ' + e);
  }
};
</script>)";

std::mutex g_lock;
std::condition_variable g_changed;

template <typename Predicate>
bool wait_for(Predicate predicate, int timeout_ms = 30000)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), predicate);
}

struct Channel {
    int dc = -1;
    std::string label;
    bool echo = false;
    int opens = 0;
    std::vector<std::pair<bool, std::string>> messages;
};

// Our side of the page's link.
struct Link {
    int ws = -1;
    int pc = -1;
    bool server = false;
    uint16_t ice_port = 0;
    std::vector<int> states;
    std::vector<std::string> reports;
    std::deque<Channel> channels;
};

Link g_link;

void on_channel_open(int, void* ptr)
{
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<Channel*>(ptr)->opens++;
    g_changed.notify_all();
}

void on_channel_message(int dc, const char* message, int size, void* ptr)
{
    auto* channel = static_cast<Channel*>(ptr);
    size_t length = size < 0 ? static_cast<size_t>(-size - 1) : static_cast<size_t>(size);
    if (channel->echo) {
        EXPECT_EQ(rtcSendMessage(dc, message, size), 0);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    channel->messages.emplace_back(size < 0, std::string(message, length));
    g_changed.notify_all();
}

Channel* add_channel(int dc, const char* label)
{
    Channel* channel;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_link.channels.emplace_back();
        channel = &g_link.channels.back();
        channel->dc = dc;
        channel->label = label;
        channel->echo = g_link.server;
    }
    rtcSetUserPointer(dc, channel);
    EXPECT_EQ(rtcSetOpenCallback(dc, on_channel_open), 0);
    EXPECT_EQ(rtcSetMessageCallback(dc, on_channel_message), 0);
    return channel;
}

void on_data_channel(int, int dc, void*)
{
    char label[16] = {};
    EXPECT_GT(rtcGetDataChannelLabel(dc, label, sizeof label), 0);
    add_channel(dc, label);
}

void on_state(int, rtcState state, void*)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_link.states.push_back(state);
    g_changed.notify_all();
}

void on_description(int, const char* sdp, const char* type, void*)
{
    std::string text = std::string(type) + "\n" + sdp;
    EXPECT_EQ(rtcSendMessage(g_link.ws, text.c_str(), -1), 0);
}

void on_candidate(int, const char* candidate, const char* mid, void*)
{
    if (!strstr(candidate, " 127.0.0.1 ")) return;
    std::string text = std::string("candidate ") + mid + "\n" + candidate;
    EXPECT_EQ(rtcSendMessage(g_link.ws, text.c_str(), -1), 0);
}

void make_pc()
{
    rtcConfiguration config{};
    if (g_link.server) {
        config.enableIceUdpMux = true;
        config.portRangeBegin = config.portRangeEnd = g_link.ice_port;
    }
    g_link.pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(g_link.pc, 0);
    rtcSetLocalDescriptionCallback(g_link.pc, on_description);
    rtcSetLocalCandidateCallback(g_link.pc, on_candidate);
    rtcSetStateChangeCallback(g_link.pc, on_state);
    rtcSetDataChannelCallback(g_link.pc, on_data_channel);
}

void on_signaling(int, const char* message, int size, void*)
{
    if (size >= 0) return;
    std::string text(message);
    if (text.rfind("report ", 0) == 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_link.reports.push_back(text.substr(7));
        g_changed.notify_all();
        return;
    }
    size_t newline = text.find('\n');
    if (newline == std::string::npos) return;
    std::string body = text.substr(newline + 1);
    if (text.rfind("offer\n", 0) == 0 && g_link.server && g_link.pc < 0) {
        make_pc();
        EXPECT_EQ(rtcSetRemoteDescription(g_link.pc, body.c_str(), "offer"), 0);
    } else if (text.rfind("answer\n", 0) == 0 && !g_link.server) {
        EXPECT_EQ(rtcSetRemoteDescription(g_link.pc, body.c_str(), "answer"), 0);
    } else if (text.rfind("candidate ", 0) == 0 && g_link.pc > 0) {
        char mid[32] = "0";
        sscanf(text.c_str() + 10, "%31s", mid);
        // Addresses of this machine's other interfaces are not passed on, so
        // that the test stays on 127.0.0.1; mDNS names are ignored (0) by
        // the library itself, and Chromium is found through its checks.
        if (body.find(".local ") == std::string::npos && body.find(" 127.0.0.1 ") == std::string::npos) return;
        EXPECT_EQ(rtcAddRemoteCandidate(g_link.pc, body.c_str(), mid), 0) << body;
    }
}

// The page connected: as server we wait for its offer; as client we offer.
void on_ws_client(int, int ws, void*)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_link.ws >= 0) return;
        g_link.ws = ws;
    }
    rtcSetMessageCallback(ws, on_signaling);
    if (g_link.server) return;
    make_pc();
    int reliable = rtcCreateDataChannel(g_link.pc, "reliable");
    rtcDataChannelInit init{};
    init.reliability.unordered = true;
    init.reliability.unreliable = true;
    int fast = rtcCreateDataChannelEx(g_link.pc, "fast", &init);
    ASSERT_GT(reliable, 0);
    ASSERT_GT(fast, 0);
    add_channel(reliable, "reliable");
    add_channel(fast, "fast");
}

uint16_t free_udp_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

std::string find_chromium()
{
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

std::string pattern(size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 131 + seed + (i >> 8)) & 0xff);
    return bytes;
}

bool has_report(const std::string& prefix)
{
    for (const std::string& report : g_link.reports)
        if (report.rfind(prefix, 0) == 0) return true;
    return false;
}

struct Case {
    const char* name;
    bool page_offers;
    bool hide_addresses;  // Chromium's default: host candidates as mDNS names
};

class PcChromium : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { rtcInitLogger(getenv("PC_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_WARNING, nullptr); }

    void TearDown() override
    {
        if (browser > 0) {
            kill(-browser, SIGKILL);
            waitpid(browser, nullptr, 0);
        }
        std::error_code ignored;
        if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
        if (HasFailure())
            for (const std::string& report : g_link.reports) printf("page: %s\n", report.c_str());
        rtcCleanup();
        std::lock_guard<std::mutex> guard(g_lock);
        g_link = Link{};
    }

    void start_browser(const Case& c, int ws_port)
    {
        std::string chromium = find_chromium();
        ASSERT_FALSE(chromium.empty()) << "Chromium is needed for this test";
        directory = std::filesystem::temp_directory_path() / ("rtc-pc-chromium-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
        std::string page = PAGE;
        page.replace(page.find("@PORT@"), 6, std::to_string(ws_port));
        page.replace(page.find("@MODE@"), 6, c.page_offers ? "offer" : "answer");
        std::filesystem::path page_path = directory / "page.html";
        std::ofstream(page_path) << page;
        std::string url = "file://" + page_path.string();
        std::string profile = "--user-data-dir=" + (directory / "profile").string();
        std::vector<std::string> args = {chromium, "--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                                         "--disable-gpu", "--no-first-run",
                                         "--allow-loopback-in-peer-connection", profile};
        if (!c.hide_addresses) args.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
        args.push_back(url);
        browser = fork();
        ASSERT_GE(browser, 0);
        if (browser == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(chromium.c_str(), argv.data());
            _exit(127);
        }
        setpgid(browser, browser);
    }

    pid_t browser = -1;
    std::filesystem::path directory;
};

TEST_P(PcChromium, ChannelsOpenAndMessagesEchoBothWays)
{
    const Case& c = GetParam();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_link.server = c.page_offers;
        g_link.ice_port = free_udp_port();
    }
    rtcWsServerConfiguration config{};
    int server = rtcCreateWebSocketServer(&config, on_ws_client);
    ASSERT_GT(server, 0);
    int port = rtcGetWebSocketServerPort(server);
    ASSERT_GT(port, 0);
    start_browser(c, port);

    if (c.page_offers) {
        ASSERT_TRUE(wait_for([] { return has_report("fast ") || has_report("error"); })) << "no fast echo";
        std::lock_guard<std::mutex> guard(g_lock);
        int echoes = 0;
        for (const std::string& report : g_link.reports) {
            EXPECT_EQ(report.find("bad"), std::string::npos) << report;
            EXPECT_EQ(report.find("error"), std::string::npos) << report;
            if (report.rfind("echo ", 0) == 0) echoes++;
        }
        EXPECT_EQ(echoes, 6);
        ASSERT_EQ(g_link.channels.size(), 2u);
        for (const Channel& channel : g_link.channels) {
            DataChannelInfo info{};
            ASSERT_TRUE(dc_info(channel.dc, &info)) << channel.label;
            // Chromium offered and is the DTLS server: odd stream ids.
            EXPECT_EQ(info.stream % 2, 1) << channel.label;
            bool fast = channel.label == "fast";
            EXPECT_EQ(info.channel_type,
                      fast ? DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED : DCEP_CHANNEL_RELIABLE);
            std::string open_line = "open " + channel.label + " " + std::to_string(info.stream);
            EXPECT_TRUE(has_report(open_line)) << open_line;
        }
        return;
    }

    ASSERT_TRUE(wait_for([] {
        return g_link.channels.size() == 2 && g_link.channels[0].opens == 1 && g_link.channels[1].opens == 1;
    })) << "channels did not open";
    Channel& reliable = g_link.channels[0];
    Channel& fast = g_link.channels[1];
    const size_t sizes[] = {0, 1, 1172, 65536, 262144};
    std::vector<std::string> sent;
    for (size_t i = 0; i < 5; i++) {
        sent.push_back(pattern(sizes[i], static_cast<int>(i)));
        ASSERT_EQ(rtcSendMessage(reliable.dc, sent.back().data(), static_cast<int>(sizes[i])), 0);
    }
    ASSERT_EQ(rtcSendMessage(reliable.dc, "hello", -1), 0);
    ASSERT_TRUE(wait_for([&] { return reliable.messages.size() == 6; })) << "echoes missing";
    std::string small = pattern(100, 5);
    for (int attempt = 0; attempt < 50; attempt++) {
        ASSERT_EQ(rtcSendMessage(fast.dc, small.data(), static_cast<int>(small.size())), 0);
        if (wait_for([&] { return !fast.messages.empty(); }, 200)) break;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_FALSE(reliable.messages[i].first) << i;
        EXPECT_TRUE(reliable.messages[i].second == sent[i]) << "echo " << i << " changed";
    }
    EXPECT_TRUE(reliable.messages[5].first);
    EXPECT_EQ(reliable.messages[5].second, "hello");
    ASSERT_FALSE(fast.messages.empty()) << "no fast echo";
    EXPECT_TRUE(fast.messages[0].second == small);
    // We offered and are the DTLS server: odd stream ids, as the page saw
    // them, with the settings we asked for.
    for (const Channel& channel : g_link.channels) {
        DataChannelInfo info{};
        ASSERT_TRUE(dc_info(channel.dc, &info));
        EXPECT_EQ(info.stream % 2, 1);
        std::string open_line = "open " + channel.label + " " + std::to_string(info.stream) +
                                (channel.label == "fast" ? " false 0" : " true null");
        EXPECT_TRUE(has_report(open_line)) << open_line;
    }
}

const Case kCases[] = {
    {"PageOffersWithMdnsNames", true, true},
    {"PageOffersWithAddresses", true, false},
    {"PageAnswersOurOffer", false, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, PcChromium, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
