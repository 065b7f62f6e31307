/*
 * A small IP stack that works on packets in memory: receive() checks one packet and appends the
 * answers to `out`, which the caller has to deliver. TCP connections to the one served address and
 * port become flows; other TCP, UDP and IPv6 is refused, and IPv4 echo requests are answered or
 * refused by destination. A flow holds two buffers: toServer, filled by served() and drained
 * through pending() and consumed(), and toClient, filled by fromUpstream() and sent by flush().
 * The caller collects takeEvents() to learn of flows and calls tick() by nextDeadline() for
 * retransmissions and timeouts.
 */
#include "sim/ruvo/tun_stack.hpp"

#include <algorithm>
#include <utility>

#include "sim/ruvo/test_network.hpp"

namespace velmorandi::sim {
namespace {

constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
constexpr std::uint8_t icmpProtocol = 1, tcpProtocol = 6, udpProtocol = 17;
// 1460 bytes plus 20 of IP header and 20 of TCP header make a 1500-byte packet.
constexpr std::uint16_t ourMss = 1460;

// These readers and writers do no bounds check; callers compare sizes first. Bytes 0x05 0xb4 read
// as 1460.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The cast comes before the shift because a byte promotes to a signed int, where 0x80 shifted
    // by 24 would not fit.
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}
void put16(Packet& packet, std::size_t at, std::uint16_t value) {
    packet[at] = static_cast<std::uint8_t>(value >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(value);
}
void put32(Packet& packet, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        packet[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
IPv4 addressAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

// Sequence numbers wrap: a comes before b.
bool before(std::uint32_t a, std::uint32_t b) {
    // The wrapped difference is read as signed, which orders values less than 2^31 apart. For a =
    // 0xfffffff0 and b = 0x10 the difference is 0xffffffe0, or -32, so a comes first although it
    // is the larger number.
    return static_cast<std::int32_t>(a - b) < 0;
}

std::uint32_t pseudoHeaderSum(const IPv4& source, const IPv4& destination, std::uint8_t protocol, std::size_t length) {
    const std::uint8_t header[] = {source[0],
                                   source[1],
                                   source[2],
                                   source[3],
                                   destination[0],
                                   destination[1],
                                   destination[2],
                                   destination[3],
                                   0,
                                   protocol,
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)};
    // The header is 12 bytes, an even count, so the segment's sum can be continued from this one
    // without shifting its byte pairs.
    return checksumAdd(header);
}

// An IPv4 packet around `payload`, its header checksum set; the payload's
// own checksum is the caller's.
Packet ipPacket(const IPv4& source, const IPv4& destination, std::uint8_t protocol, std::size_t payloadSize) {
    Packet packet(20 + payloadSize);
    // Version 4 and a header of five 32-bit words, so without options the payload always begins at
    // byte 20.
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    put16(packet, 6, 0x4000);  // don't fragment
    packet[8] = 64;
    packet[9] = protocol;
    std::copy(source.begin(), source.end(), packet.begin() + 12);
    std::copy(destination.begin(), destination.end(), packet.begin() + 16);
    // Computed last, over the finished header and while the checksum field itself is still zero.
    put16(packet, 10, static_cast<std::uint16_t>(~checksumFinish(checksumAdd({packet.data(), 20}))));
    return packet;
}

Packet tcpPacket(const Endpoint& from, const Endpoint& to, std::uint32_t seq, std::uint32_t acknowledged,
                 std::uint8_t flags, std::uint16_t window, std::span<const std::uint8_t> payload, bool withMss) {
    const std::size_t header = withMss ? 24 : 20;
    Packet packet = ipPacket(from.address, to.address, tcpProtocol, header + payload.size());
    put16(packet, 20, from.port);
    put16(packet, 22, to.port);
    put32(packet, 24, seq);
    put32(packet, 28, acknowledged);
    // The header length in 32-bit words goes in the upper four bits: 20 bytes give 0x50, and 24
    // with the MSS option give 0x60.
    packet[32] = static_cast<std::uint8_t>(header / 4 << 4);
    packet[33] = flags;
    put16(packet, 34, window);
    if (withMss) {
        packet[40] = 2;
        packet[41] = 4;
        put16(packet, 42, ourMss);
    }
    std::copy(payload.begin(), payload.end(), packet.begin() + 20 + static_cast<std::ptrdiff_t>(header));
    // The checksum field, bytes 36 and 37 of the packet, is still zero here, as the sum over the
    // segment needs.
    const std::span<const std::uint8_t> segment{packet.data() + 20, packet.size() - 20};
    const auto sum = checksumAdd(segment, pseudoHeaderSum(from.address, to.address, tcpProtocol, segment.size()));
    put16(packet, 36, static_cast<std::uint16_t>(~checksumFinish(sum)));
    return packet;
}

// ICMP destination unreachable about `original`: its header and the first
// eight bytes of what it carried.
Packet unreachable(std::span<const std::uint8_t> original, std::size_t headerSize, std::uint8_t code) {
    const std::size_t quoted = std::min(original.size(), headerSize + 8);
    // Swapped against the original: the answer appears to come from the address the client tried
    // to reach, and goes to the client.
    const IPv4 source = addressAt(original, 16), destination = addressAt(original, 12);
    Packet packet = ipPacket(source, destination, icmpProtocol, 8 + quoted);
    packet[20] = 3;
    packet[21] = code;
    std::copy_n(original.begin(), quoted, packet.begin() + 28);
    put16(packet, 22, static_cast<std::uint16_t>(~checksumFinish(checksumAdd({packet.data() + 20, 8 + quoted}))));
    return packet;
}

// The client's MSS option, within bounds; 536 when it sends none.
std::uint16_t clientMss(std::span<const std::uint8_t> options) {
    std::uint16_t mss = 536;
    for (std::size_t i = 0; i < options.size();) {
        const std::uint8_t kind = options[i];
        if (kind == 0) break;
        // Kind 1 is padding of a single byte and has no length byte, unlike the options handled
        // below.
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= options.size()) break;
        const std::size_t length = options[i + 1];
        // A length below 2 cannot cover its own kind and length bytes, and 0 would keep the loop
        // on the same option forever.
        if (length < 2 || i + length > options.size()) break;
        if (kind == 2 && length == 4) mss = be16(options, i + 2);
        i += length;
    }
    // The lower bound keeps a tiny or zero value from making flush() send minute segments or none
    // at all; the upper one holds our packets to 1500 bytes.
    return std::clamp<std::uint16_t>(mss, 64, ourMss);
}

// IPv6 is not carried: what reaches the device is refused at once, TCP with
// a reset and the rest with ICMPv6 destination unreachable (no route).
constexpr std::uint8_t icmpv6Protocol = 58;

std::uint32_t pseudoHeaderSum6(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                               std::uint8_t protocol, std::size_t length) {
    const std::uint8_t tail[] = {static_cast<std::uint8_t>(length >> 24),
                                 static_cast<std::uint8_t>(length >> 16),
                                 static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length),
                                 0,
                                 0,
                                 0,
                                 protocol};
    // Chaining works because each address has 16 bytes: checksumAdd pads an odd tail with zero, so
    // only the last piece of a chain may have an odd length.
    return checksumAdd(tail, checksumAdd(destination, checksumAdd(source)));
}

Packet ip6Packet(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination, std::uint8_t protocol,
                 std::span<const std::uint8_t> payload, std::size_t checksumAt) {
    Packet packet(40 + payload.size());
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint16_t>(payload.size()));
    packet[6] = protocol;
    packet[7] = 64;
    std::copy(source.begin(), source.end(), packet.begin() + 8);
    std::copy(destination.begin(), destination.end(), packet.begin() + 24);
    std::copy(payload.begin(), payload.end(), packet.begin() + 40);
    const auto sum = checksumAdd({packet.data() + 40, payload.size()},
                                 pseudoHeaderSum6(source, destination, protocol, payload.size()));
    // The payload must arrive with its checksum field zero, as it was summed along with the rest.
    // `checksumAt` is that field's offset in the payload: 16 for TCP, 2 for ICMPv6.
    put16(packet, 40 + checksumAt, static_cast<std::uint16_t>(~checksumFinish(sum)));
    return packet;
}

