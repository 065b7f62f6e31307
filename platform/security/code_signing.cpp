#include "platform/security/code_signing.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <algorithm>
#include <utility>

#include "platform/error.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/formats/property_list_bounds.hpp"
#include "platform/security/elf_sections.hpp"
#include "platform/security/sha256.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view infoPlistSection = "__info_plist";

Error staticCodeNotFound() {
    return Error(std::string(osStatusErrorDomain), errSecCSStaticCodeNotFound);
}

struct FreePlistNode {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

std::optional<std::string> quotedText(std::string_view& rest) {
    const auto close = rest.find('"');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    const std::string_view text = rest.substr(0, close);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
    }
    rest.remove_prefix(close + 1);
    return std::string(text);
}

bool consume(std::string_view& rest, std::string_view prefix) {
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    return true;
}

std::optional<RequirementClause> parseClause(std::string_view& rest) {
    using Kind = RequirementClause::Kind;
    if (consume(rest, "identifier \"")) {
        auto identifier = quotedText(rest);
        if (!identifier) return std::nullopt;
        return RequirementClause{Kind::identifier, std::move(*identifier)};
    }
    if (consume(rest, "cdhash H\"")) {
        auto digits = quotedText(rest);
        if (!digits || digits->size() != 2 * codeDirectoryHashLength) return std::nullopt;
        for (char& c : *digits) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        }
        return RequirementClause{Kind::cdhash, std::move(*digits)};
    }
    if (consume(rest, "anchor apple generic")) return RequirementClause{Kind::anchorAppleGeneric, {}};
    if (consume(rest, "certificate leaf[subject.OU] = \"")) {
        auto team = quotedText(rest);
        if (!team) return std::nullopt;
        return RequirementClause{Kind::leafTeam, std::move(*team)};
    }
    if (consume(rest, "never")) return RequirementClause{Kind::never, {}};
    return std::nullopt;
}

bool satisfies(const StaticCode& code, const RequirementClause& clause) {
    switch (clause.kind) {
        case RequirementClause::Kind::identifier:
            return code.identifier() == clause.value;
        case RequirementClause::Kind::cdhash:
            return code.isSigned() && hexText(code.codeDirectoryHash()) == clause.value;
        case RequirementClause::Kind::anchorAppleGeneric:
        case RequirementClause::Kind::leafTeam:
        case RequirementClause::Kind::never:
            return false;
    }
    return false;
}

// Bytes at chosen places of a file, kept as the file streams past.
class CapturedRanges {
public:
    explicit CapturedRanges(const SectionLayout& layout) {
        for (const auto& range : {layout.header, layout.table, layout.names})
            pieces_.push_back({range, std::string()});
        if (layout.section) pieces_.push_back({*layout.section, std::string()});
    }

    void see(std::uint64_t offset, std::string_view bytes) {
        for (auto& [range, kept] : pieces_) {
            const std::uint64_t begin = std::max(offset, range.offset);
            const std::uint64_t end = std::min(offset + bytes.size(), range.offset + range.size);
            if (begin < end) kept.append(bytes.substr(static_cast<std::size_t>(begin - offset), end - begin));
        }
    }

    // Serves reads that lie wholly within one kept range.
    ImageReader reader() const {
        return [this](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
            for (const auto& [range, kept] : pieces_) {
                if (offset < range.offset || kept.size() != range.size) continue;
                const std::uint64_t within = offset - range.offset;
                if (within <= kept.size() && length <= kept.size() - within)
                    return kept.substr(static_cast<std::size_t>(within), length);
            }
            return std::nullopt;
        };
    }

private:
    std::vector<std::pair<SectionRange, std::string>> pieces_;
};

// The information property list of the open file, and its digest, from one
// pass over its bytes. The layout is found first by reading the header and
// tables; the pass keeps those same bytes and finds the layout again in
// them, so a file that changes while it is judged is refused rather than
// judged by bytes other than those hashed.
struct FileCode {
    std::optional<std::string> plist;
    std::string digest;
};

ImageReader fileReader(int fd) {
    return [fd](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
        std::string bytes(length, '\0');
        for (std::size_t done = 0; done < length;) {
            const ssize_t count =
                ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return std::nullopt;
            done += static_cast<std::size_t>(count);
        }
        return bytes;
    };
}

// What the file system tells of a file open as code. Its bytes cannot be
// read all at once, and a read running beside a write or a cut copies bytes
// the file never held at one time, so a judgement stands only if the file
// showed the same version before and after it was read: a write or a cut
// that starts meanwhile changes its modification and change times. A write
// already under way when the judgement starts goes unseen; the bytes judged
// are then ones its writer could have written outright, and the identifier
// and the hash still come from the same bytes.
struct CodeFileVersion {
    dev_t device;
    ino_t inode;
    std::uint64_t size;
    std::int64_t modifiedSeconds, modifiedNanoseconds;
    std::int64_t changedSeconds, changedNanoseconds;

    bool operator==(const CodeFileVersion&) const = default;
};

// The version of the regular file open as `fd`, if it may be taken as code.
std::optional<CodeFileVersion> codeFileVersion(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > maxStaticCodeSize)
        return std::nullopt;
    return CodeFileVersion{status.st_dev,          status.st_ino,          static_cast<std::uint64_t>(status.st_size),
                           status.st_mtim.tv_sec,  status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                           status.st_ctim.tv_nsec};
}

