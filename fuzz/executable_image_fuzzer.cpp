// An executable as a client hands it to the daemon's judgement: the section
// reader over the bytes in memory, the code-signing stand-in over the same
// bytes as a file, and the requirements the daemon imposes judged against
// that file both ways it can be judged (its identifier alone, or identifier
// and hash). All must agree, stay within the image, and never report a
// section the bounds forbid. fuzz/run runs it under a 256 MiB memory limit
// (executable_image_fuzzer.options), so that an allocation sized from a
// hostile header is a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/elf_sections.hpp"
#include "platform/security/sha256.hpp"

namespace velmorandi {
namespace {

// The identifier the seeds are signed with.
constexpr std::string_view seedIdentifier = "com.velmorandi.fuzz";

// Whether a requirement can quote `text`.
bool quotable(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\';
    });
}

std::string identifierClause(std::string_view identifier) {
    return "identifier \"" + std::string(identifier) + "\"";
}

std::string hashClause(std::string_view digits) {
    return "cdhash H\"" + std::string(digits) + "\"";
}

struct Judgement {
    std::string requirement;
    bool satisfied;
};

// The requirements the daemon builds, pinned by hash or by team, with what
// an image whose identifier is `identifier` and whose hash digits are
// `digits` must make of them.
std::vector<Judgement> judgements(const std::optional<std::string>& identifier, const std::string& digits) {
    const bool seedSigned = identifier == seedIdentifier;
    std::string upper = digits;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    std::string wrong = digits;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    std::vector<Judgement> result{
        {identifierClause(seedIdentifier), seedSigned},
        {identifierClause(seedIdentifier) + " and " + hashClause(digits), seedSigned},
        {hashClause(upper) + " and " + identifierClause(seedIdentifier), seedSigned},
        {identifierClause(seedIdentifier) + " and " + hashClause(wrong), false},
        {"anchor apple generic and " + identifierClause(seedIdentifier) +
             " and certificate leaf[subject.OU] = \"VELMORANDI\"",
         false},
        {hashClause(digits), identifier.has_value()},
    };
    if (identifier && quotable(*identifier)) {
        result.push_back({identifierClause(*identifier), true});
        result.push_back({identifierClause(*identifier) + " and " + hashClause(digits), true});
        result.push_back({identifierClause(*identifier) + " and never", false});
    }
    return result;
}

}  // namespace
}  // namespace velmorandi

// Freed memory waits in AddressSanitizer's quarantine (256 MiB by default)
// and counts toward the memory limit; a smaller one leaves that limit to what
// the judgement itself holds.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const std::string_view image = fuzz::text(data, size);
    const auto layout = findSection(memoryImageReader(image), image.size(), "__info_plist");
    if (layout && layout->section)
        fuzz::check(layout->section->offset + layout->section->size <= image.size(), "the section lies inside");
    if (layout) fuzz::check(layout->table.size <= maxExecutableSections * 64, "the table is bounded");

    const FileDescriptor file(::memfd_create("executable", MFD_CLOEXEC));
    fuzz::check(file && ::write(file.get(), image.data(), image.size()) == static_cast<ssize_t>(image.size()),
                "the image is written");
    const StaticCode code = StaticCode::withFile(file.get());
    const std::string hash = sha256Digest(image).substr(0, codeDirectoryHashLength);
    fuzz::check(code.codeDirectoryHash() == hash, "the hash covers the whole image");
    const auto plist = embeddedInformationPropertyList(image);
    const auto identifier = plist ? bundleIdentifierOfPropertyList(*plist) : std::nullopt;
    fuzz::check(code.identifier() == identifier, "file and memory readers agree");

    const SigningInformation information = copySigningInformation(code);
    fuzz::check(information.identifier == identifier, "the signing information names the identifier");
    fuzz::check(information.unique == (identifier ? std::optional(hash) : std::nullopt),
                "the signing information holds the hash of signed code only");

    for (const auto& [requirement, satisfied] : judgements(identifier, hexText(hash))) {
        fuzz::check(parseRequirement(requirement).has_value(), "the daemon's requirements parse");
        fuzz::check(satisfiesRequirement(code, requirement) == satisfied, "the code is judged by its bytes");
        fuzz::check(satisfiesRequirement(file.get(), requirement) == satisfied, "the file is judged by its bytes");
    }
    return 0;
}
