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

#include "chromium.h"
#include "dcep.h"
#include "pc_test_support.h"
#include "peerconnection.h"
#include "tests/case_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

const int kDefaultWaitMs = 30000;

namespace {

// Sizes both sides send; the page builds the same bytes as pattern() in
// pc_test_support.h.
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

using Channel = ChannelRecord;

// Our side of the page's link, with what the page reported.
struct Link : SignalingLink {
    std::vector<std::string> reports;
};

Link g_link;

// Addresses of this machine's other interfaces are not passed on, so that
// the test stays on 127.0.0.1; mDNS names are ignored (0) by the library
// itself, and Chromium is found through its checks.
bool loopback_or_mdns(const std::string& candidate) {
    return candidate.find(".local ") != std::string::npos ||
           candidate.find(" 127.0.0.1 ") != std::string::npos;
}

void on_signaling(int, const char* message, int size, void*) {
    if (size >= 0) return;
    std::string text(message);
    if (text.rfind("report ", 0) == 0) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_link.reports.push_back(text.substr(7));
        g_changed.notify_all();
        return;
    }
    link_apply_signal(&g_link, text, loopback_or_mdns);
}

// The page connected: as server we wait for its offer; as client we offer.
void on_ws_client(int, int ws, void*) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_link.ws >= 0) return;
        g_link.ws = ws;
    }
    rtcSetMessageCallback(ws, on_signaling);
    if (g_link.server) return;
    ASSERT_NO_FATAL_FAILURE(link_make_pc(&g_link));
    link_open_game_channels(&g_link);
}

bool has_report(const std::string& prefix) {
    for (const std::string& report : g_link.reports)
        if (report.rfind(prefix, 0) == 0) return true;
    return false;
}

struct Case {
    const char* name;
    bool page_offers;
    bool hide_addresses;  // Chromium's default: host candidates as mDNS names
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PcChromium : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { rtcInitLogger(getenv("PC_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_WARNING, nullptr); }

    void TearDown() override {
        chromium_stop(&browser);
        if (HasFailure())
            for (const std::string& report : g_link.reports) printf("page: %s\n", report.c_str());
        rtcCleanup();
        std::lock_guard<std::mutex> guard(g_lock);
        g_link = Link{};
    }

    void start_browser(const Case& c, int ws_port) {
        ASSERT_TRUE(chromium_make_directory(&browser, "rtc-pc-chromium"));
        const std::filesystem::path& directory = browser.directory;
        std::string page = PAGE;
        page.replace(page.find("@PORT@"), 6, std::to_string(ws_port));
        page.replace(page.find("@MODE@"), 6, c.page_offers ? "offer" : "answer");
        std::filesystem::path page_path = directory / "page.html";
        std::ofstream(page_path) << page;
        std::string url = "file://" + page_path.string();
        std::string profile = "--user-data-dir=" + (directory / "profile").string();
        std::vector<std::string> args = {chromium_find(),
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-dev-shm-usage",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--allow-loopback-in-peer-connection",
                                         profile};
        if (!c.hide_addresses) args.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
        args.push_back(url);
        ASSERT_TRUE(chromium_start(&browser, args));
    }

    ChromiumProcess browser;
};

TEST_P(PcChromium, ChannelsOpenAndMessagesEchoBothWays) {
    const Case& c = GetParam();
    ASSERT_FALSE(chromium_find().empty()) << "Chromium is needed for this test";
    std::string no_network = chromium_cannot_connect_reason();
    if (!no_network.empty()) GTEST_SKIP() << no_network;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_link.server = c.page_offers;
        if (c.page_offers) g_link.config = shared_port_config(free_port_shared_ice());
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
    ASSERT_NO_FATAL_FAILURE(expect_echoes_of_every_size(reliable));
    ASSERT_NO_FATAL_FAILURE(expect_fast_echo(fast, pattern(100, 5)));
    std::lock_guard<std::mutex> guard(g_lock);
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

INSTANTIATE_TEST_SUITE_P(Modes, PcChromium, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
