// The directory's answer as the groups reader takes it: the data as the
// search client's LDIF output, read for memberOf, and as one group's DN.
#include "pkg/ldap/groups.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  (void)ldap::ReadEntryGroups(data, "memberOf");
  (void)ldap::GroupName(data);
  return 0;
}
