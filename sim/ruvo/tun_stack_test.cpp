/*
 * Builds raw IPv4 and IPv6 packets byte by byte, hands them to a TunStack and reads the replies at
 * fixed header offsets, with no device. The packet builders and the reply checks use the stack's
 * own checksumAdd and checksumFinish. The fixture holds the stack, a clock that moves only when a
 * test steps it, and the next server sequence number. A test of an established flow calls open()
 * first, which sets that number and takes the opened event, so later event checks see only what
 * followed.
 */
#include "sim/ruvo/tun_stack.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velmorandi::sim {
namespace {

using Clock = TunStack::Clock;
using namespace std::chrono_literals;

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
const IPv4 user{192, 168, 1, 23}, testServer{203, 0, 113, 10}, outside{93, 184, 216, 34};

// Reads in network byte order without a bounds check, so a caller must know that at + 1 is inside
// the packet.
std::uint16_t be16(const Packet& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
std::uint32_t be32(const Packet& p, std::size_t at) {
    return static_cast<std::uint32_t>(be16(p, at)) << 16 | be16(p, at + 2);
}
// Takes 32 bits so that sizes and sums can be passed as they are; bits above the low 16 are
// dropped, so 0x12345 is stored as 0x2345.
void put16(Packet& p, std::size_t at, std::uint32_t value) {
    p[at] = static_cast<std::uint8_t>(value >> 8);
    p[at + 1] = static_cast<std::uint8_t>(value);
}
void put32(Packet& p, std::size_t at, std::uint32_t value) {
    put16(p, at, value >> 16);
    put16(p, at + 2, value & 0xffff);
}

// The pseudo header that TCP and UDP checksums also cover: both addresses, a zero, the protocol
// and the payload length. It reads them from a finished IP header, so ip() must have run. The
// result is not inverted and serves as the start value for checksumAdd over the segment.
std::uint32_t pseudo(const Packet& ip, std::size_t length) {
    const std::uint8_t header[] = {ip[12],
                                   ip[13],
                                   ip[14],
                                   ip[15],
                                   ip[16],
                                   ip[17],
                                   ip[18],
                                   ip[19],
                                   0,
                                   ip[9],
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)};
    return checksumAdd(header);
}

// A packet as a client's kernel sends it, checksums set.
Packet ip(const IPv4& from, const IPv4& to, std::uint8_t protocol, const Packet& payload) {
    // The vector starts zeroed, so the checksum field counts as zero when the header is summed
    // below, as the algorithm requires.
    Packet p(20);
    // Version 4 and a header of five 32-bit words, so 20 bytes without options. The fixed offsets
    // in the other helpers depend on this.
    p[0] = 0x45;
    put16(p, 2, 20 + payload.size());
    p[8] = 64;
    p[9] = protocol;
    std::copy(from.begin(), from.end(), p.begin() + 12);
    std::copy(to.begin(), to.end(), p.begin() + 16);
    // Must follow every other header field, since a later change would leave the sum stale. `~`
    // works on a promoted int, and the cast cuts it back to 16 bits: 0x1234 gives 0xedcb.
    put16(p, 10, static_cast<std::uint16_t>(~checksumFinish(checksumAdd({p.data(), 20}))));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A segment from `user`. An `mss` of 0 means that no option is sent, and `fromPort` lets one test
// open several flows, since a flow is keyed by the client's address and port.
Packet tcp(const IPv4& to, std::uint16_t toPort, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
           const std::string& data = "", std::uint16_t window = 65535, std::uint16_t mss = 0,
           std::uint16_t fromPort = 40000) {
    Packet segment(mss ? 24 : 20);
    put16(segment, 0, fromPort);
    put16(segment, 2, toPort);
    put32(segment, 4, seq);
    put32(segment, 8, ack);
    // The data offset counts 32-bit words in the high four bits: 24 bytes give 6, stored as 0x60,
    // and 20 bytes give 0x50.
    segment[12] = static_cast<std::uint8_t>(segment.size() / 4 << 4);
    segment[13] = flags;
    put16(segment, 14, window);
    // Option kind 2 with length 4, then the value. It fills exactly the four extra bytes, so no
    // padding is needed.
    if (mss) segment[20] = 2, segment[21] = 4, put16(segment, 22, mss);
    segment.insert(segment.end(), data.begin(), data.end());
    Packet p = ip(user, to, 6, segment);
    // The checksum sits at 16 in the segment, so at 36 in the packet. It is set only after ip()
    // because the pseudo header needs the addresses; the IP checksum stays valid, as it covers the
    // first 20 bytes alone.
    put16(p, 36,
          static_cast<std::uint16_t>(
              ~checksumFinish(checksumAdd({p.data() + 20, segment.size()}, pseudo(p, segment.size())))));
    return p;
}

// ICMP for IPv4 has no pseudo header, so the checksum can be finished before the message is
// wrapped.
Packet echo(const IPv4& to, std::uint16_t id = 7, std::uint16_t sequence = 1) {
    Packet message{8, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
    put16(message, 4, id);
    put16(message, 6, sequence);
    put16(message, 2, static_cast<std::uint16_t>(~checksumFinish(checksumAdd(message))));
    return ip(user, to, 1, message);
}

Packet udp(const IPv4& to, std::uint16_t port) {
    // Source port 0x9c40 is 40000, the same as the default in tcp(). The length 12 is the 8 header
    // bytes plus 4 of data.
    Packet datagram{0x9c, 0x40, 0, 0, 0, 12, 0, 0, 'd', 'n', 's', '?'};
    put16(datagram, 2, port);
    Packet p = ip(user, to, 17, datagram);
    put16(p, 26, static_cast<std::uint16_t>(~checksumFinish(checksumAdd({p.data() + 20, 12}, pseudo(p, 12)))));
    return p;
}

// A reply must be a whole IPv4 packet whose checksums hold; otherwise the
// kernel drops it and the client waits.
::testing::AssertionResult wellFormed(const Packet& p) {
    // The size is tested first, so the reads after it stay inside the packet. The total length
    // must match exactly: trailing bytes fail as well as missing ones.
    if (p.size() < 20 || p[0] != 0x45 || be16(p, 2) != p.size()) return ::testing::AssertionFailure() << "header";
    // Summing a block together with its stored checksum gives 0xffff when the checksum is right,
    // so no field has to be cleared first.
    if (checksumFinish(checksumAdd({p.data(), 20})) != 0xffff) return ::testing::AssertionFailure() << "IP checksum";
    const std::span<const std::uint8_t> payload{p.data() + 20, p.size() - 20};
    // ICMP starts from zero, while any other protocol is taken to need the pseudo header.
    const std::uint32_t start = p[9] == 1 ? 0 : pseudo(p, payload.size());
    if (checksumFinish(checksumAdd(payload, start)) != 0xffff)
        return ::testing::AssertionFailure() << "checksum of protocol " << int(p[9]);
    return ::testing::AssertionSuccess();
}

// Byte 13 of the TCP header behind a 20-byte IP header; wrong for a packet with IP options or for
// IPv6.
std::uint8_t flagsOf(const Packet& p) {
    return p[33];
}
std::string dataOf(const Packet& p) {
    // Skips TCP options too: a first nibble of 6 means 24 header bytes, so the data starts at 44.
    const std::size_t offset = 20 + (p[32] >> 4) * 4u;
    return {p.begin() + static_cast<std::ptrdiff_t>(offset), p.end()};
}

// A client on 192.168.1.23:40000 and the stack, with a clock it moves.
class TunStackTest : public ::testing::Test {
protected:
    // Checks each reply as IPv4, so the IPv6 test calls receive() itself. EXPECT is used because
    // gtest's ASSERT macros need a function that returns void.
    std::vector<Packet> send(const Packet& packet) {
        std::vector<Packet> out;
        stack.receive(packet, now, out);
        for (const auto& reply : out) EXPECT_TRUE(wellFormed(reply));
        return out;
    }
    // Moves the clock before the tick, so whatever falls due within `step` is handled at the new
    // time. Replies from here are not passed through wellFormed().
    std::vector<Packet> later(std::chrono::milliseconds step) {
        now += step;
        std::vector<Packet> out;
        stack.tick(now, out);
        return out;
    }

    // The handshake with the test server, done; the flow's id.
    std::uint32_t open(std::uint16_t window = 65535, std::uint16_t mss = 1000) {
        // The client starts at 100, and its SYN takes one sequence number, so the stack must
        // acknowledge 101, where the client's data begins.
        const auto synAck = send(tcp(testServer, 80, 100, 0, SYN, "", window, mss));
        EXPECT_EQ(synAck.size(), 1u);
        // Returns 0 as the failure value, which no first flow can have because ids start at 1. It
        // also guards the index below.
        if (synAck.size() != 1) return 0;
        EXPECT_EQ(flagsOf(synAck[0]), SYN | ACK);
        EXPECT_EQ(be32(synAck[0], 28), 101u);
        // The server's SYN takes one number as well, so its first data byte follows the number in
        // the SYN-ACK.
        server = be32(synAck[0], 24) + 1;
        EXPECT_TRUE(send(tcp(testServer, 80, 101, server, ACK, "", window)).empty());
        const auto events = stack.takeEvents();
        // Exactly one event is expected, so a test must take earlier events before it calls
        // open().
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? 0 : events[0].flow;
    }

    // A fixed seed, so that a failing run can be repeated.
    TunStack stack{TunStack::Limits{}, 1};
    Clock::time_point now{};
    std::uint32_t server = 0;  // the next sequence number of the server's side
};

TEST_F(TunStackTest, EchoIsAnsweredInsideTheTestNetworkAndUnreachableOutside) {
    const struct {
        IPv4 to;
        std::uint8_t type, code;
    } cases[] = {{testServer, 0, 0}, {{203, 0, 113, 200}, 0, 0}, {outside, 3, 1}, {{203, 0, 114, 1}, 3, 1}};
    // Type 0 is an echo reply; type 3 with code 1 is host unreachable.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.to[3]));
        const Packet request = echo(c.to, 0x1234, 9);
        const auto out = send(request);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][20], c.type);
        EXPECT_EQ(out[0][21], c.code);
        EXPECT_TRUE(std::equal(c.to.begin(), c.to.end(), out[0].begin() + 12)) << "from the address asked";
        EXPECT_TRUE(std::equal(user.begin(), user.end(), out[0].begin() + 16));
        if (c.type == 0) {
            // The comparison starts at 24 because the type and the checksum, in bytes 20 to 23,
            // must differ between request and reply.
            EXPECT_EQ(Packet(out[0].begin() + 24, out[0].end()), Packet(request.begin() + 24, request.end()))
                << "id, sequence and data come back";
        } else {
            // The ICMP error has 8 bytes of its own after the IP header, so the quote starts at
            // 28. It is 28 bytes long: the request's 20-byte header and 8 bytes of its payload.
            EXPECT_EQ(Packet(out[0].begin() + 28, out[0].end()), Packet(request.begin(), request.begin() + 28))
                << "the request's header and eight bytes are quoted";
        }
    }
}

