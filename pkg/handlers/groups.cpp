#include "pkg/handlers/groups.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace handlers {
namespace {

std::string Folded(std::string name) {
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

}  // namespace

std::vector<std::string> AnsweredGroups(std::span<const std::string> requested,
                                        std::span<const std::string> member_of) {
  std::unordered_set<std::string> member;
  for (const std::string& name : member_of) member.insert(Folded(name));
  std::vector<std::string> answered;
  std::unordered_set<std::string> named;
  for (const std::string& name : requested) {
    if (answered.size() == kMaxAnsweredGroups) break;
    std::string folded = Folded(name);
    if (member.contains(folded) && named.insert(std::move(folded)).second) answered.push_back(name);
  }
  return answered;
}

}  // namespace handlers