void refuse6(std::span<const std::uint8_t> packet, std::vector<Packet>& out) {
    if (packet.size() < 40) return;
    const std::size_t length = be16(packet, 4);
    if (length > packet.size() - 40) return;
    packet = packet.subspan(0, 40 + length);
    const auto source = packet.subspan(8, 16), destination = packet.subspan(24, 16);
    const bool unspecified = std::all_of(source.begin(), source.end(), [](std::uint8_t b) { return b == 0; });
    // The answer goes to the source and is sent from the destination, so neither may be multicast,
    // and the source may not be the all-zero address.
    if (unspecified || source[0] == 0xff || destination[0] == 0xff) return;
    const std::uint8_t protocol = packet[6];
    const auto payload = packet.subspan(40);
    if (protocol != tcpProtocol && protocol != udpProtocol && protocol != icmpv6Protocol) return;
    if (payload.size() < 8 ||
        checksumFinish(checksumAdd(payload, pseudoHeaderSum6(source, destination, protocol, payload.size()))) != 0xffff)
        return;
    if (protocol == tcpProtocol) {
        // A reset is never answered with a reset, or two ends could go on refusing each other.
        if (payload.size() < 20 || (payload[13] & rst)) return;
        const std::size_t offset = static_cast<std::size_t>(payload[12] >> 4) * 4;
        if (offset < 20 || offset > payload.size()) return;
        const std::uint8_t flags = payload[13];
        Packet reset(20);
        std::copy_n(payload.begin() + 2, 2, reset.begin());
        std::copy_n(payload.begin(), 2, reset.begin() + 2);
        // A segment with ACK tells which sequence number its sender expects next, so the reset
        // uses that. Without ACK the reset has sequence 0 and acknowledges all the segment
        // occupied: a bare SYN with sequence 1000 gets 1001.
        if (flags & ack) {
            std::copy_n(payload.begin() + 8, 4, reset.begin() + 4);
            reset[13] = rst;
        } else {
            const std::uint32_t length = static_cast<std::uint32_t>(payload.size() - offset) +
                                         ((flags & syn) ? 1u : 0u) + ((flags & fin) ? 1u : 0u);
            put32(reset, 8, be32(payload, 4) + length);
            reset[13] = rst | ack;
        }
        reset[12] = 5 << 4;
        out.push_back(ip6Packet(destination, source, tcpProtocol, reset, 16));
        return;
    }
    // Only an echo request among ICMPv6 messages gets an answer, so that an
    // error never answers an error.
    if (protocol == icmpv6Protocol && payload[0] != 128) return;
    Packet message(8);
    message[0] = 1;  // destination unreachable, no route
    // The new IPv6 header (40) and the ICMPv6 header (8) take 48 bytes, so the whole error stays
    // within 1280, the MTU that every IPv6 link must carry.
    const std::size_t quoted = std::min<std::size_t>(packet.size(), 1280 - 48);
    message.insert(message.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(quoted));
    out.push_back(ip6Packet(destination, source, icmpv6Protocol, message, 2));
}