TEST_F(TunStackTest, WhatIsNotServedIsRefusedAtOnce) {
    // A SYN counts as one and so does each data byte, so the reset acknowledges 500 + 1 = 501, or
    // 502 when the SYN carries "x". A segment with ACK gets a bare reset whose sequence number is
    // the one it acknowledged, 777.
    const struct {
        const char* what;
        Packet packet;
        std::uint8_t icmpCode;  // for UDP
        std::uint8_t flags;     // for TCP
        std::uint32_t seq, ack;
    } cases[] = {
        {"SYN to another port", tcp(testServer, 81, 500, 0, SYN), 0, RST | ACK, 0, 501},
        {"SYN beyond the test network", tcp(outside, 80, 500, 0, SYN, "x"), 0, RST | ACK, 0, 502},
        {"ACK of no flow", tcp(testServer, 80, 500, 777, ACK, "data"), 0, RST, 777, 0},
        {"UDP in the test network", udp(testServer, 53), 3, 0, 0, 0},
        {"UDP beyond it", udp(outside, 53), 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = send(c.packet);
        ASSERT_EQ(out.size(), 1u);
        if (c.packet[9] == 17) {
            EXPECT_EQ(out[0][20], 3);
            EXPECT_EQ(out[0][21], c.icmpCode);
        } else {
            EXPECT_EQ(flagsOf(out[0]), c.flags);
            EXPECT_EQ(be32(out[0], 24), c.seq);
            EXPECT_EQ(be32(out[0], 28), c.ack);
        }
    }
    // Answering a reset with a reset could make two ends reply to each other without end.
    EXPECT_TRUE(send(tcp(outside, 80, 1, 0, RST)).empty()) << "a reset is never answered";
    EXPECT_EQ(stack.flowCount(), 0u);
}

// Each packet is broken in one way; none may get an answer or leave a flow.
TEST_F(TunStackTest, MalformedPacketsAreDropped) {
    const Packet syn = tcp(testServer, 80, 1, 0, SYN);
    // Takes a copy, so one good packet can serve as the base of many cases.
    const auto broken = [&](const Packet& base, auto change) {
        Packet p = base;
        change(p);
        return p;
    };
    // Some cases keep their checksum valid so that another check must drop them. In "echo too
    // short", 0x0800 + 0xf7ff is 0xffff. In "an echo reply", the type falls from 8 to 0, which
    // lowers the sum by 0x0800, so the checksum's high byte rises by 8.
    const struct {
        const char* what;
        Packet packet;
    } cases[] = {
        {"empty", {}},
        {"shorter than a header", Packet(syn.begin(), syn.begin() + 19)},
        {"IPv6", broken(syn, [](Packet& p) { p[0] = 0x60; })},
        {"header length 16", broken(syn, [](Packet& p) { p[0] = 0x44; })},
        {"header longer than the packet", broken(syn, [](Packet& p) { p[0] = 0x4f; })},
        {"total length beyond the packet", broken(syn, [](Packet& p) { put16(p, 2, p.size() + 1); })},
        {"total length inside the header", broken(syn, [](Packet& p) { put16(p, 2, 19); })},
        {"IP checksum", broken(syn, [](Packet& p) { p[10] ^= 1; })},
        {"more fragments", broken(syn, [](Packet& p) { p[6] |= 0x20; })},
        {"a later fragment", broken(syn, [](Packet& p) { p[7] = 1; })},
        {"from 0.0.0.0", ip({0, 0, 0, 0}, testServer, 6, Packet(syn.begin() + 20, syn.end()))},
        {"to a multicast group", echo({224, 0, 0, 1})},
        {"echo too short", ip(user, testServer, 1, {8, 0, 0xf7, 0xff})},
        {"echo checksum", broken(echo(testServer), [](Packet& p) { p[22] ^= 1; })},
        {"an echo reply", broken(echo(testServer), [](Packet& p) { p[20] = 0, p[22] += 8; })},
        {"TCP shorter than its header", ip(user, testServer, 6, Packet(syn.begin() + 20, syn.begin() + 39))},
        {"TCP data offset 16", broken(syn, [](Packet& p) { p[32] = 0x40; })},
        {"TCP data offset beyond the segment", broken(syn, [](Packet& p) { p[32] = 0xf0; })},
        {"TCP checksum", broken(syn, [](Packet& p) { p[37] ^= 1; })},
        {"UDP shorter than its header", ip(user, testServer, 17, {0, 1, 0, 53})},
        {"UDP length beyond the datagram", broken(udp(testServer, 53), [](Packet& p) { put16(p, 24, 13); })},
        {"UDP length below 8", broken(udp(testServer, 53), [](Packet& p) { put16(p, 24, 7); })},
        {"UDP checksum", broken(udp(testServer, 53), [](Packet& p) { p[26] ^= 1; })},
        {"another protocol", ip(user, testServer, 47, Packet(8))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(send(c.packet).empty());
        EXPECT_TRUE(stack.takeEvents().empty());
        EXPECT_EQ(stack.flowCount(), 0u);
    }
}

// Random bytes and random changes of good packets: whatever comes back is
// well formed, and the flows stay within their bound.
TEST_F(TunStackTest, RandomPacketsNeverBreakIt) {
    TunStack::Limits limits;
    // A low bound, because changed source addresses and ports can each start another flow.
    limits.flows = 8;
    stack = TunStack(limits, 2);
    std::mt19937 random(3);
    const Packet seeds[] = {tcp(testServer, 80, 1, 0, SYN, "", 65535, 1460), tcp(testServer, 80, 2, 5, ACK, "GET /"),
                            echo(testServer), udp(testServer, 53)};
    for (int round = 0; round < 20000; ++round) {
        Packet p;
        if (round % 4 == 0) {
            // Lengths run from 0 to 79, so empty packets and cut headers occur too.
            p.resize(random() % 80);
            for (auto& byte : p) byte = static_cast<std::uint8_t>(random());
        } else {
            p = seeds[random() % std::size(seeds)];
            // One to three bit flips, which may hit the same bit twice and cancel out.
            for (int flips = 1 + random() % 3; flips > 0; --flips) p[random() % p.size()] ^= 1u << (random() % 8);
            // Some keep valid checksums so that they get past them.
            if (round % 3 == 0) {
                // The field is cleared first because the sum covers it. Only the IP header is
                // repaired; a change in the payload still meets the TCP, UDP or ICMP checksum.
                p[10] = p[11] = 0;
                put16(p, 10, static_cast<std::uint16_t>(~checksumFinish(checksumAdd({p.data(), 20}))));
            }
        }
        send(p);
        // Over 20000 rounds this adds up to 200 steps, 20 seconds, enough for half-open flows to
        // reach their 5-second limit while packets still arrive.
        if (round % 100 == 0) later(100ms);
        stack.takeEvents();
        ASSERT_LE(stack.flowCount(), limits.flows);
    }
}

TEST_F(TunStackTest, CarriesAnExchangeWithinTheClientsMssAndWindowAndCloses) {
    const std::uint32_t flow = open(/*window=*/250, /*mss=*/100);
    ASSERT_NE(flow, 0u);
    // 0x08 is PSH. The request is 18 bytes long, so the acknowledgement moves from 101 to 119.
    const auto acked = send(tcp(testServer, 80, 101, server, ACK | 0x08, "GET / HTTP/1.1\r\n\r\n", 250));
    ASSERT_EQ(acked.size(), 1u);
    EXPECT_EQ(be32(acked[0], 28), 101u + 18);
    EXPECT_EQ(stack.pending(flow), "GET / HTTP/1.1\r\n\r\n");
    std::vector<Packet> out;
    stack.consumed(flow, 18, out);

    const std::string page(400, 'p');
    // 400 bytes meet a window of 250 and an MSS of 100, so segments of 100, 100 and 50 go out and
    // 150 bytes wait. The FIN must wait behind them.
    stack.fromUpstream(flow, {reinterpret_cast<const std::uint8_t*>(page.data()), page.size()}, now, out);
    stack.upstreamFinished(flow, now, out);
    std::string received;
    for (const auto& segment : out) {
        EXPECT_TRUE(wellFormed(segment));
        EXPECT_LE(dataOf(segment).size(), 100u) << "the client's MSS";
        received += dataOf(segment);
    }
    EXPECT_EQ(received.size(), 250u) << "no more than the client's window";
    // `out` was also passed to consumed(), so three segments in all means that neither it nor
    // upstreamFinished() sent one here.
    EXPECT_EQ(out.size(), 3u);

    // The client takes all it got and opens its window again: the rest, then the FIN.
    out = send(tcp(testServer, 80, 119, server + 250, ACK, "", 1000));
    for (const auto& segment : out) received += dataOf(segment);
    EXPECT_EQ(received, page);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(flagsOf(out.back()), FIN | ACK);
    // The FIN carries the number after the last data byte, so it travels alone; attached to the
    // last 50 bytes it would show server + 350.
    EXPECT_EQ(be32(out.back(), 24), server + 400);

    // Our FIN takes one number, hence 401. With both FINs seen and ours acknowledged, the flow is
    // removed at once, with no waiting period.
    EXPECT_EQ(send(tcp(testServer, 80, 119, server + 401, FIN | ACK, "", 1000)).size(), 1u) << "the FIN acknowledged";
    EXPECT_EQ(stack.flowCount(), 0u);
    const auto events = stack.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, TunStack::Event::closed);
}

TEST_F(TunStackTest, LostSegmentsAreSentAgainAndAFlowThatNeverAnswersEnds) {
    const std::uint32_t flow = open();
    std::vector<Packet> out;
    stack.fromUpstream(flow, {reinterpret_cast<const std::uint8_t*>("answer"), 6}, now, out);
    ASSERT_EQ(out.size(), 1u);
    // Just past the default retransmit time of 300 ms. The same sequence number shows that the old
    // bytes are repeated, not new ones sent.
    const auto again = later(350ms);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(be32(again[0], 24), server);
    EXPECT_EQ(dataOf(again[0]), "answer");

    // Up to 60 seconds in steps of 2, beyond the 30-second idle limit, so the flow must end
    // whether that or the retry count comes first.
    for (int i = 0; i < 30 && stack.flowCount() > 0; ++i) later(2s);
    EXPECT_EQ(stack.flowCount(), 0u);
    const auto events = stack.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, TunStack::Event::closed);
}

