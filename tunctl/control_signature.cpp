#include "tunctl/control_signature.hpp"

#include <optional>

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/sha256.hpp"

namespace velmorandi {

std::string codeDirectoryHash(const std::filesystem::path& executable) {
    std::optional<StaticCode> code;
    try {
        code = StaticCode::withPath(executable);
    } catch (const Error&) {
        throw Error(controlSignatureMissing, 1);
    }
    const SigningInformation information = copySigningInformation(*code);
    if (!information.unique) throw Error(controlSignatureInvalid, 1);
    return hexText(*information.unique);
}

}  // namespace velmorandi