bool usableSource(const IPv4& address) {
    return address[0] != 0 && address[0] != 127 && address[0] < 224;
}

}  // namespace

std::string endpointText(const Endpoint& endpoint) {
    return std::to_string(endpoint.address[0]) + "." + std::to_string(endpoint.address[1]) + "." +
           std::to_string(endpoint.address[2]) + "." + std::to_string(endpoint.address[3]) + ":" +
           std::to_string(endpoint.port);
}

// Adds big-endian 16-bit words to a running sum and folds the carries back in, so the result fits
// 16 bits and can be passed in again. An odd last byte counts as the high half of a word: 01 02 03
// gives 0x0102 + 0x0300 = 0x0402.
std::uint32_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// Returns the sum without inverting it. Writers store its complement; readers sum the data with
// the stored checksum included and expect 0xffff.
std::uint16_t checksumFinish(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

TunStack::TunStack() : TunStack(Limits{}) {}

TunStack::TunStack(Limits limits, std::uint32_t seed) : limits_(limits), random_(seed) {}

void TunStack::receive(std::span<const std::uint8_t> packet, Clock::time_point now, std::vector<Packet>& out) {
    if (!packet.empty() && packet[0] >> 4 == 6) {
        refuse6(packet, out);
        return;
    }
    if (packet.size() < 20 || packet[0] >> 4 != 4) return;
    const std::size_t headerSize = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    const std::size_t total = be16(packet, 2);
    // The total length may be less than what was read, and the packet is cut to it below, but it
    // may not claim more than is there.
    if (headerSize < 20 || total < headerSize || total > packet.size()) return;
    // The mask covers the more-fragments bit and the 13-bit offset but not don't-fragment
    // (0x4000), so a packet with only that bit set passes.
    if ((be16(packet, 6) & 0x3fff) != 0) return;  // a fragment
    if (checksumFinish(checksumAdd(packet.subspan(0, headerSize))) != 0xffff) return;
    packet = packet.subspan(0, total);
    const IPv4 source = addressAt(packet, 12), destination = addressAt(packet, 16);
    if (!usableSource(source) || destination[0] >= 224 || destination[0] == 0) return;
    const auto payload = packet.subspan(headerSize);

    switch (packet[9]) {
        case icmpProtocol:
            if (payload.size() < 8 || checksumFinish(checksumAdd(payload)) != 0xffff) return;
            if (payload[0] != 8 || payload[1] != 0) return;  // only echo requests get an answer
            if (!testnet::inNetwork(destination)) {
                out.push_back(unreachable(packet, headerSize, 1));
                return;
            }
            {
                Packet reply = ipPacket(destination, source, icmpProtocol, payload.size());
                // The whole message is copied, so identifier, sequence and data return unchanged.
                // Only the type becomes 0 (echo reply), and the checksum is cleared before it is
                // computed anew.
                std::copy(payload.begin(), payload.end(), reply.begin() + 20);
                reply[20] = 0;
                put16(reply, 22, 0);
                put16(reply, 22,
                      static_cast<std::uint16_t>(~checksumFinish(checksumAdd({reply.data() + 20, payload.size()}))));
                out.push_back(std::move(reply));
            }
            return;
        case udpProtocol: {
            if (payload.size() < 8) return;
            const std::size_t length = be16(payload, 4);
            if (length < 8 || length > payload.size()) return;
            // Over IPv4 a UDP checksum of zero means that the sender computed none, so there is
            // nothing to verify.
            if (be16(payload, 6) != 0 &&
                checksumFinish(checksumAdd(payload.subspan(0, length),
                                           pseudoHeaderSum(source, destination, udpProtocol, length))) != 0xffff)
                return;
            events_.push_back({Event::refused, 0, {source, be16(payload, 0)}, {destination, be16(payload, 2)}, "udp"});
            // Code 3 is port unreachable, for an address inside the test network; code 1 is host
            // unreachable, for the others.
            out.push_back(unreachable(packet, headerSize, testnet::inNetwork(destination) ? 3 : 1));
            return;
        }
        case tcpProtocol:
            tcp(source, destination, payload, now, out);
            return;
        default:
            return;
    }
}

void TunStack::tcp(const IPv4& source, const IPv4& destination, std::span<const std::uint8_t> segment,
                   Clock::time_point now, std::vector<Packet>& out) {
    if (segment.size() < 20) return;
    const std::size_t offset = static_cast<std::size_t>(segment[12] >> 4) * 4;
    if (offset < 20 || offset > segment.size()) return;
    if (checksumFinish(checksumAdd(segment, pseudoHeaderSum(source, destination, tcpProtocol, segment.size()))) !=
        0xffff)
        return;
    const Endpoint client{source, be16(segment, 0)}, server{destination, be16(segment, 2)};
    const std::uint32_t seq = be32(segment, 4), acknowledged = be32(segment, 8);
    const std::uint8_t flags = segment[13];
    const std::uint16_t window = be16(segment, 14);
    const auto payload = segment.subspan(offset);

    // Flows are keyed by the client's endpoint alone. That is enough because only one server
    // address and port is served, so no two flows can share a client endpoint.
    const bool servedHere = destination == testnet::serverAddress && server.port == testnet::serverPort;
    auto it = servedHere ? flows_.find(client) : flows_.end();
    if (it != flows_.end()) {
        served(it, seq, acknowledged, flags, window, payload, now, out);
        return;
    }
    if (flags & rst) return;
    const bool opening = (flags & (syn | ack | fin)) == syn;
    if (opening && servedHere && flows_.size() < limits_.flows) {
        Flow flow;
        flow.id = nextId_++;
        // Zero is skipped when the counter wraps, as refused events carry id 0 for want of a flow.
        if (nextId_ == 0) nextId_ = 1;
        flow.client = client;
        flow.server = server;
        // The SYN itself takes one sequence number, so the first data byte is expected at seq + 1.
        flow.rcvNxt = seq + 1;
        flow.sndUna = static_cast<std::uint32_t>(random_());
        // The options lie between the fixed 20 bytes and the data offset, which was checked
        // against the segment's size above.
        flow.mss = clientMss(segment.subspan(20, offset - 20));
        flow.peerWindow = window;
        flow.born = flow.lastActivity = now;
        flow.retransmitAt = now + limits_.retransmit;
        byId_[flow.id] = client;
        auto& added = flows_.emplace(client, std::move(flow)).first->second;
        // `this->` is needed because the parameter named segment hides the method. The flow stays
        // in synReceived until served() sees the client's acknowledgement, and until then tick()
        // repeats this SYN-ACK.
        this->segment(added, added.sndUna, syn | ack, {}, out, true);
        return;
    }
    // Refused at once, so that the client does not wait for an answer.
    if (opening) {
        // Only an attempt to open a connection is reported; a stray segment of an unknown
        // connection is reset without an event.
        events_.push_back({Event::refused, 0, client, server, "tcp"});
        if (servedHere)
            events_.back().reason = "too many flows at once";
        else if (testnet::inNetwork(destination))
            events_.back().reason = "the test server has only port 80";
    }
    const std::uint32_t length =
        static_cast<std::uint32_t>(payload.size()) + ((flags & syn) ? 1u : 0u) + ((flags & fin) ? 1u : 0u);
    if (flags & ack)
        out.push_back(tcpPacket(server, client, acknowledged, 0, rst, 0, {}, false));
    else
        out.push_back(tcpPacket(server, client, 0, seq + length, rst | ack, 0, {}, false));
}

// Handles a segment of a known flow in a fixed order: reset, SYN, acknowledgement, then data and
// FIN. `it` may be removed on the way, so neither it nor `flow` may be used after remove().
void TunStack::served(Flows::iterator it, std::uint32_t seq, std::uint32_t acknowledged, std::uint8_t flags,
                      std::uint16_t window, std::span<const std::uint8_t> payload, Clock::time_point now,
                      std::vector<Packet>& out) {
    Flow& flow = it->second;
    flow.lastActivity = now;
    if (flags & rst) {
        // A reset counts only if its sequence number lies from rcvNxt up to rcvNxt +
        // receiveWindow, so a late one from an earlier connection on the same port is unlikely to
        // end this flow.
        if (!before(seq, flow.rcvNxt) &&
            before(seq, flow.rcvNxt + static_cast<std::uint32_t>(limits_.receiveWindow) + 1))
            remove(it);
        return;
    }
    if (flags & syn) {
        // The same SYN again means that our SYN-ACK was lost or slow, so it is repeated with the
        // same sequence number. Another SYN only gets an acknowledgement of the present state.
        if (flow.state == State::synReceived && seq + 1 == flow.rcvNxt)
            segment(flow, flow.sndUna, syn | ack, {}, out, true);
        else
            ackNow(flow, out);
        return;
    }
    if (!(flags & ack)) return;

    const std::uint32_t next = flow.state == State::synReceived
                                   ? flow.sndUna + 1
                                   : flow.sndUna + static_cast<std::uint32_t>(flow.sent) + (flow.finSent ? 1 : 0);
    if (before(next, acknowledged)) {  // acknowledges what was never sent
        ackNow(flow, out);
        return;
    }
    if (before(flow.sndUna, acknowledged)) {
        // Unsigned subtraction gives the right count across a wrap. The handshake's ACK with
        // sndUna 5000 acknowledges 5001: the count is 1, our SYN uses it up, and 0 is left for
        // data.
        std::uint32_t count = acknowledged - flow.sndUna;
        if (flow.state == State::synReceived) {
            flow.state = State::established;
            ++flow.sndUna;
            --count;
            events_.push_back({Event::opened, flow.id, flow.client, flow.server, "tcp"});
        }
        const std::size_t data = std::min<std::size_t>(count, flow.sent);
        flow.toClient.erase(0, data);
        flow.sent -= data;
        flow.sndUna += static_cast<std::uint32_t>(data);
        // What exceeds the data can only be our FIN, which takes one sequence number after the
        // last byte. With 100 bytes and the FIN sent, a count of 101 removes 100 from toClient and
        // marks the FIN acknowledged.
        if (count > data && flow.finSent) {
            flow.finAcked = true;
            ++flow.sndUna;
        }
        // Progress ends the backoff. The timer is cleared here so that flush() can start a fresh
        // one if something is still outstanding.
        flow.retries = 0;
        flow.retransmitAt.reset();
    }
    if (flow.state != State::established) return;
    // Taken as it stands, in bytes: our SYN-ACK carries no window scale option, so no scaling
    // applies.
    flow.peerWindow = window;

    if ((!payload.empty() || (flags & fin)) && !flow.clientFin) {
        // Only the segment that continues the stream exactly is taken. One that begins elsewhere
        // is dropped, and the acknowledgement below tells the client where to resume.
        if (seq == flow.rcvNxt) {
            // toServer never grows beyond receiveWindow, which keeps this subtraction from
            // wrapping. With 1000 bytes open, a 1460-byte payload is taken up to 1000, and the
            // client has to send the remaining 460 again.
            const std::size_t take = std::min(payload.size(), limits_.receiveWindow - flow.toServer.size());
            flow.toServer.append(reinterpret_cast<const char*>(payload.data()), take);
            flow.rcvNxt += static_cast<std::uint32_t>(take);
            // A FIN stands after the payload, so it counts only when the whole payload was taken;
            // otherwise the client's repeat brings it again.
            if (take == payload.size() && (flags & fin)) {
                flow.clientFin = true;
                ++flow.rcvNxt;
            }
        }
        ackNow(flow, out);
    } else if (!payload.empty()) {
        ackNow(flow, out);
    }
    flush(flow, now, out);
    // The flow ends once both FINs are settled, but it must outlive them while toServer still
    // holds bytes for the server. In that case consumed() removes it.
    if (flow.clientFin && flow.finAcked && flow.toServer.empty()) remove(it);
}

// Sends what the client's window allows. toClient begins at sequence sndUna, and its first `sent`
// bytes are in flight; they stay in the buffer until acknowledged, so that tick() can send them
// again.
void TunStack::flush(Flow& flow, Clock::time_point now, std::vector<Packet>& out) {
    if (flow.state != State::established) return;
    const std::size_t window = flow.peerWindow;
    while (flow.sent < flow.toClient.size() && flow.sent < window) {
        // With 4000 bytes queued, an MSS of 1460 and a window of 3000, this sends 1460, 1460 and
        // 80 bytes, and 1000 wait for the window to move.
        const std::size_t count =
            std::min({static_cast<std::size_t>(flow.mss), flow.toClient.size() - flow.sent, window - flow.sent});
        segment(flow, flow.sndUna + static_cast<std::uint32_t>(flow.sent), ack | psh,
                {reinterpret_cast<const std::uint8_t*>(flow.toClient.data()) + flow.sent, count}, out);
        flow.sent += count;
    }
    // The FIN waits for the last queued byte to be sent, since its sequence number follows that
    // byte.
    if (flow.upstreamFin && !flow.finSent && flow.sent == flow.toClient.size()) {
        segment(flow, flow.sndUna + static_cast<std::uint32_t>(flow.sent), fin | ack, {}, out);
        flow.finSent = true;
    }
    const bool outstanding = flow.sent > 0 || (flow.finSent && !flow.finAcked);
    const bool waiting = flow.sent < flow.toClient.size();  // the client's window is closed
    // A timer already running is left alone, or steady traffic from the server would keep
    // postponing a retransmission.
    if ((outstanding || waiting) && !flow.retransmitAt) flow.retransmitAt = now + limits_.retransmit;
    if (!outstanding && !waiting) flow.retransmitAt.reset();
}

void TunStack::segment(Flow& flow, std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload,
                       std::vector<Packet>& out, bool withMss) {
    const std::size_t open = limits_.receiveWindow - flow.toServer.size();
    // Remembered for consumed(), which decides by it whether the client must be told of new room.
    flow.advertised = open;
    // The window field has 16 bits, so a larger opening is announced as 65535.
    out.push_back(tcpPacket(flow.server, flow.client, seq, flow.rcvNxt, flags,
                            static_cast<std::uint16_t>(std::min<std::size_t>(open, 65535)), payload, withMss));
}

void TunStack::ackNow(Flow& flow, std::vector<Packet>& out) {
    const std::uint32_t next = flow.sndUna + static_cast<std::uint32_t>(flow.sent) + (flow.finSent ? 1 : 0);
    segment(flow, flow.state == State::synReceived ? flow.sndUna + 1 : next, ack, {}, out);
}

void TunStack::remove(Flows::iterator it) {
    // A flow that never finished its handshake had no opened event, so it gets no closed event
    // either.
    if (it->second.state == State::established)
        events_.push_back({Event::closed, it->second.id, it->second.client, it->second.server, "tcp"});
    // The id is read through `it`, so this has to come before the flow is erased.
    byId_.erase(it->second.id);
    flows_.erase(it);
}

TunStack::Flow* TunStack::find(std::uint32_t id) {
    const auto at = byId_.find(id);
    if (at == byId_.end()) return nullptr;
    const auto flow = flows_.find(at->second);
    return flow == flows_.end() ? nullptr : &flow->second;
}

const TunStack::Flow* TunStack::find(std::uint32_t id) const {
    // The lookup changes nothing, so the const overload can share it.
    return const_cast<TunStack*>(this)->find(id);
}

void TunStack::tick(Clock::time_point now, std::vector<Packet>& out) {
    for (auto it = flows_.begin(); it != flows_.end();) {
        Flow& flow = it->second;
        // Advanced before anything else, because abort() erases the flow that the iterator pointed
        // to.
        ++it;
        const bool handshakeOver = flow.state == State::synReceived && now - flow.born >= limits_.handshake;
        if (handshakeOver || now - flow.lastActivity >= limits_.idle) {
            abort(flow.id, out);
            continue;
        }
        if (!flow.retransmitAt || now < *flow.retransmitAt) continue;
        if (++flow.retries > limits_.retries) {
            abort(flow.id, out);
            continue;
        }
        // The wait doubles with each try and stops growing at the fourth: 2, 4, 8, 16 and again 16
        // times the base interval.
        flow.retransmitAt = now + limits_.retransmit * (1 << std::min(flow.retries, 4));
        if (flow.state == State::synReceived) {
            segment(flow, flow.sndUna, syn | ack, {}, out, true);
            continue;
        }
        // Go back to the oldest byte not acknowledged; a closed window is
        // probed with one byte.
        flow.sent = 0;
        if (flow.finSent && !flow.finAcked) flow.finSent = false;
        const std::uint32_t window = flow.peerWindow;
        // flush() sends nothing into a zero window, so it is raised to 1 for this call and put
        // back afterwards. The client's answer to that byte shows its current window.
        flow.peerWindow = std::max<std::uint32_t>(window, 1);
        const auto keep = flow.retransmitAt;
        flush(flow, now, out);
        // Keeps the longer wait chosen above, whatever flush() did to the timer.
        flow.retransmitAt = keep;
        flow.peerWindow = window;
    }
}

std::optional<TunStack::Clock::time_point> TunStack::nextDeadline() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    // These are the same three limits that tick() checks. The idle time runs from the client's
    // last segment, as bytes from the server do not touch lastActivity.
    for (const auto& [client, flow] : flows_) {
        if (flow.retransmitAt) consider(*flow.retransmitAt);
        if (flow.state == State::synReceived) consider(flow.born + limits_.handshake);
        consider(flow.lastActivity + limits_.idle);
    }
    return next;
}

