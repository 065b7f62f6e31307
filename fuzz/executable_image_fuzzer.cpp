// An executable as a client hands it to the daemon's judgement: the section
// reader over the bytes in memory, and the code-signing stand-in over the
// same bytes as a file. Both must agree, stay within the image, and never
// report a section the bounds forbid.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/code_signing.hpp"
#include "platform/elf_sections.hpp"
#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/sha256.hpp"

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
    fuzz::check(code.codeDirectoryHash() == sha256Digest(image).substr(0, codeDirectoryHashLength),
                "the hash covers the whole image");
    const auto plist = embeddedInformationPropertyList(image);
    const auto identifier = plist ? bundleIdentifierOfPropertyList(*plist) : std::nullopt;
    fuzz::check(code.identifier() == identifier, "file and memory readers agree");
    return 0;
}
