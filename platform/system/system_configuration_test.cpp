/*
 * Writes property lists to a temporary directory and reads them back through both classes, first
 * with good contents, then with a file that is absent, of the wrong shape or not a property list.
 * In the failing cases the lookup must come back empty rather than throw.
 */
#include "platform/system/system_configuration.hpp"

#include <gtest/gtest.h>

#include "platform/formats/property_list.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

TEST(SystemConfiguration, ReadsOneKeyOfEachFile) {
    testing::TemporaryDirectory directory;
    const auto storeFile = directory / "dynamic-store.plist";
    const auto preferencesFile = directory / "preferences.plist";
    testing::writeFile(
        storeFile,
        writeXMLPropertyList(Json::parse(R"({"State:/Network/Global/IPv4":{"PrimaryService":"8A5F"},"Other":[1]})")));
    testing::writeFile(
        preferencesFile,
        writeXMLPropertyList(Json::parse(R"({"NetworkServices":{"8A5F":{"UserDefinedName":"Wi-Fi"}}})")));

    const DynamicStore store("test", storeFile);
    // The fallback to a null Json makes a missing value fail the comparison instead of reading an
    // empty optional.
    EXPECT_EQ(store.copyValue("State:/Network/Global/IPv4").value_or(Json()),
              Json::parse(R"({"PrimaryService":"8A5F"})"));
    // The store is readable here and just lacks this key.
    EXPECT_FALSE(store.copyValue("State:/Network/Global/IPv6"));
    const Preferences preferences("test", preferencesFile);
    EXPECT_EQ(preferences.getValue("NetworkServices").value_or(Json()),
              Json::parse(R"({"8A5F":{"UserDefinedName":"Wi-Fi"}})"));

    EXPECT_FALSE(DynamicStore("test", directory / "absent.plist").copyValue("State:/Network/Global/IPv4"));
    // The key now appears as an element of an array, so finding the text in the file is not
    // enough. The same store object is used again, which works because it holds no earlier
    // contents.
    testing::writeFile(storeFile, writeXMLPropertyList(Json::array({"State:/Network/Global/IPv4"})));
    EXPECT_FALSE(store.copyValue("State:/Network/Global/IPv4")) << "a store that is not a dictionary";
    testing::writeFile(storeFile, "not a property list");
    EXPECT_FALSE(store.copyValue("State:/Network/Global/IPv4"));
}

}  // namespace
}  // namespace velmorandi
