// Reading dns-recovery.json back: decodeDNSRecovery on the input, which
// must write again as a record that decodes to the same; then a restore
// over fake networksetup with the input as the journal, as the daemon does
// after a crash.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/dns/dns_fakes.hpp"
#include "common/dns/dns_recovery.hpp"
#include "common/dns/system_dns.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

// Each input is used twice, independently: first decoded, encoded and decoded again in memory,
// then written as the journal of an emptied scratch directory for SystemDNS to restore from. The
// two lookup functions answer in place of the system's stores and together lead from the primary
// service's id, 8A5F, to the name "Wi-Fi". Whether the restore throws decides what must hold of
// the journal: unchanged or gone.
std::optional<Json> primaryService(std::string_view key) {
    if (key != "State:/Network/Global/IPv4") return std::nullopt;
    return Json{{"PrimaryService", "8A5F"}};
}

// "Ethernet" has no entry here, although the fake tools in restoreFrom know it.
std::optional<Json> networkServices(std::string_view key) {
    if (key != "NetworkServices") return std::nullopt;
    return Json{{"8A5F", {{"UserDefinedName", "Wi-Fi"}}}};
}

void checkRoundTrip(std::string_view input) {
    DNSRecovery record;
    try {
        record = decodeDNSRecovery(input);
    } catch (const Error& error) {
        fuzz::check(error.text == cocoaErrorDomain && (error.code == 4864 || error.code == 4865),
                    "a journal is refused as corrupt or incomplete");
        // A refused input leaves no record to write back; restoreFrom still runs on it.
        return;
    }
    try {
        fuzz::check(decodeDNSRecovery(encode(record)) == record, "a decoded record writes back as itself");
    } catch (const Error&) {
        fuzz::check(false, "a decoded record can be written and read again");
    }
}

void restoreFrom(std::string_view input) {
    const fs::path directory = fuzz::scratch() / "service";
    // The scratch directory outlasts a single input, so whatever the previous one left must go
    // first.
    fs::remove_all(directory);
    fs::create_directories(directory);
    testing::FakeTools tools(directory / "dns-recovery.json");
    tools.services = {{"Wi-Fi", {"1.1.1.1", "8.8.8.8"}}, {"Ethernet", {"192.168.1.1"}}};
    testing::writeFile(tools.journal, input);

    // The lambda holds `tools` by reference, so `tools` must outlive `dns`.
    SystemDNS dns(
        tools.journal, [&tools](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); },
        primaryService, networkServices);
    try {
        dns.restore();
    } catch (const Error&) {
        fuzz::check(testing::readFile(tools.journal) == input, "a restore that fails keeps the journal");
        return;
    }
    fuzz::check(!itemExists(tools.journal), "a restore that succeeds removes the journal");
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = velmorandi::fuzz::text(data, size);
    velmorandi::checkRoundTrip(input);
    velmorandi::restoreFrom(input);
    return 0;
}
