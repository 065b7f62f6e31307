#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/limits.hpp"

namespace velmorandi {

// A signed executable carries its information property list (XML) in the
// ELF section "__info_plist"; its CFBundleIdentifier is the code-signing
// identifier. Its code-directory hash is the first 20 bytes of the SHA-256
// digest of the whole file.

inline constexpr std::string_view osStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr int errSecCSStaticCodeNotFound = -67068;

inline constexpr std::size_t codeDirectoryHashLength = 20;

// Why an executable satisfies a requirement or not (judgeRequirement).
enum class RequirementVerdict {
    satisfied,
    unreadable,       // the file cannot be judged as code, or the requirement does not parse
    unsignedCode,     // no identifier
    otherIdentifier,  // signed with another identifier
    otherHash,        // another code-directory hash
    unmetClause,      // a clause no code satisfies here (anchor, team, never)
};

// The code of one executable file, read once: identifier and hash describe
// the same bytes.
class StaticCode {
public:
    // As SecStaticCodeCreateWithPath: throws Error{osStatusErrorDomain,
    // errSecCSStaticCodeNotFound} when `path` cannot be opened and read as a
    // regular file (a symbolic link is followed).
    static StaticCode withPath(const std::filesystem::path& path);
    // The same for a file that is open already; the offset is not used.
    static StaticCode withFile(int fd);

    // The signing identifier; nothing for unsigned code.
    const std::optional<std::string>& identifier() const { return identifier_; }
    bool isSigned() const { return identifier_.has_value(); }
    // The 20 bytes of the code-directory hash, whether signed or not.
    const std::string& codeDirectoryHash() const { return hash_; }

private:
    friend RequirementVerdict judgeRequirement(int fd, std::string_view requirement);
    // The identifier alone, without hashing the file: a hash left empty
    // satisfies no cdhash clause.
    static StaticCode identifierOfFile(int fd);

    StaticCode(std::optional<std::string> identifier, std::string hash)
        : identifier_(std::move(identifier)), hash_(std::move(hash)) {}

    std::optional<std::string> identifier_;
    std::string hash_;
};

// What SecCodeCopySigningInformation reports: `unique` (kSecCodeInfoUnique,
// the 20 bytes of the code-directory hash) and the identifier only for
// signed code.
struct SigningInformation {
    std::optional<std::string> identifier;
    std::optional<std::string> unique;
};
SigningInformation copySigningInformation(const StaticCode& code);

// The bytes of the section "__info_plist" of an ELF image. Nothing when the
// image is not ELF, has no such section, has more than one, or the section
// lies outside the image.
std::optional<std::string> embeddedInformationPropertyList(std::string_view image);

// The text "CFBundleIdentifier" of an XML property list holding a
// dictionary; nothing otherwise, nothing for an empty text, and nothing for
// a list beyond infoPlistBounds, which no parser sees.
std::optional<std::string> bundleIdentifierOfPropertyList(std::string_view xml);

// One clause of a code-signing requirement.
struct RequirementClause {
    enum class Kind { identifier, cdhash, anchorAppleGeneric, leafTeam, never };
    Kind kind;
    std::string value;  // the identifier, the lowercase hash digits or the team

    bool operator==(const RequirementClause&) const = default;
};

// Parses the requirement forms this platform understands, clauses joined by
// " and ": identifier "X", cdhash H"D" (40 hexadecimal digits), anchor apple
// generic, certificate leaf[subject.OU] = "T", never. Quoted texts are
// non-empty and hold no double quote, backslash or control character. Any
// other text, extra blanks included, gives nothing.
std::optional<std::vector<RequirementClause>> parseRequirement(std::string_view text);

// Whether `code` satisfies every clause of `requirement`. Text that does not
// parse is never satisfied, nor are the anchor and team clauses: no
// certificate chain exists on this platform. Unsigned code satisfies nothing.
bool satisfiesRequirement(const StaticCode& code, std::string_view requirement);

// The same for the executable open as `fd`, reading no more of it than the
// requirement looks at: the whole file is hashed only for a cdhash clause,
// and text that does not parse reads nothing. A file that cannot be judged
// satisfies nothing.
bool satisfiesRequirement(int fd, std::string_view requirement);

// Why the executable open as `fd` satisfies `requirement` or not: the first
// clause it fails decides, unsigned code failing every one.
RequirementVerdict judgeRequirement(int fd, std::string_view requirement);
std::string_view describe(RequirementVerdict verdict);

}  // namespace velmorandi
