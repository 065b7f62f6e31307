#include "tunctl/control_signature.hpp"

#include <optional>

#include "platform/security/code_signing.hpp"
#include "platform/error.hpp"
#include "platform/security/sha256.hpp"

namespace velmorandi {

std::string codeDirectoryHash(const std::filesystem::path& executable) {
    std::optional<StaticCode> code;
    try {
        code = StaticCode::withPath(executable);
    } catch (const Error&) {
        throw Error("Control signature missing", 1);
    }
    const SigningInformation information = copySigningInformation(*code);
    if (!information.unique) throw Error("Control signature invalid", 1);
    return hexText(*information.unique);
}

}  // namespace velmorandi