std::optional<FileCode> readCodeOnce(int fd, std::uint64_t size) {
    const ImageReader fromFile = fileReader(fd);
    auto layout = findSection(fromFile, size, infoPlistSection);
    // A list beyond its bound is never read, and the code is unsigned.
    const bool listed = layout && layout->section;
    const SectionRange section = listed ? *layout->section : SectionRange{};
    if (listed && section.size > maxInfoPlistSize) layout->section.reset();

    Sha256Stream hash;
    std::optional<CapturedRanges> captured;
    if (layout) captured.emplace(*layout);
    std::string buffer(64 * 1024, '\0');
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
        offset += piece.size();
        if (offset > size) return std::nullopt;
        hash.update(piece);
        if (captured) captured->see(offset - piece.size(), piece);
    }
    if (offset != size) return std::nullopt;

    FileCode code{std::nullopt, hash.finish()};
    if (!layout) return code;
    const auto again = findSection(captured->reader(), size, infoPlistSection);
    if (!again || again->header != layout->header || again->table != layout->table || again->names != layout->names ||
        again->section.has_value() != listed || (listed && *again->section != section))
        return std::nullopt;
    if (layout->section)
        code.plist = captured->reader()(layout->section->offset, static_cast<std::size_t>(layout->section->size));
    return code;
}

}  // namespace

StaticCode StaticCode::withPath(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) throw staticCodeNotFound();
    return withFile(file.get());
}

StaticCode StaticCode::withFile(int fd) {
    // A client controls its executable and may change it while it is
    // judged: it is never mapped, only read in bounded pieces.
    const auto version = codeFileVersion(fd);
    if (!version) throw staticCodeNotFound();
    auto code = readCodeOnce(fd, version->size);
    if (!code || codeFileVersion(fd) != version) throw staticCodeNotFound();
    std::optional<std::string> identifier;
    if (code->plist) identifier = bundleIdentifierOfPropertyList(*code->plist);
    return StaticCode(std::move(identifier), code->digest.substr(0, codeDirectoryHashLength));
}

StaticCode StaticCode::identifierOfFile(int fd) {
    const auto version = codeFileVersion(fd);
    if (!version) throw staticCodeNotFound();
    const ImageReader read = fileReader(fd);
    const auto layout = findSection(read, version->size, infoPlistSection);
    std::optional<std::string> plist;
    if (layout && layout->section && layout->section->size <= maxInfoPlistSize)
        plist = read(layout->section->offset, static_cast<std::size_t>(layout->section->size));
    if (codeFileVersion(fd) != version) throw staticCodeNotFound();
    std::optional<std::string> identifier;
    if (plist) identifier = bundleIdentifierOfPropertyList(*plist);
    return StaticCode(std::move(identifier), std::string());
}

SigningInformation copySigningInformation(const StaticCode& code) {
    if (!code.isSigned()) return {};
    return {code.identifier(), code.codeDirectoryHash()};
}

std::optional<std::string> embeddedInformationPropertyList(std::string_view image) {
    const ImageReader read = memoryImageReader(image);
    const auto layout = findSection(read, image.size(), infoPlistSection);
    if (!layout || !layout->section) return std::nullopt;
    return read(layout->section->offset, static_cast<std::size_t>(layout->section->size));
}

std::optional<std::string> bundleIdentifierOfPropertyList(std::string_view xml) {
    if (xml.empty() || !withinXMLPropertyListBounds(xml, infoPlistBounds)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    const std::unique_ptr<void, FreePlistNode> owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text || length == 0) return std::nullopt;
    return std::string(text, length);
}

std::optional<std::vector<RequirementClause>> parseRequirement(std::string_view text) {
    std::vector<RequirementClause> clauses;
    std::string_view rest = text;
    for (;;) {
        auto clause = parseClause(rest);
        if (!clause) return std::nullopt;
        clauses.push_back(std::move(*clause));
        if (rest.empty()) return clauses;
        if (!consume(rest, " and ")) return std::nullopt;
    }
}

bool satisfiesRequirement(int fd, std::string_view requirement) {
    return judgeRequirement(fd, requirement) == RequirementVerdict::satisfied;
}

RequirementVerdict judgeRequirement(int fd, std::string_view requirement) {
    const auto clauses = parseRequirement(requirement);
    if (!clauses) return RequirementVerdict::unreadable;
    const bool hashed = std::any_of(clauses->begin(), clauses->end(), [](const RequirementClause& clause) {
        return clause.kind == RequirementClause::Kind::cdhash;
    });
    std::optional<StaticCode> code;
    try {
        code = hashed ? StaticCode::withFile(fd) : StaticCode::identifierOfFile(fd);
    } catch (const Error&) {
        return RequirementVerdict::unreadable;
    }
    if (!code->isSigned()) return RequirementVerdict::unsignedCode;
    for (const auto& clause : *clauses) {
        if (satisfies(*code, clause)) continue;
        switch (clause.kind) {
            case RequirementClause::Kind::identifier:
                return RequirementVerdict::otherIdentifier;
            case RequirementClause::Kind::cdhash:
                return RequirementVerdict::otherHash;
            default:
                return RequirementVerdict::unmetClause;
        }
    }
    return RequirementVerdict::satisfied;
}

std::string_view describe(RequirementVerdict verdict) {
    switch (verdict) {
        case RequirementVerdict::satisfied:
            return "satisfied";
        case RequirementVerdict::unreadable:
            return "cannot be judged";
        case RequirementVerdict::unsignedCode:
            return "unsigned";
        case RequirementVerdict::otherIdentifier:
            return "another identifier";
        case RequirementVerdict::otherHash:
            return "cdhash mismatch";
        case RequirementVerdict::unmetClause:
            return "requirement not met";
    }
    return "requirement not met";
}

bool satisfiesRequirement(const StaticCode& code, std::string_view requirement) {
    const auto clauses = parseRequirement(requirement);
    if (!clauses) return false;
    for (const auto& clause : *clauses) {
        if (!satisfies(code, clause)) return false;
    }
    return true;
}

}  // namespace velmorandi
