/*
 * Works out an executable's identity from its bytes and judges it against a textual requirement.
 * The identity has two parts: the leading bytes of the SHA-256 of the whole file, used as the code
 * directory hash, and the CFBundleIdentifier from the property list embedded in an ELF section.
 * StaticCode::withPath opens the file and leaves the rest to withFile, which gathers both parts
 * through one descriptor. satisfiesRequirement parses the requirement into clauses and tests them
 * in turn; text that does not parse counts as not satisfied.
 */
#include "platform/code_signing.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/sha256.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view infoPlistSection = "__info_plist";

// Open, type, size and hashing failures alike end in this error, so a caller cannot tell them
// apart.
Error staticCodeNotFound() {
    return Error(std::string(osStatusErrorDomain), errSecCSStaticCodeNotFound);
}

struct ElfCloser {
    void operator()(Elf* elf) const { elf_end(elf); }
};

// plist_t is a plain void pointer, for which unique_ptr has no usable default deleter.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

// Expects the opening quote to be consumed already. From `abc" and never` it returns abc and
// leaves ` and never`; on failure `rest` is untouched. Empty text is refused, and so is a
// backslash, since the syntax has no escapes.
std::optional<std::string> quotedText(std::string_view& rest) {
    const auto close = rest.find('"');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    const std::string_view text = rest.substr(0, close);
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and be refused as a
        // control character without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') return std::nullopt;
    }
    rest.remove_prefix(close + 1);
    return std::string(text);
}

// Leaves `rest` alone when the prefix does not match, which lets parseClause try one form after
// another.
bool consume(std::string_view& rest, std::string_view prefix) {
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    return true;
}

// Takes one clause off the front of `rest`. After a failure `rest` may already have lost its
// prefix, so the caller has to give up rather than try again.
std::optional<RequirementClause> parseClause(std::string_view& rest) {
    using Kind = RequirementClause::Kind;
    if (consume(rest, "identifier \"")) {
        auto identifier = quotedText(rest);
        if (!identifier) return std::nullopt;
        return RequirementClause{Kind::identifier, std::move(*identifier)};
    }
    if (consume(rest, "cdhash H\"")) {
        auto digits = quotedText(rest);
        // Two hexadecimal digits stand for each byte of the hash.
        if (!digits || digits->size() != 2 * codeDirectoryHashLength) return std::nullopt;
        for (char& c : *digits) {
            // Folds upper case first (C becomes c), because satisfies compares the digits as exact
            // text.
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

// The last three kinds have no evidence to be tested against here, so a requirement that contains
// one of them parses but is not satisfied.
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

// libelf wants elf_version called before its other functions, so both section readers start here;
// call_once keeps concurrent first calls apart.
void initialiseLibelf() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { elf_version(EV_CURRENT); });
}

// The header of the one __info_plist section of an ELF image of `size`
// bytes; nothing when there is none, more than one, or it lies outside.
std::optional<GElf_Shdr> infoPlistHeader(Elf* elf, std::uint64_t size) {
    // Also catches a null handle from a failed elf_memory or elf_begin, and files that are
    // archives or not ELF.
    if (!elf || elf_kind(elf) != ELF_K_ELF) return std::nullopt;
    std::size_t names = 0;
    if (elf_getshdrstrndx(elf, &names) != 0) return std::nullopt;
    std::optional<GElf_Shdr> found;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header)) return std::nullopt;
        const char* name = elf_strptr(elf, names, header.sh_name);
        if (!name || name != infoPlistSection) continue;
        // A second section of the name would make the answer ambiguous, and a NOBITS section
        // occupies no bytes in the file.
        if (found || header.sh_type == SHT_NOBITS) return std::nullopt;
        // Subtracting avoids the overflow that offset plus size could have. With size 1000 and
        // offset 900, a length of 100 passes and 101 is refused. The offset must be compared
        // first, or the subtraction could wrap.
        if (header.sh_offset > size || header.sh_size > size - header.sh_offset) return std::nullopt;
        found = header;
    }
    return found;
}