std::vector<TunStack::Event> TunStack::takeEvents() {
    // Hands over the events and leaves the list empty, so each one is delivered once.
    return std::exchange(events_, {});
}

// The reference points into the flow: receive() and consumed() change the text behind it, and it
// is gone once the flow is removed. An unknown id gives an empty string.
const std::string& TunStack::pending(std::uint32_t id) const {
    static const std::string none;
    const Flow* flow = find(id);
    return flow ? flow->toServer : none;
}

bool TunStack::clientFinished(std::uint32_t id) const {
    const Flow* flow = find(id);
    // An unknown flow counts as finished, since no more bytes can come from it.
    return !flow || flow->clientFin;
}

void TunStack::consumed(std::uint32_t id, std::size_t count, std::vector<Packet>& out) {
    Flow* flow = find(id);
    if (!flow) return;
    flow->toServer.erase(0, count);
    // An update is sent only when the last announced window was below one MSS and there is now
    // room for a full segment. With a 4096-byte buffer, an MSS of 1460 and 96 bytes announced,
    // that happens once no more than 2636 bytes are held.
    const bool wasClosed = flow->advertised < flow->mss;
    if (wasClosed && limits_.receiveWindow - flow->toServer.size() >= flow->mss) ackNow(*flow, out);
    if (flow->clientFin && flow->finAcked && flow->toServer.empty()) remove(flows_.find(flow->client));
}