TEST_F(TunStackTest, HoldsNoMoreThanItsBoundsOfFlowsAndBytes) {
    TunStack::Limits limits;
    limits.flows = 3;
    limits.receiveWindow = 10;
    stack = TunStack(limits, 1);
    // Each source port is a flow of its own. None completes its handshake, yet each takes up one
    // of the three places.
    for (std::uint16_t port = 1; port <= 3; ++port)
        EXPECT_EQ(flagsOf(send(tcp(testServer, 80, 1, 0, SYN, "", 65535, 0, port)).at(0)), SYN | ACK);
    const auto refused = send(tcp(testServer, 80, 1, 0, SYN, "", 65535, 0, 4));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(flagsOf(refused[0]), RST | ACK);
    const auto events = stack.takeEvents();
    // The refusal is the only event: a SYN alone does not report a flow as opened.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_STREQ(events[0].reason, "too many flows at once");

    // A handshake left half done ends after its limit.
    later(5s);
    EXPECT_EQ(stack.flowCount(), 0u);

    // open() accepts only one event, so the three handshakes that timed out must have left none.
    // It also shows that their places are free again.
    const std::uint32_t flow = open();
    const auto acked = send(tcp(testServer, 80, 101, server, ACK, std::string(25, 'x')));
    ASSERT_EQ(acked.size(), 1u);
    // Of 25 bytes the first 10 fit, so 101 + 10 is acknowledged. The other 15 are not, and stay
    // the client's to send again.
    EXPECT_EQ(be32(acked[0], 28), 111u) << "only the window's bytes are taken";
    EXPECT_EQ(be16(acked[0], 34), 0u) << "and the window is shut";
    EXPECT_EQ(stack.pending(flow).size(), 10u);
}

