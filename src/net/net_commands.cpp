/*
 * Registers api_request to run on a worker, then the account commands, in one table.
 */
#include "net/net_commands.h"

#include "net/accounts.h"
#include "net/api_request.h"

namespace kw {

void register_net_commands(CommandTable& table) {
  table.add("api_request", RunsOn::Worker, &api_request);
  register_account_commands(table);
}

}  // namespace kw