std::size_t TunStack::room(std::uint32_t id) const {
    const Flow* flow = find(id);
    // Zero tells the caller not to read from the server now: the flow is gone, already finished on
    // that side, or still in its handshake.
    if (!flow || flow->upstreamFin || flow->state != State::established) return 0;
    return limits_.sendBuffer - std::min(limits_.sendBuffer, flow->toClient.size());
}

void TunStack::fromUpstream(std::uint32_t id, std::span<const std::uint8_t> bytes, Clock::time_point now,
                            std::vector<Packet>& out) {
    Flow* flow = find(id);
    if (!flow) return;
    // Bytes beyond room() are not stored and nothing reports it, so the caller must offer no more
    // than room() allows.
    const std::size_t take = std::min(bytes.size(), room(id));
    flow->toClient.append(reinterpret_cast<const char*>(bytes.data()), take);
    flush(*flow, now, out);
}

void TunStack::upstreamFinished(std::uint32_t id, Clock::time_point now, std::vector<Packet>& out) {
    Flow* flow = find(id);
    if (!flow) return;
    // Only noted here; flush() sends the FIN once toClient has been sent in full.
    flow->upstreamFin = true;
    flush(*flow, now, out);
}

// Ends a flow at once with a reset to the client. Bytes still held in either buffer are dropped
// with it, and an established flow also leaves a closed event through remove().
void TunStack::abort(std::uint32_t id, std::vector<Packet>& out) {
    Flow* flow = find(id);
    if (!flow) return;
    const std::uint32_t next = flow->sndUna + static_cast<std::uint32_t>(flow->sent) + (flow->finSent ? 1 : 0);
    out.push_back(tcpPacket(flow->server, flow->client, flow->state == State::synReceived ? flow->sndUna + 1 : next,
                            flow->rcvNxt, rst | ack, 0, {}, false));
    remove(flows_.find(flow->client));
}

}  // namespace velmorandi::sim