// libelf may convert headers in place (an image of the other byte order),
// so it is given memory of our own.
std::optional<std::string> sectionOfImage(std::string& image) {
    initialiseLibelf();
    const std::unique_ptr<Elf, ElfCloser> elf(elf_memory(image.data(), image.size()));
    const auto header = infoPlistHeader(elf.get(), image.size());
    if (!header) return std::nullopt;
    // infoPlistHeader has checked the range, so substr neither throws nor returns less than the
    // section.
    return image.substr(header->sh_offset, header->sh_size);
}

// The information property list of the executable open as `fd`, read from
// its section table without loading the rest of the file. The file is mapped
// privately, so libelf may convert headers in place.
std::optional<std::string> sectionOfFile(int fd, std::uint64_t size) {
    initialiseLibelf();
    const std::unique_ptr<Elf, ElfCloser> elf(elf_begin(fd, ELF_C_READ_MMAP_PRIVATE, nullptr));
    const auto header = infoPlistHeader(elf.get(), size);
    // The length comes from the file itself, so it is limited before the string is allocated.
    if (!header || header->sh_size > maxInfoPlistSize) return std::nullopt;
    std::string plist(header->sh_size, '\0');
    // pread may return less than asked, so reading resumes at `done`. End of file before the full
    // length is a failure; otherwise the tail would stay zero bytes.
    for (std::size_t done = 0; done < plist.size();) {
        const ssize_t count =
            ::pread(fd, plist.data() + done, plist.size() - done, static_cast<off_t>(header->sh_offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    return plist;
}

}  // namespace

StaticCode StaticCode::withPath(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from stalling the open.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) throw staticCodeNotFound();
    return withFile(file.get());
}

StaticCode StaticCode::withFile(int fd) {
    // A client's executable may be large: it is hashed in pieces and only
    // its property list is read, so judging a connection costs little memory.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uint64_t>(status.st_size) > maxStaticCodeSize)
        throw staticCodeNotFound();
    const auto digest = sha256DigestOfFile(fd, maxStaticCodeSize);
    if (!digest) throw staticCodeNotFound();
    // A missing or unusable property list is no error: the identifier stays empty and a cdhash
    // clause can still match.
    std::optional<std::string> identifier;
    if (const auto plist = sectionOfFile(fd, static_cast<std::uint64_t>(status.st_size)))
        identifier = bundleIdentifierOfPropertyList(*plist);
    return StaticCode(std::move(identifier), digest->substr(0, codeDirectoryHashLength));
}

SigningInformation copySigningInformation(const StaticCode& code) {
    if (!code.isSigned()) return {};
    return {code.identifier(), code.codeDirectoryHash()};
}

// Sets no size limit of its own, unlike sectionOfFile; bundleIdentifierOfPropertyList refuses
// oversized text itself.
std::optional<std::string> embeddedInformationPropertyList(std::string_view image) {
    std::string copy(image);
    return sectionOfImage(copy);
}

std::optional<std::string> bundleIdentifierOfPropertyList(std::string_view xml) {
    if (xml.empty() || xml.size() > maxInfoPlistSize) return std::nullopt;
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    // Frees the whole tree on return. `item` and `text` point into it, so the result is copied out
    // first.
    const std::unique_ptr<void, PlistFree> owner(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text || length == 0) return std::nullopt;
    return std::string(text, length);
}

// Clauses are joined by exactly ` and `, and nothing may follow the last one. Empty text fails in
// parseClause, so a returned list has at least one clause; `nevermore` fails because `more` is
// left over.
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

// Clauses are joined by "and", so the first one that fails decides.
bool satisfiesRequirement(const StaticCode& code, std::string_view requirement) {
    const auto clauses = parseRequirement(requirement);
    if (!clauses) return false;
    for (const auto& clause : *clauses) {
        if (!satisfies(code, clause)) return false;
    }
    return true;
}

}  // namespace velmorandi
