// The URL opener behind the manifest's opener scope: the page's "plugin:opener|open_url", the link
// rule of the web views and the tray all open only what the scope allows, and report what happened.
#include "shell/opener.h"

#include <gtest/gtest.h>

#include "support/shell_fixture.h"

namespace zephra_desktop::opener {
namespace {

using nlohmann::json;
using testing::ShellFixture;

// The command name also goes into commands::invalid_args, so the expected missing-key error names
// the same command that the call invokes.
constexpr const char* kOpenUrl = "plugin:opener|open_url";

class OpenerTest : public ::testing::Test {
  protected:
    // Each test starts with an app and a "main" window, because call invokes the command from the
    // window labelled "main".
    OpenerTest() {
        shell.make_app();
        shell.open_window("main");
    }

    // The outcome must have settled before it is read; it is returned by value so a case can
    // inspect resolved and value after later calls.
    testing::FakePlatform::CommandOutcome call(json payload) {
        auto outcome = shell.platform.invoke("main", kOpenUrl, std::move(payload));
        EXPECT_TRUE(shell.settled(outcome));
        return *outcome;
    }

    ShellFixture shell;
};

TEST_F(OpenerTest, ThePageOpensAddressesOfTheScopeOnly) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://quillo.example/#/download", true},
        {"HTTP://quillo.example/page", true},
        {"mailto:someone@example.com", true},
        {"tel:+123", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://quillo.example/a b", false},  // the scope refuses white space
        {"quillo.example", false},
    };
    for (const auto& c : cases) {
        shell.platform.opened_urls.clear();
        auto outcome = call({{"url", c.url}});
        EXPECT_EQ(outcome.resolved, c.allowed) << c.url;
        if (c.allowed) {
            EXPECT_EQ(outcome.value, json(nullptr)) << c.url;
            EXPECT_EQ(shell.platform.opened_urls, std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(outcome.value, json(not_allowed(c.url)));
            EXPECT_TRUE(shell.platform.opened_urls.empty()) << c.url;
        }
    }
}

TEST_F(OpenerTest, TheCommandReportsWhatHappened) {
    // While this failure is set, the platform's open fails, and its message becomes the rejected
    // value word for word.
    shell.platform.failures.set("open_url", "No application is registered as handling this file");
    auto failed = call({{"url", "https://quillo.example/"}});
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.value, json("No application is registered as handling this file"));
    shell.platform.failures.clear("open_url");

    // A "with" that names a program is refused before anything is opened, while a null "with" is
    // treated as if it were absent.
    auto with = call({{"url", "https://quillo.example/"}, {"with", "firefox"}});
    EXPECT_FALSE(with.resolved);
    EXPECT_EQ(with.value, json("Not allowed to open url https://quillo.example/ with firefox"));
    EXPECT_TRUE(call({{"url", "https://quillo.example/"}, {"with", nullptr}}).resolved);

    // An empty payload is rejected by the argument check, not by the scope.
    auto missing = call(json::object());
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ(missing.value,
              json(commands::invalid_args("url", kOpenUrl,
                                          "command plugin:opener|open_url missing required key url")));
    // Only the call with a null "with" reaches the platform. The failed open, the refused program
    // and the missing url add nothing to the list.
    EXPECT_EQ(shell.platform.opened_urls, std::vector<std::string>{"https://quillo.example/"});
}

TEST_F(OpenerTest, TheLinkRuleGoesThroughTheSameScope) {
    // The link rule returns no outcome. The opened list is the only evidence: the address with a
    // space and the file address are dropped.
    open_link(*shell.app, "https://example.com/a?x=1");
    open_link(*shell.app, "https://example.com/a b");
    open_link(*shell.app, "file:///etc/passwd");
    EXPECT_EQ(shell.platform.opened_urls, std::vector<std::string>{"https://example.com/a?x=1"});
}

}  // namespace
}  // namespace zephra_desktop::opener
