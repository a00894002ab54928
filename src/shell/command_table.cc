/*
 * Both functions scan the table from front to back: one turns a caller's rows into permissions in
 * table order, the other stops at the first matching name.
 */
#include "shell/command_table.h"

#include "shell/acl.h"

namespace larko {

std::vector<std::string> permissions_for(const CommandTable& table, CommandCaller caller) {
  std::vector<std::string> permissions;
  for (const CommandRow& row : table)
    if (row.caller == caller) permissions.push_back(allow_permission(row.name));
  return permissions;
}

// The pointer leads into `table` itself, so it holds only while the table lives and is not
// changed.
const CommandRow* find_command(const CommandTable& table, std::string_view command) {
  for (const CommandRow& row : table)
    if (row.name == command) return &row;
  return nullptr;
}

}  // namespace larko
