/*
 * Checks how an executable's identity is drawn from its own bytes: the bundle identifier comes
 * from an embedded property list, and the code-directory hash is the first 20 bytes of the SHA-256
 * of the whole file. The tests start from built probe executables, one with the list and one
 * without, and write altered copies into temporary directories. Requirement texts are first parsed
 * into clauses, then evaluated against a StaticCode or straight against an open descriptor. Two
 * tests change a file from one thread while another judges it, so they repeat until the overlap
 * was seen or a deadline passes.
 */
#include "platform/security/code_signing.hpp"

#include <elf.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/error.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"
#include "tests/tools/elf_bytes.hpp"

namespace velmorandi {
namespace {

// Must equal the CFBundleIdentifier embedded in the probe at XPC_PROBE; the signed-code tests
// compare against it and build their requirement texts from it.
constexpr const char* probeIdentifier = "com.velmorandi.test.probe";

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, and char may be signed. The tests use the result to show that hash digits match in
// either case while identifiers do not.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A missing key and a value that is not a string both give "<absent>", so a failed expectation
// prints that word instead of passing a null pointer on. The pointer from plist_get_string_ptr
// belongs to the node; the returned string is a copy and stays valid after plist_free.
std::string plistText(plist_t dictionary, const char* key) {
    const plist_t item = plist_dict_get_item(dictionary, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return "<absent>";
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    return {text, length};
}

TEST(StaticCodeTest, SignedExecutableCarriesItsIdentifierAndHash) {
    const StaticCode code = StaticCode::withPath(XPC_PROBE);
    EXPECT_EQ(code.identifier(), probeIdentifier);
    const std::string digest = sha256Digest(testing::readFile(XPC_PROBE));
    // SHA-256 gives 32 bytes, of which the first 20 are kept. At two hex digits a byte that makes
    // the 40 digits a cdhash clause is written with.
    EXPECT_EQ(code.codeDirectoryHash(), digest.substr(0, 20));
    EXPECT_EQ(hexText(code.codeDirectoryHash()).size(), 40u);

    const SigningInformation information = copySigningInformation(code);
    EXPECT_EQ(information.identifier, probeIdentifier);
    EXPECT_EQ(information.unique, digest.substr(0, 20));
}

TEST(StaticCodeTest, ExecutableWithoutThePropertyListIsUnsigned) {
    const StaticCode code = StaticCode::withPath(XPC_PROBE_UNSIGNED);
    EXPECT_FALSE(code.isSigned());
    // Unsigned code still reports a hash of its file, but copySigningInformation leaves `unique`
    // empty for it, so callers of the latter cannot take the hash for a signature.
    EXPECT_EQ(code.codeDirectoryHash(), sha256Digest(testing::readFile(XPC_PROBE_UNSIGNED)).substr(0, 20));
    const SigningInformation information = copySigningInformation(code);
    EXPECT_FALSE(information.identifier);
    EXPECT_FALSE(information.unique) << "no kSecCodeInfoUnique for unsigned code";
}

TEST(StaticCodeTest, OnlyARegularFileOpensAsCode) {
    // The fifo has no writer here, and a plain blocking open of it for reading would wait for one.
    // This test therefore also hangs if withPath ever opens a path that way.
    testing::TemporaryDirectory directory;
    ::mkfifo((directory / "fifo").c_str(), 0600);
    // An empty file is still a regular file, so it opens without an error and counts as unsigned
    // rather than as not found.
    testing::writeFile(directory / "empty", "");
    std::filesystem::create_symlink(XPC_PROBE, directory / "link");

    // Three different obstacles, a missing path, a fifo and a directory, must end in the same
    // domain and code, so a caller needs one check for all of them.
    for (const auto& path : {directory / "absent", directory / "fifo", directory.path()}) {
        try {
            StaticCode::withPath(path);
            ADD_FAILURE() << path << " opened as code";
        } catch (const Error& error) {
            EXPECT_EQ(error.text, "NSOSStatusErrorDomain");
            EXPECT_EQ(error.code, errSecCSStaticCodeNotFound);
        }
    }
    EXPECT_FALSE(StaticCode::withPath(directory / "empty").isSigned());
    EXPECT_EQ(StaticCode::withPath(directory / "link").identifier(), probeIdentifier) << "a link is followed";
}

// An embedded list beyond its bound is never read, so the code is unsigned,
// as code without a list is; up to the bound it is read.
TEST(StaticCodeTest, AListBeyondItsBoundLeavesTheCodeUnsigned) {
    testing::TemporaryDirectory directory;
    // The padding added below is newlines after the closing plist tag. The document stays
    // well-formed and keeps its identifier, so the size is the one thing that differs between the
    // two rounds.
    const std::string list = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">") +
                             "<dict><key>CFBundleIdentifier</key><string>" + probeIdentifier +
                             "</string></dict></plist>\n";
    // Both sides of the limit are tried: a list of exactly maxInfoPlistSize bytes is accepted, one
    // byte more is not. The base list must be shorter than the limit, or the unsigned subtraction
    // below would wrap.
    for (const std::size_t size : {maxInfoPlistSize, maxInfoPlistSize + 1}) {
        SCOPED_TRACE(size);
        std::string image = testing::readFile(XPC_PROBE);
        // A null result means the list was planted; anything else stops the test here, before an
        // unchanged image could be judged.
        ASSERT_EQ(elf_bytes::plantInfoPlist(image, list + std::string(size - list.size(), '\n')), nullptr);
        const auto path = directory / std::to_string(size);
        testing::writeFile(path, image);

        const StaticCode code = StaticCode::withPath(path);
        EXPECT_EQ(code.isSigned(), size == maxInfoPlistSize);
        // The hash covers the image as written, planted list included, and is reported in both
        // rounds, even when the list is too long to be read.
        EXPECT_EQ(code.codeDirectoryHash(), sha256Digest(image).substr(0, 20));
        // The same file is judged again through a descriptor, because satisfiesRequirement has an
        // overload for one and both ways in must apply the same bound. A correct cdhash does not
        // rescue the file whose list is too long.
        const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const std::string requirement = std::string("identifier \"") + probeIdentifier + "\"";
        EXPECT_EQ(satisfiesRequirement(file.get(), requirement), size == maxInfoPlistSize);
        EXPECT_EQ(satisfiesRequirement(file.get(),
                                       requirement + " and cdhash H\"" + hexText(code.codeDirectoryHash()) + "\""),
                  size == maxInfoPlistSize);
    }
}

// The probe with its section table moved to the very end, behind `padding`
// zero bytes: only the whole file is signed code, since every shorter
// version of it lacks the table.
std::string withTheSectionTableLast(const std::string& image, std::size_t padding) {
    // Copied out with memcpy because a string's bytes need not be aligned for the struct, and
    // copied back the same way at the end. The image must be 64-bit, in the host's byte order,
    // with its section count in e_shnum itself.
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    const std::size_t table = header.e_shoff, tableSize = std::size_t{header.e_shentsize} * header.e_shnum;
    std::string file = image + std::string(padding, '\0');
    // Rounds the size up to a multiple of 8 so that the table starts aligned: 1001 bytes become
    // (1001 + 7) / 8 * 8 = 1008.
    file.resize((file.size() + 7) / 8 * 8, '\0');
    header.e_shoff = file.size();
    // The table is taken from `image`, not from `file`, so growing `file` cannot disturb the
    // source. The old copy stays where it was, but the header no longer points to it.
    file.append(image, table, tableSize);
    std::memcpy(file.data(), &header, sizeof header);
    return file;
}

TEST(StaticCodeTest, AFileCutOrRestoredWhileJudgedIsRefusedOrJudgedWhole) {
    // A client's executable, no longer running, cut short and put back
    // again and again while it is judged: every judgement either refuses
    // it or describes the whole file, and none touches a missing page.
    // Written back, the file passes through shorter versions of itself, each
    // at rest for a while; with its section table last none of them is
    // signed code.
    testing::TemporaryDirectory directory;
    const auto path = directory / "client";
    // 24 MiB of zeros make every full read and every rewrite take long enough for the two threads
    // to overlap.
    const std::string whole = withTheSectionTableLast(testing::readFile(XPC_PROBE), std::size_t{24} << 20);
    // These two assertions secure what the race relies on: the whole file carries a list, and
    // losing its very last byte already loses the list, since the section table ends there.
    ASSERT_TRUE(embeddedInformationPropertyList(whole));
    ASSERT_FALSE(embeddedInformationPropertyList(std::string_view(whole).substr(0, whole.size() - 1)));
    testing::writeFile(path, whole);
    const std::string digest = sha256Digest(whole).substr(0, 20);

    // Shared by both threads. The cutter looks at it only between rounds, so its last act is to
    // write the file back whole.
    std::atomic<bool> done = false;
    std::thread cutter([&] {
        for (std::size_t round = 0; !done; ++round) {
            // The cuts rotate by round % 4: an empty file, the bare 64-byte ELF header, half the
            // file, and everything but the last byte, which is the cut hardest to notice.
            const std::size_t sizes[] = {0, 64, whole.size() / 2, whole.size() - 1};
            std::filesystem::resize_file(path, sizes[round % 4]);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            testing::writeFile(path, whole);
        }
    });
    // At least 40 judgements, and on a busy machine as many more as it takes
    // for the cutter to be seen at work, within a limit.
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first 40 rounds run regardless of the clock. After that the loop goes on only while no
    // refusal has been seen and the 20 seconds are not over.
    for (int i = 0; i < 40 || (refused == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        try {
            const StaticCode code = StaticCode::withPath(path);
            // Unsigned is an accepted answer, since a judgement may fall wholly within the time
            // the file rests at a shorter length. A signed answer must carry the hash and
            // identifier of the whole file. The checks here are EXPECT and not ASSERT, because
            // returning early would destroy a thread that is still joinable, which ends the
            // process.
            if (code.isSigned()) {
                EXPECT_EQ(code.codeDirectoryHash(), digest);
                EXPECT_EQ(code.identifier(), probeIdentifier);
            }
        } catch (const Error&) {
            ++refused;
        }
    }
    // Has to come before the join, or the cutter would loop on and the join would never return.
    done = true;
    cutter.join();
    EXPECT_GT(refused, 0) << "the cuts were seen";
}

// The bytes thread `thread` of this process has read so far.
std::uint64_t bytesReadBy(pid_t thread) {
    // The file holds lines such as "rchar: 4096", read here as pairs of a key and a number. The
    // rchar count grows with read calls, including those served from the page cache, so it shows
    // progress even when no disk is touched. When the file cannot be opened the first extraction
    // fails and the result is 0.
    std::ifstream io("/proc/self/task/" + std::to_string(thread) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(StaticCodeTest, AFileChangedWhileJudgedIsRefused) {
    // Two bytes of a client's executable changed while it is judged, one
    // that the judgement has read and one that it has yet to read: the bytes
    // it reads were never the file's at one time, and it refuses them. The
    // file is sparse, so that the judgement reads it at memory speed and the
    // changes are written in no time.
    testing::TemporaryDirectory directory;
    const auto path = directory / "client";
    const std::string probe = testing::readFile(XPC_PROBE);
    // The file is 64 MiB long; the 1 MiB margin is the slack allowed between a thread's read count
    // and its real position in the file, as the count includes whatever else the thread reads.
    constexpr std::size_t size = std::size_t{64} << 20, margin = std::size_t{1} << 20;
    // Both offsets lie behind the probe's own bytes, in the zero-filled tail. The header, section
    // table and property list stay intact, so a refusal cannot be blamed on a damaged image.
    const std::size_t early = probe.size() + margin, late = size - 1;
    // A change lands while the file is read when the judgement has read past
    // the early byte before it, and is still short of the late byte after it.
    int landed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Three landed changes are required, and rounds that miss the window are simply repeated until
    // the deadline.
    while (landed < 3 && std::chrono::steady_clock::now() < deadline) {
        testing::writeFile(path, probe);
        // Growing the file leaves a hole that reads as zeros, so the round begins with zeros at
        // both offsets.
        std::filesystem::resize_file(path, size);
        // Where the file system's clock is coarse, the changes then fall in
        // a later tick of it than the file's last modification.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Filled by the judging thread itself with its kernel thread id, the number
        // /proc/self/task lists it under; a std::thread::id would not serve. Zero means that the
        // thread has not started yet.
        std::atomic<pid_t> judge = 0;
        std::atomic<bool> judged = false, refused = false;
        std::thread judging([&] {
            judge = ::gettid();
            try {
                StaticCode::withPath(path);
            } catch (const Error&) {
                refused = true;
            }
            // Set after `refused` on both paths, so the wait below ends even if the judgement
            // finishes before reading far enough.
            judged = true;
        });
        while (judge == 0) std::this_thread::yield();
        // Waits until the count is a margin past the early byte. For a probe of 100 KiB the early
        // byte lies at 1 MiB + 100 KiB, and the writes start once 2 MiB + 100 KiB have been read.
        while (!judged && bytesReadBy(judge) < early + margin) {
        }
        const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        // A byte of value 1 replaces a zero from the hole, so the content really differs and not
        // merely the modification time.
        ASSERT_EQ(::pwrite(file.get(), "\1", 1, off_t(early)), 1);
        ASSERT_EQ(::pwrite(file.get(), "\1", 1, off_t(late)), 1);
        // Nothing is read from a thread that has ended.
        std::uint64_t readAfter = bytesReadBy(judge);
        // Taking an ended thread as having read everything makes the check below fail, so the
        // round is not counted: size + margin is never less than `late`.
        if (readAfter == 0) readAfter = size;
        judging.join();
        // Only a round where the writes fell inside the read says anything. In the others the
        // judgement may have seen one consistent file, so either outcome is allowed.
        if (readAfter + margin < late) {
            ++landed;
            EXPECT_TRUE(refused) << "judged by bytes the file never held at one time";
        }
    }
    EXPECT_EQ(landed, 3) << "the changes never landed while the file was read";
}

TEST(StaticCodeTest, AFileIsHashedOnlyForARequirementWithACodeDirectoryHash) {
    testing::TemporaryDirectory directory;
    const auto path = directory / "client";
    // The 8 MiB tail leaves the probe's own offsets unchanged but makes a full read stand out
    // clearly from reading just the headers and the list.
    const std::string whole = testing::readFile(XPC_PROBE) + std::string(std::size_t{8} << 20, '\0');
    testing::writeFile(path, whole);
    const std::string digits = hexText(sha256Digest(whole).substr(0, 20));
    // One descriptor serves all five cases, so an evaluation has to come out right wherever the
    // earlier ones left the file offset.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);

    // `hashed` follows from the clauses and not from the outcome: the fourth case is refused, yet
    // its file must be read in full, because a wrong hash shows only by comparison. Text that does
    // not parse must not cost a full read either.
    const struct {
        std::string requirement;
        bool satisfied;
        bool hashed;
    } cases[] = {
        {std::string("identifier \"") + probeIdentifier + "\"", true, false},
        {"identifier \"other\"", false, false},
        {std::string("identifier \"") + probeIdentifier + "\" and cdhash H\"" + digits + "\"", true, true},
        {std::string("identifier \"") + probeIdentifier + "\" and cdhash H\"" + std::string(40, '0') + "\"", false,
         true},
        {"not a requirement", false, false},
    };
    for (const auto& c : cases) {
        bool satisfied = false;
        // This helper from the testing namespace measures the reads made while the callable runs.
        // It is not the function above that takes a thread id.
        const std::uint64_t read = testing::bytesReadBy([&] { satisfied = satisfiesRequirement(file.get(), c.requirement); });
        EXPECT_EQ(satisfied, c.satisfied) << c.requirement;
        // The two limits lie far apart, at least 8 MiB for a full read and under 1 MiB otherwise,
        // which leaves room for incidental reads without blurring the result.
        if (c.hashed)
            EXPECT_GE(read, whole.size()) << c.requirement;
        else
            EXPECT_LT(read, std::uint64_t{1} << 20) << c.requirement;
    }
}

TEST(EmbeddedPropertyListTest, CarriesTheBundleKeys) {
    const auto xml = embeddedInformationPropertyList(testing::readFile(XPC_PROBE));
    ASSERT_TRUE(xml);
    // Starts as null so that a failed parse shows up in the assertion below, before any key is
    // looked up.
    plist_t root = nullptr;
    plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &root);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(plistText(root, "CFBundleIdentifier"), probeIdentifier);
    EXPECT_EQ(plistText(root, "CFBundleExecutable"), "xpc_probe");
    EXPECT_EQ(plistText(root, "CFBundlePackageType"), "BNDL");
    EXPECT_EQ(plistText(root, "CFBundleDisplayName"), DISPLAY_NAME);
    EXPECT_EQ(plistText(root, "CFBundleName"), DISPLAY_NAME);
    // The tree is owned by this test. Freeing it last is fine because plistText handed out copies.
    plist_free(root);
}

TEST(EmbeddedPropertyListTest, DamagedImagesHoldNone) {
    const std::string image = testing::readFile(XPC_PROBE);
    EXPECT_FALSE(embeddedInformationPropertyList(""));
    EXPECT_FALSE(embeddedInformationPropertyList("#!/bin/sh\necho hello\n"));
    // 64 bytes are exactly the 64-bit ELF header, so the header itself still reads well and the
    // failure comes from a table offset that points past the end.
    EXPECT_FALSE(embeddedInformationPropertyList(image.substr(0, 64))) << "section table cut off";
    EXPECT_FALSE(embeddedInformationPropertyList(image.substr(0, image.size() / 2)));
    std::string zeroed = image;
    // The eight bytes become 2^64 - 1, where adding any nonzero size would wrap to a small number;
    // a bounds check has to survive that.
    std::fill(zeroed.begin() + 0x28, zeroed.begin() + 0x30, '\xff');  // e_shoff far beyond the end
    EXPECT_FALSE(embeddedInformationPropertyList(zeroed));
}

TEST(EmbeddedPropertyListTest, IdentifierMustBeATextInADictionary) {
    const auto wrap = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
    };
    struct Case {
        std::string xml;
        // Compared as an optional, so an empty text returned as an identifier would not pass for
        // "no identifier".
        std::optional<std::string> identifier;
    };
    // One well-formed list gives its identifier. The others each break one condition: the key is
    // missing, the value is no string or has no characters, the root is no dictionary, the XML is
    // cut short, or the input is not XML. The literal of NUL bytes needs its explicit length, or
    // it would end at the first one.
    const Case cases[] = {
        {wrap("<dict><key>CFBundleIdentifier</key><string>a.b</string></dict>"), "a.b"},
        {wrap("<dict><key>CFBundleName</key><string>a.b</string></dict>"), std::nullopt},
        {wrap("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>"), std::nullopt},
        {wrap("<dict><key>CFBundleIdentifier</key><string></string></dict>"), std::nullopt},
        {wrap("<array><string>CFBundleIdentifier</string><string>a.b</string></array>"), std::nullopt},
        {wrap("<string>a.b</string>"), std::nullopt},
        {wrap("<dict><key>CFBundleIdentifier</key><string>a.b"), std::nullopt},
        {"", std::nullopt},
        {std::string("\0\0\0\0", 4), std::nullopt},
        {"bplist00\xd1\x01\x02", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bundleIdentifierOfPropertyList(c.xml), c.identifier) << c.xml;
}

TEST(RequirementTest, ParsesTheKnownForms) {
    using Kind = RequirementClause::Kind;
    const auto clauses = parseRequirement(
        "anchor apple generic and identifier \"a.b\" and certificate leaf[subject.OU] = \"TEAM\" and cdhash "
        "H\"00112233445566778899AABBCCDDEEFF00112233\" and never");
    ASSERT_TRUE(clauses);
    // Clauses keep the order of the text, those without an argument carry an empty one, and hash
    // digits come out in lower case: AABB in the input is aabb here. Later comparisons can then be
    // made against lower-case hex text.
    const std::vector<RequirementClause> expected = {
        {Kind::anchorAppleGeneric, ""},
        {Kind::identifier, "a.b"},
        {Kind::leafTeam, "TEAM"},
        {Kind::cdhash, "00112233445566778899aabbccddeeff00112233"},
        {Kind::never, ""},
    };
    EXPECT_EQ(*clauses, expected);
}

// Opens both probes anew for each test. Members are initialised in declaration order, and the
// hashes are computed from the codes, so the codes must stay declared above them.
class RequirementEvaluationTest : public ::testing::Test {
protected:
    StaticCode signedCode = StaticCode::withPath(XPC_PROBE);
    StaticCode unsignedCode = StaticCode::withPath(XPC_PROBE_UNSIGNED);
    std::string hash = hexText(signedCode.codeDirectoryHash());
    std::string unsignedHash = hexText(unsignedCode.codeDirectoryHash());
};

TEST_F(RequirementEvaluationTest, SatisfiedOnlyByMatchingSignedCode) {
    const std::string id = probeIdentifier;
    struct Case {
        std::string requirement;
        bool bySigned;
    };
    // Identifiers must match exactly: a prefix, a longer name and a different case all fail, while
    // a repeated clause does no harm. The anchor and certificate forms parse but are not met by
    // the probe.
    const Case cases[] = {
        {"identifier \"" + id + "\"", true},
        {"cdhash H\"" + hash + "\"", true},
        {"cdhash H\"" + upper(hash) + "\"", true},
        {"identifier \"" + id + "\" and cdhash H\"" + hash + "\"", true},
        {"identifier \"" + id + "\" and identifier \"" + id + "\"", true},
        {"identifier \"com.velmorandi.test\"", false},
        {"identifier \"" + id + ".x\"", false},
        {"identifier \"" + upper(id) + "\"", false},
        {"identifier \"" + id + "\" and cdhash H\"" + unsignedHash + "\"", false},
        {"anchor apple generic", false},
        {"anchor apple generic and identifier \"" + id + "\" and certificate leaf[subject.OU] = \"T\"", false},
        {"certificate leaf[subject.OU] = \"T\"", false},
        {"never", false},
        {"identifier \"" + id + "\" and never", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(satisfiesRequirement(signedCode, c.requirement), c.bySigned) << c.requirement;
        // Unsigned code meets none of these texts, including those that name its own correct hash
        // next to an identifier.
        EXPECT_FALSE(satisfiesRequirement(unsignedCode, c.requirement)) << c.requirement;
    }
    EXPECT_FALSE(satisfiesRequirement(unsignedCode, "cdhash H\"" + unsignedHash + "\""))
        << "unsigned code has no code-directory hash to match";
}

// What the daemon's record says of a refused client.
TEST_F(RequirementEvaluationTest, AVerdictNamesTheFirstClauseThatFails) {
    const std::string id = probeIdentifier;
    // Both descriptors must outlive the table below, which stores only their raw numbers.
    const FileDescriptor probe(::open(XPC_PROBE, O_RDONLY | O_CLOEXEC));
    const FileDescriptor unsignedProbe(::open(XPC_PROBE_UNSIGNED, O_RDONLY | O_CLOEXEC));
    // With several clauses the first failing one decides: a wrong identifier is reported even
    // though the hash after it matches. An incomplete text and an invalid descriptor share the
    // verdict `unreadable`.
    const struct {
        int fd;
        std::string requirement;
        RequirementVerdict verdict;
    } cases[] = {
        {probe.get(), "identifier \"" + id + "\" and cdhash H\"" + hash + "\"", RequirementVerdict::satisfied},
        {probe.get(), "identifier \"other\" and cdhash H\"" + hash + "\"", RequirementVerdict::otherIdentifier},
        {probe.get(), "identifier \"" + id + "\" and cdhash H\"" + unsignedHash + "\"", RequirementVerdict::otherHash},
        {probe.get(), "identifier \"" + id + "\" and never", RequirementVerdict::unmetClause},
        {probe.get(), "identifier", RequirementVerdict::unreadable},
        {unsignedProbe.get(), "identifier \"" + id + "\"", RequirementVerdict::unsignedCode},
        {-1, "identifier \"" + id + "\"", RequirementVerdict::unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(judgeRequirement(c.fd, c.requirement), c.verdict) << c.requirement;
}

TEST_F(RequirementEvaluationTest, AnythingElseFailsClosed) {
    const std::string id = probeIdentifier;
    const std::string good = "identifier \"" + id + "\"";
    // Most of these are near misses of a text the probe would satisfy: extra or missing spaces,
    // other operators, broken quoting. The hash variants have 39 digits, 41 digits, or 40
    // characters ending in the non-digit g. The grammar is therefore exact, with a single space
    // between words and nothing before or after.
    const std::string texts[] = {
        "",
        " ",
        "identifier",
        "identifier " + id,
        "identifier \"" + id,
        "identifier \"\"",
        " " + good,
        good + " ",
        good + "\n",
        "identifier  \"" + id + "\"",
        "Identifier \"" + id + "\"",
        good + " and",
        good + " and ",
        good + "and " + good,
        good + " and  " + good,
        good + " AND " + good,
        good + " or " + good,
        "(" + good + ")",
        "!" + good,
        good + " and !never",
        "identifier = \"" + id + "\"",
        "identifier \"" + id + "\\\"",
        "identifier \"" + id + "\\\" and identifier \"x\"",
        std::string("identifier \"") + id + std::string("\0\"", 2),
        "identifier \"" + id + "\"\"",
        "cdhash H\"" + hash.substr(1) + "\"",
        "cdhash H\"" + hash + "0\"",
        "cdhash H\"" + hash.substr(1) + "g\"",
        "cdhash \"" + hash + "\"",
        "cdhash H" + hash,
        "cdhash H\"" + hash + "\" and",
        "neverland",
        "never and",
        "anchor apple",
        "anchor apple generic and",
        "anchor apple genericand " + good,
        "certificate leaf[subject.OU] = \"\"",
        "certificate leaf[subject.OU] \"T\"",
        "\xff\xfe" + good,
    };
    // Both levels are checked, because a parser that refuses a text helps only if the evaluation
    // turns that refusal into false.
    for (const auto& text : texts) {
        EXPECT_FALSE(parseRequirement(text)) << text;
        EXPECT_FALSE(satisfiesRequirement(signedCode, text)) << text;
    }
}

}  // namespace
}  // namespace velmorandi
