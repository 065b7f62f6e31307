/*
 * Binds the digest the installer checks the service executable against.
 */
#include "common/identities.hpp"
#include "helper_digest.hpp"

namespace velmorandi {

const std::string_view helperPin = build::helperDigest;

}  // namespace velmorandi
