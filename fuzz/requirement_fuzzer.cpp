// The code-signing requirement parser, and satisfiesRequirement against two
// small executables of the build: the probe client, signed, and its
// unsigned twin.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/security/code_signing.hpp"

namespace velmorandi {
namespace {

// The one spelling of `clauses` that the parser accepts, but for the letter
// case of hash digits.
std::string written(const std::vector<RequirementClause>& clauses) {
    std::string text;
    for (const auto& clause : clauses) {
        // Each kind appends some text, so an empty string means the first clause. An identifier a
        // followed by never gives: identifier "a" and never.
        if (!text.empty()) text += " and ";
        switch (clause.kind) {
            case RequirementClause::Kind::identifier:
                text += "identifier \"" + clause.value + "\"";
                break;
            case RequirementClause::Kind::cdhash:
                text += "cdhash H\"" + clause.value + "\"";
                break;
            case RequirementClause::Kind::anchorAppleGeneric:
                text += "anchor apple generic";
                break;
            case RequirementClause::Kind::leafTeam:
                text += "certificate leaf[subject.OU] = \"" + clause.value + "\"";
                break;
            case RequirementClause::Kind::never:
                text += "never";
                break;
        }
    }
    return text;
}

// Kinds the signed probe may satisfy; the last check of the run fails on a match that needed one
// of the others.
bool certificateFree(const RequirementClause& clause) {
    return clause.kind == RequirementClause::Kind::identifier || clause.kind == RequirementClause::Kind::cdhash;
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    // Built on the first input and kept for the whole process, so later inputs pay only for
    // parsing and matching.
    static const StaticCode signedCode = StaticCode::withPath(XPC_PROBE);
    static const StaticCode unsignedCode = StaticCode::withPath(XPC_PROBE_UNSIGNED);
    fuzz::check(signedCode.isSigned() && !unsignedCode.isSigned(), "the probes are signed and unsigned");

    const std::string_view text = fuzz::text(data, size);
    const auto clauses = parseRequirement(text);
    if (clauses) {
        fuzz::check(!clauses->empty(), "a requirement has a clause");
        const std::string again = written(*clauses);
        // Sizes are compared rather than bytes because hash digits may come back in another letter
        // case. A doubled space would still show: "never  and never" has 16 bytes, its rewriting
        // 15.
        fuzz::check(again.size() == text.size(), "a requirement has one spelling");
        // A rewriting that fails to parse is unequal to the clauses already held, so it fails here
        // as well.
        fuzz::check(parseRequirement(again) == clauses, "a requirement reads back as itself");
    }
    fuzz::check(!satisfiesRequirement(unsignedCode, text), "unsigned code satisfies nothing");
    // A match on text that did not parse must fail too, so clauses is tested first, which also
    // keeps the iterators from being taken from an empty result.
    if (satisfiesRequirement(signedCode, text))
        fuzz::check(clauses && std::all_of(clauses->begin(), clauses->end(), certificateFree),
                    "only identifier and hash clauses can be satisfied");
    return 0;
}
