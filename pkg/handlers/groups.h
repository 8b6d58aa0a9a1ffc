// The groups a login answers with when the directory reads the user's
// groups: a Mac asks about the groups its profile names and adds the user to
// those the answer names, removing the user from the others it asked about.
#ifndef LANYARD_PKG_HANDLERS_GROUPS_H_
#define LANYARD_PKG_HANDLERS_GROUPS_H_

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace handlers {

inline constexpr std::size_t kMaxAnsweredGroups = 100;

// The names of `requested` that name one of `member_of`, compared without
// regard to ASCII letter case as a directory compares names: in the
// request's order and spelling, each once, at most kMaxAnsweredGroups.
std::vector<std::string> AnsweredGroups(std::span<const std::string> requested,
                                        std::span<const std::string> member_of);

}  // namespace handlers

#endif  // LANYARD_PKG_HANDLERS_GROUPS_H_
