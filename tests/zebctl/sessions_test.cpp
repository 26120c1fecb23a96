// The table of API sessions: one per site by its normalised origin, the
// local one for requests without an Origin, at most TII_SITE_SESSIONS kept
// with the one used the longest ago dropped and its selection released.
#include "zeb_acx_ui.h"
#include "zebctl_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

std::string origin(int i) { return "https://site" + std::to_string(i) + ".example"; }

class Sessions : public ::testing::Test {
protected:
    // Makes `s` hold a selection whose release is recorded under `name`.
    void selectIn(TiiSession &s, const std::string &name) {
        slots_.push_back(0);
        auto *cert = reinterpret_cast<zeb_acx_certinfo *>(&slots_.back());  // never looked into
        s.select(cert, [this, name](zeb_acx_certinfo *) { released_.push_back(name); });
    }
    Sessions() { slots_.reserve(2 * TII_SITE_SESSIONS + 8); }  // stable addresses
    std::vector<long> slots_;
    std::vector<std::string> released_;
};

TEST_F(Sessions, EachSiteHasItsOwnAndTheLocalOneIsApart) {
    TiiSessions table;
    TiiSession &local = table.pick(false, "");
    EXPECT_EQ(&local, &table.local());
    TiiSession &shop = table.pick(true, "https://shop.example");
    EXPECT_NE(&shop, &local);
    // The same site however its origin is spelled; another scheme or port
    // is another site.
    EXPECT_EQ(&table.pick(true, "HTTPS://Shop.Example:443"), &shop);
    EXPECT_NE(&table.pick(true, "http://shop.example"), &shop);
    EXPECT_NE(&table.pick(true, "https://shop.example:8443"), &shop);
    // Malformed values are one site of their own; "null" is another.
    TiiSession &bad = table.pick(true, "not an origin");
    EXPECT_EQ(&table.pick(true, std::string("https://a.example\x01", 18)), &bad);
    EXPECT_NE(&bad, &local);
    EXPECT_NE(&table.pick(true, "null"), &bad);
    EXPECT_EQ(table.siteCount(), 5u);

    // What one site keeps, another does not see.
    shop.hashAlg = 101;
    selectIn(shop, "shop");
    TiiSession &other = table.pick(true, "https://other.example");
    EXPECT_EQ(other.hashAlg, TII_ALG_SHA1);
    EXPECT_EQ(other.selectedCert(), nullptr);
    other.clearResults();
    EXPECT_NE(table.pick(true, "https://shop.example").selectedCert(), nullptr);
    EXPECT_TRUE(released_.empty());
}

TEST_F(Sessions, TheUserInterfaceAndTheDeniedSitesAreShared) {
    TiiSessions table;
    TiiSession *shop = &table.pick(true, "https://shop.example");
    // Set on the local session after the site's was made: used by it too.
    zeb_acx_ui &ui = zeb_acx_ui_none();
    table.local().setUi(ui);
    shop = &table.pick(true, "https://shop.example");
    EXPECT_EQ(&shop->ui(), &ui);
    shop->deniedSites()["https://evil.example"] = 1;
    EXPECT_EQ(table.local().deniedSites().count("https://evil.example"), 1u);
    EXPECT_EQ(table.pick(true, "https://other.example").deniedSites().count("https://evil.example"), 1u);
}

// 64 sites at most: the one used the longest ago goes, its selection
// released; one used again stays.
TEST_F(Sessions, TheLeastRecentlyUsedSiteIsDroppedAndReleased) {
    TiiSessions table;
    for (int i = 0; i < TII_SITE_SESSIONS; i++) selectIn(table.pick(true, origin(i)), origin(i));
    selectIn(table.local(), "local");
    EXPECT_EQ(table.siteCount(), static_cast<size_t>(TII_SITE_SESSIONS));
    EXPECT_TRUE(released_.empty());

    table.pick(true, origin(0));  // used again: site1 is now the oldest
    table.pick(true, origin(TII_SITE_SESSIONS));
    EXPECT_EQ(table.siteCount(), static_cast<size_t>(TII_SITE_SESSIONS));
    EXPECT_EQ(released_, std::vector<std::string>{origin(1)});
    EXPECT_TRUE(table.holds(origin(0)));
    EXPECT_FALSE(table.holds(origin(1)));
    EXPECT_NE(table.pick(true, origin(0)).selectedCert(), nullptr);
    // Back as a new session: nothing selected.
    EXPECT_EQ(table.pick(true, origin(1)).selectedCert(), nullptr);
    EXPECT_EQ(released_, (std::vector<std::string>{origin(1), origin(2)}));

    // Before the modules go: every selection, the local one's too.
    table.releaseAll();
    EXPECT_EQ(table.siteCount(), 0u);
    // sites 0 and 3-63 held one (64 and 1 anew did not), and the local one
    EXPECT_EQ(released_.size(), 2u + 62u + 1u);
    EXPECT_EQ(std::count(released_.begin(), released_.end(), "local"), 1);
    EXPECT_EQ(table.local().selectedCert(), nullptr);
}

TEST(SessionsBound, ACapacityOfOneKeepsTheLastSite) {
    TiiSessions table(1);
    TiiSession *a = &table.pick(true, origin(1));
    a->hashAlg = 103;
    EXPECT_EQ(table.pick(true, origin(2)).hashAlg, TII_ALG_SHA1);
    EXPECT_EQ(table.siteCount(), 1u);
    EXPECT_EQ(table.pick(true, origin(1)).hashAlg, TII_ALG_SHA1) << "dropped and made anew";
}

}  // namespace
