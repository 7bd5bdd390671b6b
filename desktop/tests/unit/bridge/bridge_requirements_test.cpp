/*
 * Table test of check_resource_requirements on raw descriptor bytes. The cases show that protocol
 * must be 1 or 2. Under protocol 1, a minSdkBuild above 0 or any required capability fails. Under
 * protocol 2, minSdkBuild up to 1 and capability versions from 1 up to those the contract offers
 * pass. Zero versions, unknown or differently cased names, wrong types, trailing text and
 * malformed or empty input fail.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "packs/archive.h"
#include "support/bytes.h"

namespace zephra_desktop::archive {
namespace {

TEST(ResourceRequirements, ArePassedOnlyWhenTheContractMeetsThem) {
    struct Case {
        std::string_view descriptor;
        bool supported;
    };
    const Case cases[] = {
        {R"({"protocol":1})", true},
        {R"({"protocol":1,"minSdkBuild":0,"requiredCapabilities":{}})", true},
        {R"({"protocol":1,"minSdkBuild":1})", false},
        {R"({"protocol":1,"requiredCapabilities":{"window":1}})", false},
        {R"({"protocol":2})", true},
        {R"({"protocol":2,"minSdkBuild":1,"requiredCapabilities":{"windowMemory":2}})", true},
        {R"({"protocol":2,"minSdkBuild":1,"requiredCapabilities":{"windowMemory":3}})", false},
        {R"({"protocol":2,"minSdkBuild":2})", false},
        {R"({"protocol":2,"requiredCapabilities":{"bootRecovery":1,"localProxy":1,"offlineDownloads":1,)"
         R"("window":1,"windowMemory":1}})",
         true},
        {R"({"protocol":2,"requiredCapabilities":{"window":0}})", false},
        {R"({"protocol":2,"requiredCapabilities":{"window":1,"windowMemory":0}})", false},
        {R"({"protocol":2,"requiredCapabilities":{"pictureInPicture":1}})", false},
        {R"({"protocol":2,"requiredCapabilities":{"Window":1}})", false},
        {R"({"protocol":0})", false},
        {R"({"protocol":3})", false},
        {R"({"minSdkBuild":0})", false},
        {R"({"protocol":"2"})", false},
        {R"({"protocol":2,"minSdkBuild":-1})", false},
        {R"({"protocol":2} trailing)", false},
        {"not json", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_resource_requirements(support::as_bytes(c.descriptor)), c.supported) << c.descriptor;
    }
}

}  // namespace
}  // namespace zephra_desktop::archive