// IPv6 is refused at once rather than left to time out.
Packet ip6(std::uint8_t protocol, Packet payload, std::size_t checksumAt, std::uint8_t destinationFirst = 0x20) {
    // `payload` is taken by value because its checksum is written into it, at `checksumAt`: 16 for
    // TCP, 2 for ICMPv6, 6 for UDP. Those two bytes must be zero on entry.
    Packet p(40);
    p[0] = 0x60;
    put16(p, 4, payload.size());
    p[6] = protocol;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 0x23;                             // fd00::23
    p[24] = destinationFirst, p[25] = 0x01, p[39] = 0x10;  // 2001::10
    // The IPv6 pseudo header is both addresses, a 32-bit length, three zeros and the protocol.
    // Unlike ICMP for IPv4, ICMPv6 is covered by it too. Each part before the payload has an even
    // length, so the sums can be chained.
    std::uint32_t sum = checksumAdd({p.data() + 8, 32});
    const std::uint8_t tail[] = {
        0, 0,       static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size()), 0, 0,
        0, protocol};
    sum = checksumAdd(payload, checksumAdd(tail, sum));
    put16(payload, checksumAt, static_cast<std::uint16_t>(~checksumFinish(sum)));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST_F(TunStackTest, IPv6IsRefusedAtOnce) {
    Packet syn(20);
    put16(syn, 0, 40000), put16(syn, 2, 80), put32(syn, 4, 9), syn[12] = 0x50, syn[13] = SYN;
    Packet echoRequest{128, 0, 0, 0, 0, 1, 0, 1};
    Packet datagram{0x9c, 0x40, 0, 53, 0, 8, 0, 0};
    // A `protocol` of 0 marks a packet that must get no answer. Refused UDP expects 58, since the
    // refusal is an ICMPv6 message, and type 1 is destination unreachable. An ICMPv6 error is
    // itself left unanswered, so that errors do not breed errors.
    const struct {
        const char* what;
        Packet packet;
        std::uint8_t protocol, type;  // what comes back, type or TCP flags
    } cases[] = {
        {"TCP", ip6(6, syn, 16), 6, RST | ACK},
        {"echo", ip6(58, echoRequest, 2), 58, 1},
        {"UDP", ip6(17, datagram, 6), 58, 1},
        {"to a multicast group", ip6(58, echoRequest, 2, 0xff), 0, 0},
        {"an ICMPv6 error", ip6(58, Packet{1, 0, 0, 0, 0, 0, 0, 0}, 2), 0, 0},
        {"a bad checksum",
         [&] {
             Packet p = ip6(6, syn, 16);
             // Byte 45 lies in the TCP sequence number, so the packet keeps its form and only the
             // checksum no longer fits.
             p[45] ^= 1;
             return p;
         }(),
         0, 0},
        {"a payload length beyond the packet",
         [&] {
             Packet p = ip6(6, syn, 16);
             // The segment has 20 bytes, so 21 claims one more than was sent.
             put16(p, 4, 21);
             return p;
         }(),
         0, 0},
        {"shorter than a header", Packet{0x60, 0, 0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Packet> out;
        stack.receive(c.packet, now, out);
        if (c.protocol == 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        const Packet& reply = out[0];
        // 40 header bytes plus the 8 of the smallest ICMPv6 error; stops before the reads below if
        // the reply is shorter.
        ASSERT_GE(reply.size(), 48u);
        EXPECT_EQ(reply[6], c.protocol);
        EXPECT_EQ(be16(reply, 4), reply.size() - 40);
        EXPECT_TRUE(std::equal(reply.begin() + 8, reply.begin() + 24, c.packet.begin() + 24))
            << "from the address asked";
        // The same pseudo header as in ip6(), built from the reply's own fields. The stored
        // checksum is included this time, so the sum must be 0xffff.
        std::uint32_t sum = checksumAdd({reply.data() + 8, 32});
        const std::uint8_t tail[] = {0,
                                     0,
                                     static_cast<std::uint8_t>((reply.size() - 40) >> 8),
                                     static_cast<std::uint8_t>(reply.size() - 40),
                                     0,
                                     0,
                                     0,
                                     reply[6]};
        EXPECT_EQ(checksumFinish(checksumAdd({reply.data() + 40, reply.size() - 40}, checksumAdd(tail, sum))), 0xffff);
        // TCP flags are at 40 + 13, the ICMPv6 type is the first byte after the header.
        EXPECT_EQ(reply[6] == 6 ? reply[53] : reply[40], c.type);
        if (reply[6] == 6) {
            // The SYN had sequence number 9 and counts as one.
            EXPECT_EQ(be32(reply, 48), 10u) << "acknowledges the SYN";
        }
    }
}

}  // namespace
}  // namespace velmorandi::sim
