// DOS times in zip archives are local times: converted with the zone's rule for their own date,
// so under New York's zone a summer time is 4 hours and a winter time 5 hours behind UTC, and the
// extended-timestamp field, already UTC, is taken as it is. Run with TZ=America/New_York.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/member_host.h"

namespace {

TEST(ZoneTime, DosTimesFollowTheRuleOfTheirDate) {
  TIME_ZONE_INFORMATION zone;
  GetTimeZoneInformation(&zone);
  ASSERT_EQ(zone.Bias, 300) << "this test needs TZ=America/New_York (UTC-5, summer UTC-4)";
  ASSERT_EQ(zone.DaylightBias, -60);
  // name, seconds since 1970 UTC
  struct Case {
    const char *name;
    LONG utc;
  } cases[] = {
      {"summer.txt", 1623772800},  // 2021-06-15 12:00 EDT = 16:00 UTC
      {"winter.txt", 1610730000},  // 2021-01-15 12:00 EST = 17:00 UTC
      {"stamp.txt", 1234567890},   // from its extended timestamp, whatever the zone
  };
  mt::Listing listing = mt::listFile(mt::member("ZIP00AM.SPI"), mt::archivePath("names.zip"));
  ASSERT_EQ(listing.rc, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    for (const mt::Record &r : listing.records) {
      if (std::string(r.filename) != c.name) continue;
      found = true;
      EXPECT_EQ(r.timestamp, c.utc);
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
